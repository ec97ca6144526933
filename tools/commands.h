// The subcommands of kepcom. Each takes the arguments after its name,
// returns the exit code, and raises UsageError or RuntimeError for main to
// report.
#pragma once

#include <span>

namespace kepcom {

int RunDemo(std::span<char* const> Args);
int RunList(std::span<char* const> Args);
int RunTerm(std::span<char* const> Args);
int RunSend(std::span<char* const> Args);
int RunRecv(std::span<char* const> Args);

}  // namespace kepcom
