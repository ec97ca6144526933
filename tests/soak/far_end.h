// The far end of every soak line, one thread for all: it writes each line's
// stream to the master as fast as the line and its credit allow, in random
// sizes, and reads and checks what the component sent.
#pragma once

#include <cstdint>
#include <thread>
#include <vector>

#include "soak_line.h"

namespace kepsoak {

class FarEnd {
 public:
  // Starts the thread. Window: how far the far end may write ahead of what
  // the component has taken. Throws std::system_error when epoll fails.
  FarEnd(std::vector<SoakLine*> Lines, uint64_t Window, uint64_t Seed);
  ~FarEnd();
  FarEnd(const FarEnd&) = delete;
  FarEnd& operator=(const FarEnd&) = delete;

  // Makes the thread look at every line's credit and hold flags again.
  void Wake();

 private:
  struct State;
  void Run();

  std::vector<SoakLine*> lines_;
  uint64_t window_;
  int epoll_ = -1;
  int wake_ = -1;
  std::atomic<bool> stop_{false};
  std::vector<State> states_;
  std::thread thread_;
};

}  // namespace kepsoak
