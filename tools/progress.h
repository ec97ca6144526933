// How far a transfer has got: a bar redrawn in place on a terminal, a few
// plain lines when the stream is piped or redirected (milestones when the
// total is known, else one line a second), and a summary with the byte
// count and the rate at the end.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "owner_loop.h"

namespace kepcom {

class Progress {
 public:
  // Label starts every line ("send", "recv"); Total, when known, gives a bar
  // and a percentage. The clock starts now.
  Progress(std::FILE* Stream, std::string Label, std::optional<uint64_t> Total);
  // Ends a half-drawn bar line, so that what follows starts on its own line.
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Restarts the clock, e.g. when the first byte of a receive arrives.
  void StartClock();
  // Done bytes so far; Extra is shown after the rate ("3 of 10 lines").
  void Update(uint64_t Done, std::string_view Extra = {});
  // Replaces the display with the summary line.
  void Finish();

 private:
  void Draw();
  void DrawBar();
  void PrintMilestone();
  std::string Summary() const;
  double Seconds() const;

  std::FILE* stream_;
  std::string label_;
  std::optional<uint64_t> total_;
  bool terminal_;
  Clock::time_point start_;
  Clock::time_point lastDraw_;
  uint64_t done_ = 0;
  std::string extra_;
  size_t barWidth_ = 0;
  size_t drawnWidth_ = 0;  // characters of the bar line on screen; 0: none
  int nextMilestone_ = 25;
  bool finished_ = false;
};

}  // namespace kepcom
