// The events of overlapped records on Linux: the emulated events of the
// handle table (os/shared/overlapped.cpp completes the records).
#include "kernel.h"

namespace kep::os::detail {

namespace {

void ApplyToEvent(HANDLE h, void (Event::*change)()) {
  // LookupObject leaves the last error alone (see SetRecordEvent).
  if (const auto event = std::dynamic_pointer_cast<Event>(LookupObject(h))) ((*event).*change)();
}

}  // namespace

void SetRecordEvent(HANDLE event) { ApplyToEvent(event, &Event::Set); }

void ResetRecordEvent(HANDLE event) { ApplyToEvent(event, &Event::Reset); }

}  // namespace kep::os::detail
