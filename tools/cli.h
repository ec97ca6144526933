// Command-line parsing for kepcom: one option table per subcommand, from
// which both parsing (by CLI11) and the --help text come, and the two kinds
// of failure that decide the exit code.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kepcom {

// Exit codes of every subcommand.
inline constexpr int kExitOk = 0;
inline constexpr int kExitRuntimeError = 1;
inline constexpr int kExitUsageError = 2;

// The command line asks for something that cannot be done: exit code 2.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Something failed while running: exit code 1.
class RuntimeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The options and operands of one subcommand. Options are GNU-style long
// options ("--baud 9600" or "--baud=9600"); "-h" and "--help" are always known.
class CommandLine {
 public:
  // usage is the synopsis after "kepcom", e.g. "send FILE [options]".
  CommandLine(std::string usage, std::string summary);

  // An option without a value.
  void Flag(std::string name, std::string help, std::function<void()> apply);
  // An option with a value; valueName appears in the help ("--baud RATE").
  void Value(std::string name, std::string valueName, std::string help,
             std::function<void(const std::string& value)> apply);
  // A required operand, in the order of the calls.
  void Operand(std::string name, std::string* target);
  // A paragraph after the option list of the help text.
  void Note(std::string text);

  // Applies args (everything after the subcommand). Returns false when help
  // was asked for and has been printed to stdout. Raises UsageError.
  bool Parse(std::span<char* const> args);
  std::string Help() const;

 private:
  struct Option {
    std::string name;
    std::string valueName;  // empty for a flag
    std::string help;
    std::function<void(const std::string&)> apply;
  };
  struct OperandSlot {
    std::string name;
    std::string* target;
  };

  // The option a parser's message is about, if it names one.
  const Option* Named(std::string_view message) const;

  std::string usage_;
  std::string summary_;
  std::vector<Option> options_;
  std::vector<OperandSlot> operands_;
  std::vector<std::string> notes_;
};

// Value checks that name the option in their UsageError.
int64_t ParseInteger(std::string_view option, const std::string& text, int64_t min, int64_t max);
// Seconds with an optional fraction ("2", "0.5") within Min..Max.
double ParseSeconds(std::string_view option, const std::string& text, double min, double max);
// The index of text among choices; the error lists the choices.
size_t ParseChoice(std::string_view option, const std::string& text,
                   std::initializer_list<std::string_view> choices);

}  // namespace kepcom
