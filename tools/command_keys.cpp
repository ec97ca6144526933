#include "command_keys.h"

#include <utility>

namespace kepcom {

namespace {

constexpr char kEscape = 0x1b;
constexpr char kBackspace = 0x08;
constexpr char kDelete = 0x7f;

}  // namespace

CommandKeys::CommandKeys(char CommandKey, char ExitKey, std::string PromptCommands)
    : command_(CommandKey), exit_(ExitKey), promptCommands_(std::move(PromptCommands)) {}

std::vector<KeyEvent> CommandKeys::Feed(std::string_view Typed) {
  std::vector<KeyEvent> events;
  auto send = [&events](char c) {
    if (events.empty() || events.back().kind != KeyEvent::kSend) events.push_back({KeyEvent::kSend, "", 0});
    events.back().text += c;
  };
  for (const char c : Typed) {
    if (c == exit_) {
      events.push_back({KeyEvent::kExit, "", 0});
      state_ = State::kPassing;
      return events;
    }
    switch (state_) {
      case State::kPassing:
        if (c == command_) {
          state_ = State::kAfterCommandKey;
        } else {
          send(c);
        }
        break;
      case State::kAfterCommandKey:
        state_ = State::kPassing;
        if (c == command_) {
          send(c);
        } else if (promptCommands_.find(c) != std::string::npos) {
          state_ = State::kPrompting;
          prompter_ = c;
          line_.clear();
          events.push_back({KeyEvent::kCommand, "", c});
        } else {
          events.push_back({KeyEvent::kCommand, "", c});
        }
        break;
      case State::kPrompting:
        Prompt(c, events);
        break;
    }
  }
  return events;
}

void CommandKeys::Prompt(char Key, std::vector<KeyEvent>& Events) {
  if (Key == '\r' || Key == '\n') {
    state_ = State::kPassing;
    Events.push_back({KeyEvent::kPromptDone, std::exchange(line_, {}), prompter_});
  } else if (Key == kEscape || Key == command_) {
    state_ = State::kPassing;
    line_.clear();
    Events.push_back({KeyEvent::kPromptCancelled, "", prompter_});
  } else if (Key == kBackspace || Key == kDelete) {
    if (!line_.empty()) line_.pop_back();
    Events.push_back({KeyEvent::kPromptChanged, line_, prompter_});
  } else if (static_cast<unsigned char>(Key) >= 0x20) {
    line_ += Key;
    Events.push_back({KeyEvent::kPromptChanged, line_, prompter_});
  }
}

}  // namespace kepcom
