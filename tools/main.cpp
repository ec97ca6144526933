// kepcom: serial ports from the command line, built on the TKepComPort
// component. main picks the subcommand and turns failures into one line on
// stderr and the exit code.
#include <cstdio>
#include <span>
#include <string_view>

#include "cli.h"
#include "commands.h"
#include "console.h"
#include "process_setup.h"

namespace {

// One table serves both the dispatch in main and the command list in PrintOverview, so a new entry
// appears in both. run gets the arguments after the subcommand's name.
struct Subcommand {
  std::string_view name;
  int (*run)(std::span<char* const>);
  std::string_view summary;
};

constexpr Subcommand kSubcommands[] = {
    {"demo", kepcom::RunDemo, "show what the component does, on a virtual port pair"},
    {"list", kepcom::RunList, "list the present ports"},
    {"term", kepcom::RunTerm, "interactive terminal on a port"},
    {"send", kepcom::RunSend, "send a file to a port"},
    {"recv", kepcom::RunRecv, "receive from a port into a file"},
};

constexpr std::string_view kVersion = KEPCOM_VERSION;

void PrintOverview(std::FILE* stream) {
  std::fputs(
      "Usage: kepcom COMMAND [options]\n"
      "\n"
      "Serial ports from the command line, built on the TKepComPort component.\n"
      "\n"
      "Commands:\n",
      stream);
  // A string_view need not end in a null byte, so the precision passes its length; names are
  // padded to eight columns to align the summaries.
  for (const Subcommand& command : kSubcommands)
    std::fprintf(stream, "  %-8.*s %.*s\n", static_cast<int>(command.name.size()), command.name.data(),
                 static_cast<int>(command.summary.size()), command.summary.data());
  std::fputs(
      "\n"
      "Run 'kepcom COMMAND --help' for the options of a command. Start with 'kepcom demo'.\n"
      "Exit codes: 0 success, 1 runtime error, 2 usage error.\n",
      stream);
}

}  // namespace

int main(int argc, char** argv) {
  kepcom::PrepareProcess();
  // argc may be 0; the count is then 0 and not -1 wrapped to a huge size.
  const std::span<char* const> args(argv + 1, static_cast<size_t>(argc > 0 ? argc - 1 : 0));
  // A call without arguments is a usage error and prints to stderr, while help that was asked for
  // goes to stdout and succeeds.
  if (args.empty()) {
    PrintOverview(stderr);
    return kepcom::kExitUsageError;
  }
  const std::string_view first = args[0];
  if (first == "-h" || first == "--help" || first == "help") {
    PrintOverview(stdout);
    return kepcom::kExitOk;
  }
  if (first == "--version") {
    std::printf("kepcom %.*s\n", static_cast<int>(kVersion.size()), kVersion.data());
    return kepcom::kExitOk;
  }
  for (const Subcommand& command : kSubcommands) {
    if (command.name != first) continue;
    try {
      // For "kepcom list --json" the subcommand sees only "--json". The handler for UsageError
      // stands before the general one because the first match wins, and a usage error needs its
      // own exit code.
      return command.run(args.subspan(1));
    } catch (const kepcom::UsageError& error) {
      kepcom::PrintError(error.what());
      return kepcom::kExitUsageError;
    } catch (const std::exception& error) {
      kepcom::PrintError(error.what());
      return kepcom::kExitRuntimeError;
    }
  }
  // Reached only when no name matched, as every path through a matching entry returns.
  kepcom::PrintError("unknown command '" + std::string(first) + "' (see 'kepcom --help')");
  return kepcom::kExitUsageError;
}
