// LD_PRELOAD shim: a pseudo-terminal slave behaves like a UART in what the
// tests of the tty backend need, where a pseudo-terminal has nothing.
//
// - Output queue. A pseudo-terminal hands written bytes to its master at
//   once, so its TIOCOUTQ is always 0 and a writer never sees output still on
//   its way; a UART's queue holds what was written and empties at the line's
//   rate, and raises nothing when it runs empty. Here every byte written to a
//   slave counts into that slave's queue, which TIOCOUTQ reports and which
//   drains at the line's rate (ten bits a byte at the slave's output speed);
//   TCOFLUSH empties it, and TIOCSERGETLSR tells TIOCSER_TEMT once it is
//   empty.
// - Modem lines, for a slave that a test has given them with
//   pty_uart_set_inputs (found with dlsym): TIOCMGET shows the inputs the
//   test set (CTS, DSR, RI, CD) and the outputs the program set (DTR, RTS,
//   with TIOCMSET, TIOCMBIS and TIOCMBIC), which pty_uart_outputs returns.
//   TIOCMIWAIT is left to fail, so the program samples the lines, as on a
//   driver that cannot wait for them.
//
// Only pseudo-terminal slaves (majors 136..143) are touched; every other
// descriptor passes through unchanged.
#include <asm/termios.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <mutex>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kOutputLines = TIOCM_DTR | TIOCM_RTS;
constexpr int kInputLines = TIOCM_CTS | TIOCM_DSR | TIOCM_RI | TIOCM_CD;

struct Slave {
  dev_t device = 0;
  double queued = 0;
  Clock::time_point drainedTo;
  bool hasLines = false;
  int lines = 0;
};

// A handful of slaves is all a test uses; more pass through unchanged.
constexpr int kSlaves = 32;

struct State {
  std::mutex lock;
  Slave slaves[kSlaves];
  int used = 0;
};

State& Shared() {
  static auto* state = new State;  // never freed: descriptors may be used until exit
  return *state;
}

template <class F>
F Next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

using Ioctl = int (*)(int, unsigned long, ...);
const Ioctl realIoctl = Next<Ioctl>("ioctl");

bool SlaveDevice(int fd, dev_t& device) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  const unsigned major = major(st.st_rdev);
  device = st.st_rdev;
  return major >= 136 && major <= 143;
}

double BytesPerSecond(int fd) {
  termios2 line{};
  if (realIoctl(fd, TCGETS2, &line) != 0 || line.c_ospeed == 0) return 1e6;
  return line.c_ospeed / 10.0;
}

// The slave behind fd with its queue drained up to now, under the lock; null
// for other descriptors and when the table is full.
Slave* SlaveOf(State& state, int fd) {
  dev_t device;
  if (!SlaveDevice(fd, device)) return nullptr;
  const auto now = Clock::now();
  Slave* slave = nullptr;
  for (int i = 0; i < state.used; ++i) {
    if (state.slaves[i].device == device) slave = &state.slaves[i];
  }
  if (slave == nullptr) {
    if (state.used == kSlaves) return nullptr;
    slave = &state.slaves[state.used++];
    slave->device = device;
    slave->drainedTo = now;
  }
  const double drained = std::chrono::duration<double>(now - slave->drainedTo).count() * BytesPerSecond(fd);
  slave->queued = slave->queued > drained ? slave->queued - drained : 0;
  slave->drainedTo = now;
  return slave;
}

// What the emulation answers for request on the slave, or false to leave the
// call to the pseudo-terminal.
bool Emulate(Slave& slave, unsigned long request, void* arg, int realResult) {
  auto* value = static_cast<int*>(arg);
  switch (request) {
    case TIOCOUTQ:
      if (realResult != 0) return false;
      *value += static_cast<int>(slave.queued + 0.999);
      return true;
    case TIOCSERGETLSR:
      *static_cast<unsigned*>(arg) = slave.queued > 0 ? 0u : TIOCSER_TEMT;
      return true;
    case TIOCMGET:
      if (!slave.hasLines) return false;
      *value = slave.lines;
      return true;
    case TIOCMSET:
    case TIOCMBIS:
    case TIOCMBIC: {
      if (!slave.hasLines) return false;
      const int outputs = *value & kOutputLines;
      const int kept = slave.lines & ~kOutputLines;
      const int now = slave.lines & kOutputLines;
      slave.lines = kept | (request == TIOCMSET ? outputs : request == TIOCMBIS ? now | outputs : now & ~outputs);
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

extern "C" int pty_uart_set_inputs(int fd, int lines) {
  State& state = Shared();
  std::lock_guard guard(state.lock);
  Slave* slave = SlaveOf(state, fd);
  if (slave == nullptr) return -1;
  if (!slave->hasLines) slave->lines = kOutputLines;  // as the first opener leaves them
  slave->hasLines = true;
  slave->lines = (slave->lines & kOutputLines) | (lines & kInputLines);
  return 0;
}

extern "C" int pty_uart_outputs(int fd) {
  State& state = Shared();
  std::lock_guard guard(state.lock);
  Slave* slave = SlaveOf(state, fd);
  return slave != nullptr && slave->hasLines ? slave->lines & kOutputLines : -1;
}

extern "C" ssize_t write(int fd, const void* buffer, size_t count) {
  static const auto real = Next<ssize_t (*)(int, const void*, size_t)>("write");
  const ssize_t written = real(fd, buffer, count);
  if (written > 0) {
    State& state = Shared();
    std::lock_guard guard(state.lock);
    if (Slave* slave = SlaveOf(state, fd)) slave->queued += static_cast<double>(written);
  }
  return written;
}

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
  va_list args;
  va_start(args, request);
  void* arg = va_arg(args, void*);
  va_end(args);
  const int saved = errno;
  const int result = realIoctl(fd, request, arg);
  if (arg == nullptr) return result;
  const int err = errno;
  State& state = Shared();
  std::lock_guard guard(state.lock);
  Slave* slave = SlaveOf(state, fd);
  if (slave == nullptr || !Emulate(*slave, request, arg, result)) {
    errno = err;
    return result;
  }
  errno = saved;
  return 0;
}

extern "C" int tcflush(int fd, int selector) noexcept {
  static const auto real = Next<int (*)(int, int)>("tcflush");
  const int result = real(fd, selector);
  if (result == 0 && (selector == TCOFLUSH || selector == TCIOFLUSH)) {
    State& state = Shared();
    std::lock_guard guard(state.lock);
    if (Slave* slave = SlaveOf(state, fd)) slave->queued = 0;
  }
  return result;
}
