#include "far_end.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <system_error>

#include "soak_stream.h"

namespace kepsoak {

namespace {

constexpr size_t kChunk = 64 << 10;

[[noreturn]] void ThrowErrno(const char* What) {
  throw std::system_error(errno, std::generic_category(), What);
}

// Write sizes: mostly small and medium, some as large as a read of the line.
size_t RandomWriteSize(std::mt19937_64& Random) {
  switch (Random() % 4) {
    case 0: return 1 + Random() % 16;
    case 1: return 1 + Random() % 1024;
    case 2: return 1 + Random() % 8192;
    default: return 1 + Random() % kChunk;
  }
}

}  // namespace

struct FarEnd::State {
  State(const SoakLine& Line, uint64_t Seed)
      : out(Line.toPortSeed), in(Line.fromPortSeed), random(Seed) {}
  SoakStream out;
  StreamChecker in;
  std::mt19937_64 random;
  bool writable = false;  // EPOLLOUT is in the interest set
};

FarEnd::FarEnd(std::vector<SoakLine*> Lines, uint64_t Window, uint64_t Seed)
    : lines_(std::move(Lines)), window_(Window) {
  epoll_ = epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) ThrowErrno("epoll_create1");
  wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_ < 0) {
    close(epoll_);
    ThrowErrno("eventfd");
  }
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.u64 = UINT64_MAX;
  epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &wake);
  states_.reserve(lines_.size());
  for (size_t i = 0; i < lines_.size(); ++i) {
    states_.emplace_back(*lines_[i], Seed + i);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = i;
    epoll_ctl(epoll_, EPOLL_CTL_ADD, lines_[i]->pty.MasterFd(), &event);
  }
  thread_ = std::thread([this] { Run(); });
}

FarEnd::~FarEnd() {
  stop_ = true;
  Wake();
  thread_.join();
  close(wake_);
  close(epoll_);
}

void FarEnd::Wake() {
  const uint64_t one = 1;
  // A full counter (it cannot be) would still wake the thread.
  [[maybe_unused]] const ssize_t n = write(wake_, &one, sizeof one);
}

void FarEnd::Run() {
  std::vector<uint8_t> buffer(kChunk);
  epoll_event events[64];

  // Whether line i may write now; notes that it waits for credit otherwise.
  const auto mayWrite = [this](SoakLine& line) {
    if (const uint32_t hold = line.hold.load(); hold & 1) {
      line.heldAt = hold;
      return false;
    }
    if (line.written.load() < line.taken.load() + window_) return true;
    line.farEndWaits = true;
    // Credit that came between the two reads would find nobody waiting.
    return line.written.load() < line.taken.load() + window_;
  };
  const auto setInterest = [this](size_t i, bool writable) {
    if (states_[i].writable == writable) return;
    states_[i].writable = writable;
    epoll_event event{};
    event.events = EPOLLIN | (writable ? EPOLLOUT : 0u);
    event.data.u64 = i;
    epoll_ctl(epoll_, EPOLL_CTL_MOD, lines_[i]->pty.MasterFd(), &event);
  };

  while (!stop_.load()) {
    for (size_t i = 0; i < lines_.size(); ++i)
      if (!lines_[i]->farEndFailed) setInterest(i, mayWrite(*lines_[i]));
    const int ready = epoll_wait(epoll_, events, 64, -1);
    if (ready < 0 && errno == EINTR) continue;
    for (int e = 0; e < ready; ++e) {
      if (events[e].data.u64 == UINT64_MAX) {
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t n = read(wake_, &count, sizeof count);
        continue;
      }
      const size_t i = events[e].data.u64;
      SoakLine& line = *lines_[i];
      State& state = states_[i];
      const int fd = line.pty.MasterFd();
      if (events[e].events & (EPOLLERR | EPOLLHUP)) {
        // The pair keeps a slave open, so this is the line failing: stop
        // watching it rather than wake for it again and again.
        epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
        line.farEndFailed = true;
        if (line.ownerWaits.exchange(false)) kep::os::SetEvent(line.ownerWake);
        continue;
      }
      if (events[e].events & EPOLLIN) {
        for (;;) {
          const ssize_t got = read(fd, buffer.data(), buffer.size());
          if (got <= 0) break;
          if (!state.in.Check(buffer.data(), static_cast<size_t>(got)) && !line.farEndCorrupt) {
            line.farEndMismatchAt = *state.in.FirstMismatch();
            line.farEndCorrupt = true;
          }
          line.verified = state.in.Checked();
          if (line.ownerWaits.exchange(false)) kep::os::SetEvent(line.ownerWake);
        }
      }
      // Writes in a burst until the line or the credit is full, so that the
      // line goes quiet in between, as timeout mode needs.
      for (int n = 0; n < 64 && (events[e].events & EPOLLOUT) && mayWrite(line); ++n) {
        const uint64_t offset = line.written.load();
        const uint64_t credit = line.taken.load() + window_ - offset;
        const size_t size =
            static_cast<size_t>(std::min<uint64_t>(RandomWriteSize(state.random), credit));
        state.out.Fill(offset, buffer.data(), size);
        const ssize_t put = write(fd, buffer.data(), size);
        if (put <= 0) break;
        line.written = offset + static_cast<uint64_t>(put);
      }
    }
  }
}

}  // namespace kepsoak
