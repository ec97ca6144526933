// Reads a descriptor (the keyboard, or what a pipe brings) on a thread of
// its own, so that the owner thread can wait for keys and for the port's
// messages together: every arrival signals a WakeEvent, which the owner loop
// waits on. The thread is the platform's (posix/input_thread.cpp,
// win/input_thread.cpp); what it hands over is kept here.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace kepcom {

// owner_loop.h; not included, so that the Windows thread's file need not
// see kep::os beside <windows.h>.
class WakeEvent;

class InputReader {
 public:
  // Starts reading Fd (not owned) at once; raises RuntimeError when the
  // thread or what stops it cannot be made.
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
  struct Thread;

  // ---- the reading thread ----
  void Deliver(std::string_view Bytes);
  // Nothing follows; Error says why when the input failed.
  void End(std::string Error);

  const int fd_;
  const WakeEvent& wake_;
  std::mutex lock_;
  std::string pending_;  // under lock_
  bool ended_ = false;   // under lock_
  std::string error_;    // under lock_
  // Shared with the thread itself where a read cannot always be ended
  // (win/input_thread.cpp).
  std::shared_ptr<Thread> thread_;
};

}  // namespace kepcom
