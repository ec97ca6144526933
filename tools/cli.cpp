#include "cli.h"

#include <CLI/CLI.hpp>

#include <charconv>
#include <cstdio>
#include <utility>

namespace kepcom {

namespace {

// Two spaces must remain before this column, so a left part of up to 24 characters, indent
// included, shares the line with its help.
constexpr size_t kHelpColumn = 26;

std::string Quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

}  // namespace

CommandLine::CommandLine(std::string usage, std::string summary)
    : usage_(std::move(usage)), summary_(std::move(summary)) {}

void CommandLine::Flag(std::string name, std::string help, std::function<void()> apply) {
  // The empty valueName is what marks a flag for Parse and Help; the wrapper drops the string that
  // Parse passes to every callback.
  options_.push_back({std::move(name), "", std::move(help),
                      [apply = std::move(apply)](const std::string&) { apply(); }});
}

void CommandLine::Value(std::string name, std::string valueName, std::string help,
                        std::function<void(const std::string&)> apply) {
  options_.push_back({std::move(name), std::move(valueName), std::move(help), std::move(apply)});
}

void CommandLine::Operand(std::string name, std::string* target) {
  // Parse writes through target, so it must still be alive then.
  operands_.push_back({std::move(name), target});
}

void CommandLine::Note(std::string text) { notes_.push_back(std::move(text)); }

// CLI11 does the parsing. Its own help and messages give way to the tool's,
// which tests and scripts rely on: help comes from the option table here, and
// each kind of failure becomes one UsageError in the tool's words. Values
// reach their checks in the order given, as on the command line.
bool CommandLine::Parse(std::span<char* const> args) {
  const std::string helpHint = " (see 'kepcom " + usage_.substr(0, usage_.find(' ')) + " --help')";
  CLI::App app(summary_, "kepcom");
  app.set_help_flag();
  app.allow_extras();
  app.positionals_at_end(false);
  // GNU-style options on every platform: on Windows CLI11 would take a path
  // such as /data/log.bin for an option "/data".
  app.allow_windows_style_options(false);
  bool help = false;
  app.add_flag("-h,--help", help);
  for (const Option& option : options_) {
    if (option.valueName.empty()) {
      app.add_flag_callback("--" + option.name, [&option] { option.apply(""); })
          ->disable_flag_override()
          ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    } else {
      app.add_option_function<std::string>("--" + option.name, option.apply)
          ->type_name(option.valueName)
          ->allow_extra_args(false)
          ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)
          ->trigger_on_parse();
    }
  }
  std::vector<CLI::Option*> operands;
  for (const OperandSlot& operand : operands_) operands.push_back(app.add_option(operand.name, *operand.target));

  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::ArgumentMismatch& error) {
    const Option* option = Named(error.what());
    if (!option) throw UsageError(std::string(error.what()) + helpHint);
    if (option->valueName.empty()) throw UsageError("option --" + option->name + " takes no value");
    throw UsageError("option --" + option->name + " needs a value (" + option->valueName + ")");
  } catch (const CLI::ParseError& error) {
    throw UsageError(std::string(error.what()) + helpHint);
  }
  if (help) {
    std::fputs(Help().c_str(), stdout);
    return false;
  }
  for (const std::string& extra : app.remaining()) {
    if (extra == "--") continue;
    if (extra.size() > 1 && extra[0] == '-') {
      throw UsageError("unknown option " + Quoted(extra.substr(0, extra.find('='))) + helpHint);
    }
    throw UsageError("unexpected argument " + Quoted(extra) + helpHint);
  }
  for (size_t i = 0; i < operands.size(); ++i)
    if (operands[i]->count() == 0) throw UsageError("missing " + operands_[i].name + helpHint);
  return true;
}

const CommandLine::Option* CommandLine::Named(std::string_view message) const {
  const Option* named = nullptr;
  for (const Option& option : options_) {
    const bool mentioned = message.starts_with("--" + option.name + ":") ||
                           message.starts_with(option.name + " ") || message.starts_with("--" + option.name + " ");
    if (mentioned && (!named || option.name.size() > named->name.size())) named = &option;
  }
  return named;
}

std::string CommandLine::Help() const {
  std::string text = "Usage: kepcom " + usage_ + "\n\n" + summary_ + "\n\nOptions:\n";
  auto addLine = [&text](std::string left, const std::string& help) {
    left = "  " + left;
    if (left.size() + 2 > kHelpColumn) {
      text += left + "\n" + std::string(kHelpColumn, ' ');
    } else {
      text += left + std::string(kHelpColumn - left.size(), ' ');
    }
    text += help + "\n";
  };
  for (const Option& option : options_)
    addLine("--" + option.name + (option.valueName.empty() ? "" : " " + option.valueName), option.help);
  addLine("-h, --help", "show this help and exit");
  for (const std::string& note : notes_) text += "\n" + note + "\n";
  return text;
}

int64_t ParseInteger(std::string_view option, const std::string& text, int64_t min, int64_t max) {
  int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  // On overflow from_chars still moves stop past the digits, so a number too long for int64_t gets
  // to the range error below, while "12x" stops early and fails here.
  if (text.empty() || error == std::errc::invalid_argument || stop != end)
    throw UsageError("--" + std::string(option) + ": " + Quoted(text) + " is not a whole number");
  if (error == std::errc::result_out_of_range || value < min || value > max)
    throw UsageError("--" + std::string(option) + ": " + text + " is outside " +
                     std::to_string(min) + ".." + std::to_string(max));
  return value;
}

double ParseSeconds(std::string_view option, const std::string& text, double min, double max) {
  double value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value, std::chars_format::fixed);
  if (text.empty() || error != std::errc() || stop != end)
    throw UsageError("--" + std::string(option) + ": " + Quoted(text) + " is not a number of seconds");
  if (!(value >= min && value <= max)) {
    char range[64];
    std::snprintf(range, sizeof range, "%g..%g", min, max);
    throw UsageError("--" + std::string(option) + ": " + text + " is outside " + range);
  }
  return value;
}

size_t ParseChoice(std::string_view option, const std::string& text,
                   std::initializer_list<std::string_view> choices) {
  size_t index = 0;
  std::string list;
  for (std::string_view choice : choices) {
    if (choice == text) return index;
    list += (index++ == 0 ? "" : ", ") + std::string(choice);
  }
  throw UsageError("--" + std::string(option) + ": " + Quoted(text) + " is not one of " + list);
}

}  // namespace kepcom
