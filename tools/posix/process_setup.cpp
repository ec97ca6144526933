#include "process_setup.h"

#include <csignal>

namespace kepcom {

// A closed pipe on stdout is reported as a write error, not a silent death.
void PrepareProcess() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace kepcom
