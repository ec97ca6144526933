// Whether a wait looks at what it waits for before it goes to sleep, and how
// long.
//
// Putting a thread to sleep and waking it costs some 10 us of processor time
// here (a halted virtual processor has to be interrupted through the host),
// far more than a look; but a look that sees nothing is spent for nothing. So
// each wait site (a thread's wait for the same objects, a queue's wait for a
// reply or for its next message) keeps a record of its recent waits: the
// share that ended within kMaxWatch, and how long those took, which is what
// its partner needs to answer. It looks only while the expected saving of the
// sleeps it avoids outweighs the looks that see nothing, and only a little
// longer than its partner's recent answers took. Waits that slept teach it
// too, so a site whose waits end quickly again starts looking again; a site
// whose waits are long (an idle port, a slow handler) sleeps at once.
#pragma once

#include <chrono>
#include <cstdint>

namespace kep::os::detail {

class WaitWatch {
 public:
  using Clock = std::chrono::steady_clock;

  // The longest a wait ever looks.
  static constexpr std::chrono::microseconds kMaxWatch{50};

  // How long the site's next wait looks before it sleeps; zero: not at all.
  Clock::duration Budget() const;
  // A wait of this site that could not be satisfied at once ended after
  // `took`, whether it looked, slept or both.
  void Note(Clock::duration took);

 private:
  // Share of recent waits that ended within kMaxWatch, of kOne.
  static constexpr uint32_t kOne = 1u << 16;
  uint32_t quickShare_ = 0;
  // Moving average of how long those quick waits took.
  Clock::duration quickTook_{};
};

// Tells the processor that this is a wait loop (less power, and a sibling
// hardware thread gets the core).
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Looks at memory through `seen` until it returns true (then true) or `end`
// has passed (then false), reading the clock only now and then.
template <typename Seen>
bool WatchUntil(WaitWatch::Clock::time_point end, Seen seen) {
  constexpr int kLooksPerClockRead = 16;
  for (;;) {
    for (int i = 0; i < kLooksPerClockRead; ++i) {
      if (seen()) return true;
      CpuRelax();
    }
    if (WaitWatch::Clock::now() >= end) return false;
  }
}

}  // namespace kep::os::detail
