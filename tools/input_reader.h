// Reads a descriptor (the keyboard) on a thread of its own, so that the
// owner thread can wait for keys and for the port's messages together: every
// arrival signals a WakeEvent, which the owner loop waits on.
#pragma once

#include <mutex>
#include <string>
#include <thread>

#include "kep/unique_fd.h"
#include "owner_loop.h"

namespace kepcom {

class InputReader {
 public:
  // Starts reading Fd (not owned) at once; raises RuntimeError when the
  // thread's stop pipe cannot be made.
  InputReader(int Fd, const WakeEvent& Wake);
  // Stops the thread and waits for it.
  ~InputReader();
  InputReader(const InputReader&) = delete;
  InputReader& operator=(const InputReader&) = delete;

  struct Arrival {
    std::string bytes;
    bool ended = false;  // the input is at its end (or failed); nothing follows
    std::string error;   // why the input failed, when it did
  };
  // What was read since the last call.
  Arrival Take();

 private:
  void Run();

  const int fd_;
  const WakeEvent& wake_;
  kep::os::UniqueFd stopRead_;
  kep::os::UniqueFd stopWrite_;
  std::mutex lock_;
  std::string pending_;  // under lock_
  bool ended_ = false;   // under lock_
  std::string error_;    // under lock_
  std::thread thread_;
};

}  // namespace kepcom
