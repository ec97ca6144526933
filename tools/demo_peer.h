// The device at the far end of the demo's cable: a thread of its own that
// runs the tasks the demo gives it, in order, on the cable's peer end, and
// wakes the demo's owner loop after each.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "demo_cable.h"
#include "owner_loop.h"

namespace kepcom {

class DemoPeer {
 public:
  using Task = std::function<void(DemoCable& Cable)>;

  // Opens the cable's peer end on the new thread.
  explicit DemoPeer(DemoCable& Cable);
  // Lets the running task finish, drops the rest, closes the peer end.
  ~DemoPeer();
  DemoPeer(const DemoPeer&) = delete;
  DemoPeer& operator=(const DemoPeer&) = delete;

  void Post(Task Work);
  // Every task posted so far has finished. What a task wrote is visible to
  // the caller once this returned true.
  bool Idle() const;
  // The first failure of a task; a failed task does not stop the later ones.
  std::optional<std::string> Failure() const;
  // Signalled after each task.
  kep::os::HANDLE WakeHandle() const { return wake_.Handle(); }

 private:
  void Run();

  DemoCable& cable_;
  WakeEvent wake_;
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::deque<Task> tasks_;  // under lock_
  size_t posted_ = 0;       // under lock_
  size_t finished_ = 0;     // under lock_
  bool stopping_ = false;   // under lock_
  std::optional<std::string> failure_;  // under lock_
  std::thread thread_;
};

}  // namespace kepcom
