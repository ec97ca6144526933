#include "host.h"

namespace kep::test {

bool RunningUnderWine() { return false; }

}  // namespace kep::test
