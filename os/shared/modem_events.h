// The device events (EV_*) that tell of changed modem inputs (MS_* bits).
// Which edges count is the backend's matter; the naming of the events is not.
#pragma once

#include "kep/os.h"

namespace kep::os::detail {

constexpr DWORD ModemEventsOf(DWORD changedStatus) {
  DWORD events = 0;
  if (changedStatus & MS_CTS_ON) events |= EV_CTS;
  if (changedStatus & MS_DSR_ON) events |= EV_DSR;
  if (changedStatus & MS_RING_ON) events |= EV_RING;
  if (changedStatus & MS_RLSD_ON) events |= EV_RLSD;
  return events;
}

}  // namespace kep::os::detail
