#include "owner.h"

#include <algorithm>

namespace kepsoak {

namespace {

using namespace std::chrono_literals;

// Far longer than a drain takes; a line that has not drained by then has
// lost bytes.
constexpr auto kDrainLimit = 10s;

}  // namespace

Owner::Owner(std::vector<SoakLine*> Lines, FarEnd& Far, const Options& Options,
             PhaseControl& Control, uint64_t Seed)
    : lines_(std::move(Lines)), far_(Far), options_(Options), control_(Control), seed_(Seed) {
  thread_ = std::thread([this] { Run(); });
}

Owner::~Owner() { thread_.join(); }

// Dispatches this thread's messages; waits at most Longest for the first.
// Messages sent by the communication threads are handled inside PeekMessageW.
// A batch at a time: under load the queue never runs empty, and the loop
// must still get round to its own work.
void Owner::PumpFor(std::chrono::milliseconds Longest) {
  constexpr int kBatch = 256;
  const kep::os::HANDLE wake = wake_.Get();
  kep::os::MsgWaitForMultipleObjects(1, &wake, kep::os::FALSE,
                                     static_cast<kep::os::DWORD>(Longest.count()),
                                     kep::os::QS_ALLINPUT);
  kep::os::MSG msg;
  for (int n = 0; n < kBatch && kep::os::PeekMessageW(&msg, nullptr, 0, 0, kep::os::PM_REMOVE);
       ++n) {
    kep::os::TranslateMessage(&msg);
    kep::os::DispatchMessageW(&msg);
  }
}

void Owner::Run() {
  wake_.Reset(kep::os::CreateEventW(nullptr, kep::os::FALSE, kep::os::FALSE, nullptr));
  for (size_t i = 0; i < lines_.size(); ++i) {
    lines_[i]->ownerWake = wake_.Get();
    auto port = std::make_unique<SoakPort>(*lines_[i], far_, options_.window, seed_ + i);
    try {
      port->Open();
      ports_.push_back(std::move(port));
    } catch (const kep::Exception& e) {
      problems_.push_back("port " + std::to_string(lines_[i]->port) + ": " + e.what());
    }
  }

  for (size_t phase = 0; phase < options_.phases.size(); ++phase) {
    control_.step.arrive_and_wait();
    auto now = Clock::now();
    for (auto& port : ports_) port->BeginPhase(control_.phase, now);
    while (!control_.endPhase.load()) {
      PumpFor(20ms);
      now = Clock::now();
      for (auto& port : ports_) port->Tick(now);
    }
    for (auto& port : ports_) port->BeginDrain();
    const auto deadline = Clock::now() + kDrainLimit;
    for (;;) {
      PumpFor(20ms);
      now = Clock::now();
      for (auto& port : ports_) port->Tick(now);
      const bool drained = std::all_of(ports_.begin(), ports_.end(),
                                       [](const auto& port) { return port->Drained(); });
      if (drained) break;
      if (now > deadline) {
        for (const auto& port : ports_)
          if (!port->Drained())
            problems_.push_back(std::string("not drained after the ") + NameOf(control_.phase) +
                                " phase: " + port->Describe());
        break;
      }
    }
    ++control_.drained;
    control_.step.arrive_and_wait();
  }
  // The coordinator reads the last figures before the ports go.
  control_.step.arrive_and_wait();
  ports_.clear();
  wake_.Reset();
}

std::vector<PortFigures> Owner::Figures() const {
  std::vector<PortFigures> figures;
  for (const auto& port : ports_) figures.push_back(port->Figures());
  return figures;
}

std::vector<std::string> Owner::Problems() const {
  std::vector<std::string> problems = problems_;
  for (const auto& port : ports_)
    if (!port->Problem().empty()) problems.push_back(port->Problem());
  return problems;
}

uint64_t Owner::Outstanding() const {
  uint64_t outstanding = 0;
  for (const auto& port : ports_) outstanding += port->Outstanding();
  return outstanding;
}

}  // namespace kepsoak
