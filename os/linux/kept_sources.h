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
#pragma once

#include <memory>
#include <vector>

#include "kernel.h"

namespace kep::os::detail {

// The calling thread polls `source` during its waits for a reply from now on,
// until the source is gone.
void KeepInCare(const std::shared_ptr<PollSource>& source);

// The calling thread's sources that are still there.
std::vector<std::shared_ptr<PollSource>> SourcesInCare();

}  // namespace kep::os::detail
