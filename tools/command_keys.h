// The keyboard of kepcom term as a state machine: keys pass to the port until
// the command key; the key after it is a command (the command key again sends
// itself); the exit key ends the session at any time; a command that asks for
// text (new line settings) collects a line, with Backspace, until Enter, or
// until Esc or the command key cancels it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kepcom {

struct KeyEvent {
  enum Kind {
    kSend,           // text: bytes for the port
    kCommand,        // key: the command
    kExit,
    kPromptChanged,  // text: the line so far
    kPromptDone,     // key: the command that asked; text: the line
    kPromptCancelled,
  };
  Kind kind;
  std::string text;
  char key = 0;
};

class CommandKeys {
 public:
  // PromptCommands: the commands that ask for a line of text.
  CommandKeys(char CommandKey, char ExitKey, std::string PromptCommands);
  std::vector<KeyEvent> Feed(std::string_view Typed);
  char CommandKey() const { return command_; }
  char ExitKey() const { return exit_; }

 private:
  enum class State { kPassing, kAfterCommandKey, kPrompting };
  void Prompt(char Key, std::vector<KeyEvent>& Events);

  char command_;
  char exit_;
  std::string promptCommands_;
  State state_ = State::kPassing;
  char prompter_ = 0;
  std::string line_;
};

}  // namespace kepcom
