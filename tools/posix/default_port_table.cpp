/*
 * Gives the help text the default port mapping on POSIX.
 */
#include "port_options.h"

namespace kepcom {

const char* DefaultPortTable() {
  return "default table (COM1-32 /dev/ttyS*, COM33-64 /dev/ttyUSB*, COM65-96 /dev/ttyACM*)";
}

}  // namespace kepcom
