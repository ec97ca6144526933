// LD_PRELOAD shim: the output queue of a pseudo-terminal slave drains like a
// UART's. A pseudo-terminal hands written bytes to its master at once, so its
// TIOCOUTQ is always 0 and a writer never sees output still on its way; a
// UART's queue holds what was written and empties at the line's rate, and
// raises nothing when it runs empty. Here every byte written to a slave
// counts into that slave's queue, which TIOCOUTQ reports and which drains at
// the line's rate (ten bits a byte at the slave's output speed); TCOFLUSH
// empties it.
//
// Only pseudo-terminal slaves (majors 136..143) are touched; every other
// descriptor passes through unchanged.
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <mutex>

namespace {

using Clock = std::chrono::steady_clock;

struct Queue {
  dev_t device = 0;
  double bytes = 0;
  Clock::time_point drainedTo;
};

// A handful of slaves is all a test uses; more pass through undrained.
constexpr int kQueues = 32;

struct State {
  std::mutex lock;
  Queue queues[kQueues];
  int used = 0;
};

State& Shared() {
  static auto* state = new State;  // never freed: descriptors may be written to until exit
  return *state;
}

template <class F>
F Next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

using Ioctl = int (*)(int, unsigned long, ...);
const Ioctl realIoctl = Next<Ioctl>("ioctl");

double BytesPerSecond(int fd) {
  termios2 line{};
  if (realIoctl(fd, TCGETS2, &line) != 0 || line.c_ospeed == 0) return 1e6;
  return line.c_ospeed / 10.0;
}

bool SlaveDevice(int fd, dev_t& device) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  const unsigned major = major(st.st_rdev);
  device = st.st_rdev;
  return major >= 136 && major <= 143;
}

// The slave's queue, drained up to now; null when the table is full. Under
// the lock.
Queue* QueueOf(State& state, int fd, dev_t device) {
  const auto now = Clock::now();
  Queue* queue = nullptr;
  for (int i = 0; i < state.used; ++i) {
    if (state.queues[i].device == device) queue = &state.queues[i];
  }
  if (queue == nullptr) {
    if (state.used == kQueues) return nullptr;
    queue = &state.queues[state.used++];
    queue->device = device;
    queue->drainedTo = now;
  }
  const double drained = std::chrono::duration<double>(now - queue->drainedTo).count() * BytesPerSecond(fd);
  queue->bytes = queue->bytes > drained ? queue->bytes - drained : 0;
  queue->drainedTo = now;
  return queue;
}

}  // namespace

extern "C" ssize_t write(int fd, const void* buffer, size_t count) {
  static const auto real = Next<ssize_t (*)(int, const void*, size_t)>("write");
  const ssize_t written = real(fd, buffer, count);
  dev_t device;
  if (written > 0 && SlaveDevice(fd, device)) {
    State& state = Shared();
    std::lock_guard guard(state.lock);
    if (Queue* queue = QueueOf(state, fd, device)) queue->bytes += static_cast<double>(written);
  }
  return written;
}

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
  va_list args;
  va_start(args, request);
  void* arg = va_arg(args, void*);
  va_end(args);
  const int result = realIoctl(fd, request, arg);
  dev_t device;
  if (result == 0 && request == TIOCOUTQ && arg != nullptr && SlaveDevice(fd, device)) {
    State& state = Shared();
    std::lock_guard guard(state.lock);
    if (Queue* queue = QueueOf(state, fd, device)) *static_cast<int*>(arg) += static_cast<int>(queue->bytes + 0.999);
  }
  return result;
}

extern "C" int tcflush(int fd, int selector) noexcept {
  static const auto real = Next<int (*)(int, int)>("tcflush");
  const int result = real(fd, selector);
  dev_t device;
  if (result == 0 && (selector == TCOFLUSH || selector == TCIOFLUSH) && SlaveDevice(fd, device)) {
    State& state = Shared();
    std::lock_guard guard(state.lock);
    if (Queue* queue = QueueOf(state, fd, device)) queue->bytes = 0;
  }
  return result;
}
