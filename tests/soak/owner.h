// An owner thread: it creates the components of its lines, pumps their
// messages and runs the phases in step with the coordinator.
#pragma once

#include <atomic>
#include <barrier>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "far_end.h"
#include "kep/unique_handle.h"
#include "options.h"
#include "soak_port.h"

namespace kepsoak {

// Shared by the coordinator and every owner. Each phase: everyone meets at
// `step` to start; the coordinator sets `endPhase`; each owner drains its
// lines, counts itself in `drained` and meets the others at `step` again.
// After the last phase one more meeting lets the coordinator read the
// figures before the owners destroy their components.
struct PhaseControl {
  explicit PhaseControl(int Owners) : step(Owners + 1) {}
  std::barrier<> step;
  std::atomic<bool> endPhase{false};
  std::atomic<int> drained{0};
  Phase phase = Phase::Raw;  // written by the coordinator before the start step
};

class Owner {
 public:
  Owner(std::vector<SoakLine*> Lines, FarEnd& Far, const Options& Options, PhaseControl& Control,
        uint64_t Seed);
  ~Owner();  // joins
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;

  // Read between the steps of a phase only (the owner waits at `step` then).
  std::vector<PortFigures> Figures() const;
  std::vector<std::string> Problems() const;
  uint64_t Outstanding() const;

 private:
  void Run();
  void PumpFor(std::chrono::milliseconds Longest);

  std::vector<SoakLine*> lines_;
  FarEnd& far_;
  const Options& options_;
  PhaseControl& control_;
  uint64_t seed_;
  std::vector<std::unique_ptr<SoakPort>> ports_;
  std::vector<std::string> problems_;
  kep::os::UniqueHandle wake_;
  std::thread thread_;
};

}  // namespace kepsoak
