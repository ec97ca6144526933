// kepsoak: full-duplex traffic through pseudo-terminal pairs, one phase per
// receive mode and one of random mode switches, every byte checked both
// ways; reports bytes moved and lost, peak memory and threads.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "far_end.h"
#include "options.h"
#include "owner.h"
#include "process_stats.h"
#include "report.h"

namespace kepsoak {
namespace {

using namespace std::chrono_literals;

// Port numbers the soak maps to its pairs, clear of the default table.
constexpr int32_t kFirstPort = 1001;
constexpr auto kSampleEvery = 100ms;
constexpr auto kProgressEvery = 10s;

double Seconds(Clock::duration D) { return std::chrono::duration<double>(D).count(); }

// Runs the phases from the main thread. Coordinator and owners meet at control_.step twice per
// phase, to start it and after its drain, and once more before the ports go. Owner::Run arrives in
// the same pattern, so a meeting added or dropped on one side only leaves the other waiting.
class Soak {
 public:
  explicit Soak(const Options& O) : options_(O), control_(O.owners) {
    // The header prints the seed in use, so a run on a drawn seed can be repeated through --seed.
    seed_ = O.seed != 0 ? O.seed : std::random_device{}();
    for (int i = 0; i < O.ports; ++i)
      lines_.push_back(
          std::make_unique<SoakLine>(kFirstPort + i, seed_ + static_cast<uint64_t>(i) * 1000));
    std::vector<SoakLine*> all;
    for (auto& line : lines_) all.push_back(line.get());
    far_ = std::make_unique<FarEnd>(all, O.window, seed_ ^ 0xfa7e);
    for (int o = 0; o < O.owners; ++o) {
      std::vector<SoakLine*> dealt;
      for (size_t i = static_cast<size_t>(o); i < all.size(); i += static_cast<size_t>(O.owners))
        dealt.push_back(all[i]);
      owners_.push_back(std::make_unique<Owner>(dealt, *far_, options_, control_,
                                                seed_ + 7919 * static_cast<uint64_t>(o + 1)));
    }
  }

  int Run() {
    PrintHeader(options_.ports, options_.owners, options_.window, seed_);
    std::vector<PhaseResult> results;
    // Figures run on across phases. If the sums after two phases are 100 and 250, the second phase
    // reports 250 - 100 = 150, and before becomes 100 + 150 = 250.
    PortFigures before;
    for (Phase phase : options_.phases) {
      results.push_back(RunPhase(phase, before));
      PrintPhase(results.back());
      before = before + results.back().totals;
    }
    const std::vector<std::string> problems = Problems();
    control_.step.arrive_and_wait();  // the owners may destroy their ports now
    // Joins the owner threads, which hold references to the far end, so this has to precede the
    // reset of far_.
    owners_.clear();
    far_.reset();
    Sample();
    PrintSummary(results, peak_.peakRssKiB, peak_.threads, OwnThreads(), problems);
    uint64_t lost = 0;
    for (const PhaseResult& r : results) lost += r.lost;
    return problems.empty() && lost == 0 ? 0 : 1;
  }

 private:
  PhaseResult RunPhase(Phase P, const PortFigures& Before) {
    // Set while the owners wait at the step below, since they read these once past it. An endPhase
    // still true from the last phase would send them straight into the drain.
    control_.phase = P;
    control_.endPhase = false;
    control_.drained = 0;
    const uint64_t takenBefore = Taken();
    control_.step.arrive_and_wait();
    const auto start = Clock::now();
    auto progress = start + kProgressEvery;
    while (!control_.endPhase) {
      std::this_thread::sleep_for(kSampleEvery);
      Sample();
      const auto now = Clock::now();
      const uint64_t received = Taken() - takenBefore;
      // A limit of 0 is off; ParseOptions refuses both being 0, so at least one is in force.
      if ((options_.seconds > 0 && Seconds(now - start) >= options_.seconds) ||
          (options_.bytes > 0 && received >= options_.bytes))
        control_.endPhase = true;
      if (!options_.quiet && now >= progress) {
        std::fprintf(stderr, "  %s: %.0f s, %.1f MiB received\n", NameOf(P), Seconds(now - start),
                     static_cast<double>(received) / (1 << 20));
        progress += kProgressEvery;
      }
    }
    const auto ended = Clock::now();
    // An owner also counts itself here when its drain limit runs out, so a stuck line delays this
    // loop but does not hold it forever.
    while (control_.drained.load() < options_.owners) {
      std::this_thread::sleep_for(kSampleEvery / 10);
      Sample();
    }
    // Past this meeting the owners go on to the next one and wait there without touching their
    // ports, which lets Sum and Outstanding read them without a lock.
    control_.step.arrive_and_wait();
    PhaseResult result;
    result.phase = P;
    result.trafficSeconds = Seconds(ended - start);
    result.drainSeconds = Seconds(Clock::now() - ended);
    result.totals = Sum() - Before;
    for (const auto& owner : owners_) result.lost += owner->Outstanding();
    return result;
  }

  uint64_t Taken() const {
    uint64_t taken = 0;
    for (const auto& line : lines_) taken += line->taken.load();
    return taken;
  }

  PortFigures Sum() const {
    PortFigures totals;
    for (const auto& owner : owners_)
      for (const PortFigures& figures : owner->Figures()) totals = totals + figures;
    return totals;
  }

  std::vector<std::string> Problems() const {
    std::vector<std::string> problems;
    for (const auto& owner : owners_)
      for (const std::string& problem : owner->Problems()) problems.push_back(problem);
    for (const auto& line : lines_) {
      const std::string port = "port " + std::to_string(line->port);
      if (line->farEndCorrupt)
        problems.push_back(port + ": byte " + std::to_string(line->farEndMismatchAt.load()) +
                           " of what the component sent differs");
      if (line->farEndFailed) problems.push_back(port + ": the far end's master failed");
    }
    return problems;
  }

  void Sample() {
    const ProcessSample now = SampleProcess();
    peak_.peakRssKiB = std::max(peak_.peakRssKiB, now.peakRssKiB);
    peak_.threads = std::max(peak_.threads, now.threads);
  }

  // The coordinator, the far end and the owners.
  int OwnThreads() const { return 2 + options_.owners; }

  const Options& options_;
  uint64_t seed_ = 0;
  PhaseControl control_;
  // The far end and the owners keep raw pointers to these lines, so they are declared before both
  // and destroyed after them.
  std::vector<std::unique_ptr<SoakLine>> lines_;
  std::unique_ptr<FarEnd> far_;
  std::vector<std::unique_ptr<Owner>> owners_;
  ProcessSample peak_;
};

}  // namespace
}  // namespace kepsoak

// Exits with 2 for a command line it cannot read, and with 1 for an exception, a reported problem
// or lost bytes.
int main(int argc, char** argv) {
  using namespace kepsoak;
  Options options;
  try {
    options = ParseOptions(argc, argv);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "kepsoak: %s\n%s", e.what(), UsageText());
    return 2;
  }
  try {
    Soak soak(options);
    return soak.Run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kepsoak: %s\n", e.what());
    return 1;
  }
}
