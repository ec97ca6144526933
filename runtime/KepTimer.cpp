// A window timer (id 1) on a window its owner supplies.
#include "kep/os.h"
#include "uKepComport.h"

namespace kep {

namespace {
constexpr os::UINT_PTR kTimerId = 1;
}

TKepTimer::~TKepTimer() {
  FEnabled = false;
  (void)os::KillTimer(FHandle, kTimerId);  // Ignored: a failure means none ran
}

void TKepTimer::SetEnabled(bool Value) {
  if (Value == FEnabled) return;
  FEnabled = Value;
  UpdateTimer();
}

void TKepTimer::SetInterval(uint32_t Value) {
  if (Value == FInterval) return;
  FInterval = Value;
  UpdateTimer();
}

void TKepTimer::UpdateTimer() {
  // Ignored: killed also when none runs; a failure means there was none.
  (void)os::KillTimer(FHandle, kTimerId);
  if (FInterval != 0 && FEnabled) {
    if (os::SetTimer(FHandle, kTimerId, FInterval, nullptr) == 0)
      throw EOutOfResources("TKepTimer: No timers available");
  }
}

}  // namespace kep
