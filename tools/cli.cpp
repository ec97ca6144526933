#include "cli.h"

#include <charconv>
#include <cstdio>
#include <utility>

namespace kepcom {

namespace {

constexpr size_t kHelpColumn = 26;

std::string Quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

}  // namespace

CommandLine::CommandLine(std::string usage, std::string summary)
    : usage_(std::move(usage)), summary_(std::move(summary)) {}

void CommandLine::Flag(std::string name, std::string help, std::function<void()> apply) {
  options_.push_back({std::move(name), "", std::move(help),
                      [apply = std::move(apply)](const std::string&) { apply(); }});
}

void CommandLine::Value(std::string name, std::string valueName, std::string help,
                        std::function<void(const std::string&)> apply) {
  options_.push_back({std::move(name), std::move(valueName), std::move(help), std::move(apply)});
}

void CommandLine::Operand(std::string name, std::string* target) {
  operands_.push_back({std::move(name), target});
}

void CommandLine::Note(std::string text) { notes_.push_back(std::move(text)); }

const CommandLine::Option* CommandLine::Find(std::string_view name) const {
  for (const Option& option : options_)
    if (option.name == name) return &option;
  return nullptr;
}

bool CommandLine::Parse(std::span<char* const> args) {
  const std::string helpHint = " (see 'kepcom " + usage_.substr(0, usage_.find(' ')) + " --help')";
  size_t operandCount = 0;
  bool optionsEnded = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    const bool looksLikeOption = !optionsEnded && arg.size() > 1 && arg[0] == '-';
    if (!looksLikeOption) {
      if (operandCount == operands_.size())
        throw UsageError("unexpected argument " + Quoted(arg) + helpHint);
      *operands_[operandCount++].target = std::string(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    if (arg == "-h" || arg == "--help") {
      std::fputs(Help().c_str(), stdout);
      return false;
    }
    if (!arg.starts_with("--")) throw UsageError("unknown option " + Quoted(arg) + helpHint);
    const size_t equals = arg.find('=');
    const std::string_view name = arg.substr(2, equals == std::string_view::npos ? arg.npos : equals - 2);
    const Option* option = Find(name);
    if (!option) throw UsageError("unknown option " + Quoted("--" + std::string(name)) + helpHint);
    if (option->valueName.empty()) {
      if (equals != std::string_view::npos)
        throw UsageError("option --" + option->name + " takes no value");
      option->apply("");
      continue;
    }
    std::string value;
    if (equals != std::string_view::npos) {
      value = std::string(arg.substr(equals + 1));
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      throw UsageError("option --" + option->name + " needs a value (" + option->valueName + ")");
    }
    option->apply(value);
  }
  if (operandCount < operands_.size())
    throw UsageError("missing " + operands_[operandCount].name + helpHint);
  return true;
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
