// The devices in a thread's care while it waits for a reply.
//
// A serial driver takes bytes from the line into its input queue whatever the
// application is doing. Here the input moves only when someone polls the
// device, and the thread that waits for its events is the one that polls it;
// but that thread hands each arrival over to another (SendMessageW) and waits
// for the answer, and while it waits nobody would read the line: the far end
// stops once the kernel's small buffer is full. So a thread keeps the devices
// it waited on in its care, and its wait for a reply polls them too. No
// thread is added, a thread that does not wait costs nothing, and the
// device's own waits are woken by the kernel directly as before.
//
// Such a poll watches the input only: what else the device needs (writes to
// carry on, a queue draining) waits for the thread's next call, as it would
// have, so that it wakes the thread no more often than the line does.
#pragma once

#include <poll.h>

#include <memory>
#include <vector>

namespace kep::os::detail {

class CaredSource {
 public:
  virtual ~CaredSource() = default;
  // Around a thread's polls: work that would fall to a caller meanwhile
  // (refilling a queue a read made room in) may be left to that thread.
  // BeginCare tells whether the source wants to be polled at all: a device
  // whose input trickles in is read at the thread's next call as soon, and
  // polling it would only cost the thread's wake-ups.
  virtual bool BeginCare() = 0;
  virtual void EndCare() = 0;
  // As PollSource's, for the input alone; pfd's fd is -1 when there is
  // nothing to watch. No slice: only the descriptor wakes the poll.
  virtual void PrepareCare(pollfd& pfd) = 0;
  virtual void PumpCare() = 0;
};

// The calling thread polls `source` during its waits for a reply from now on,
// until the source is gone.
void KeepInCare(const std::shared_ptr<CaredSource>& source);

// The calling thread's sources that are still there.
std::vector<std::shared_ptr<CaredSource>> SourcesInCare();

}  // namespace kep::os::detail
