// Windows has no pseudo-terminals to run the demo over.
#include "cli.h"
#include "demo_cable.h"

namespace kepcom {

std::unique_ptr<DemoCable> MakePseudoTerminalCable() {
  throw RuntimeError("demo --pty needs a pseudo-terminal pair, which Windows does not have; "
                     "'kepcom demo' runs on the simulated cable");
}

}  // namespace kepcom
