// The component end of one soak line, on its owner thread: it sends its
// stream in random sizes, takes what arrives in random sizes and checks it,
// and switches receive modes and send options as its phase asks.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "far_end.h"
#include "options.h"
#include "soak_line.h"
#include "soak_stream.h"
#include "uKepComport.h"

namespace kepsoak {

using Clock = std::chrono::steady_clock;

enum class RxMode { Raw, Line, Threshold, Timeout };
inline constexpr int kRxModes = 4;
const char* NameOf(RxMode M);

struct PortFigures {
  uint64_t receivedIn[kRxModes] = {};  // by the receive mode a Receive ran in
  uint64_t sent = 0;                   // accepted by Send
  uint64_t switches = 0;               // receive-mode changes
  uint64_t notifications = 0;
  // Announced bytes that a handler left and the owner loop took later.
  uint64_t lateTakes = 0;
  uint64_t emptyReceives = 0;  // Receive gave 0 bytes while RxCount was above 0
};

class SoakPort {
 public:
  SoakPort(SoakLine& Line, FarEnd& Far, uint64_t Window, uint64_t Seed);
  ~SoakPort();
  SoakPort(const SoakPort&) = delete;
  SoakPort& operator=(const SoakPort&) = delete;

  // Raises kep::EKepComPort when the port does not open.
  void Open();
  void BeginPhase(Phase P, Clock::time_point Now);
  // The owner loop's share: due switches, sending when credit came back,
  // announced bytes a handler left.
  void Tick(Clock::time_point Now);
  // Stops sending, holds the far end and takes the rest in raw mode.
  void BeginDrain();
  // Everything written either way has been taken and checked.
  bool Drained() const;

  const PortFigures& Figures() const { return figures_; }
  // What went wrong (corruption, errors, a refused call); empty when nothing.
  const std::string& Problem() const { return problem_; }
  // Bytes written by the far end and not taken, plus bytes accepted and not verified.
  uint64_t Outstanding() const;
  // The counters of both directions, for a line that did not drain.
  std::string Describe() const;

 private:
  RxMode CurrentMode() const;
  int Queued() const;
  void SwitchTo(RxMode Mode);
  void SwitchAtRandom(Clock::time_point Now);
  void ScheduleSwitch(Clock::time_point Now);
  void TakeAnnounced(bool InHandler);
  void SendSome();
  void Fail(const std::string& What);
  bool Chance(uint32_t OneIn) { return random_() % OneIn == 0; }

  void OnDataAvailable();
  void OnSendProgress();
  void OnDataSent();

  SoakLine& line_;
  FarEnd& far_;
  const uint64_t window_;
  std::mt19937_64 random_;
  StreamChecker rxChecker_;
  SoakStream txStream_;
  uint64_t accepted_ = 0;
  bool sending_ = false;  // a Send since the last OnDataSent
  bool draining_ = false;
  Phase phase_ = Phase::Raw;
  Clock::time_point nextSwitch_{};
  Clock::time_point lastNotice_{};
  std::vector<uint8_t> rxScratch_;
  std::vector<uint8_t> txScratch_;
  PortFigures figures_;
  std::string problem_;
  std::unique_ptr<kep::TKepComPort> port_;
};

}  // namespace kepsoak
