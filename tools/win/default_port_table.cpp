/*
 * Describes the Windows default port mapping as fixed text, looking nothing up.
 */
#include "port_options.h"

namespace kepcom {

const char* DefaultPortTable() { return "Windows port \\\\.\\COM<n> itself"; }

}  // namespace kepcom
