// What the process needs before a subcommand runs: the platform's file,
// posix/process_setup.cpp or win/process_setup.cpp.
#pragma once

namespace kepcom {

void PrepareProcess();

}  // namespace kepcom
