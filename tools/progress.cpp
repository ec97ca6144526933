/*
 * Shows a transfer's progress on a stream and ends with a summary. Update stores the latest
 * figures and Draw decides whether they are shown: as a bar on a terminal, otherwise as plain
 * lines. The width of the bar line on screen is shared by DrawBar, Finish and the destructor,
 * which use it to overwrite or end that line.
 */
#include "progress.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

#include "console.h"

namespace kepcom {

namespace {

using namespace std::chrono_literals;

// A terminal is redrawn at most this often; faster is only flicker.
constexpr auto kRedrawInterval = 100ms;
// Without a known total, a plain line this often.
constexpr auto kPlainLineInterval = 1s;

std::string Fixed(double value, int decimals) {
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "%.*f", decimals, value);
  return text.data();
}

}  // namespace

Progress::Progress(std::FILE* Stream, std::string Label, std::optional<uint64_t> Total)
    : stream_(Stream),
      label_(std::move(Label)),
      total_(Total),
      terminal_(IsTerminal(Stream)),
      start_(Clock::now()),
      lastDraw_(start_) {
  if (!terminal_) return;
  // The bar keeps one width for the run: what the line leaves after the
  // label and the longest figures ("100%  1023.9 MiB of 1023.9 MiB  1023.9 MiB/s").
  constexpr size_t kFigures = 48;
  // One column stays free so that the line does not wrap, as a carriage return goes back only to
  // the start of the last row.
  const auto columns = static_cast<size_t>(std::max(TerminalWidth(stream_) - 1, 0));
  // The 4 covers two blanks and the brackets. With 80 columns and the label "send", 79 - 56 leaves
  // a bar of 23.
  const size_t text = label_.size() + 4 + kFigures;
  barWidth_ = std::clamp<size_t>(columns > text ? columns - text : 0, 10, 40);
  DrawBar();
}

Progress::~Progress() {
  if (drawnWidth_ != 0) {
    std::fputc('\n', stream_);
    std::fflush(stream_);
  }
}

void Progress::StartClock() { start_ = Clock::now(); }

double Progress::Seconds() const {
  return std::chrono::duration<double>(Clock::now() - start_).count();
}

void Progress::Update(uint64_t Done, std::string_view Extra) {
  done_ = Done;
  extra_ = std::string(Extra);
  Draw();
}

void Progress::Draw() {
  const auto now = Clock::now();
  if (terminal_) {
    // The completing update skips the rate limit, so the bar does not stop short of 100%.
    const bool complete = total_ && done_ >= *total_;
    if (!complete && now - lastDraw_ < kRedrawInterval) return;
    lastDraw_ = now;
    DrawBar();
    return;
  }
  if (total_) {
    PrintMilestone();
  } else if (now - lastDraw_ >= kPlainLineInterval) {
    lastDraw_ = now;
    std::fprintf(stream_, "%s: %s, %s%s%s\n", label_.c_str(), FormatBytes(static_cast<double>(done_)).c_str(),
                 FormatRate(static_cast<double>(done_) / std::max(Seconds(), 1e-3)).c_str(),
                 extra_.empty() ? "" : ", ", extra_.c_str());
    std::fflush(stream_);
  }
}

void Progress::PrintMilestone() {
  // A total of 0 counts as 1 to avoid dividing by zero.
  const uint64_t total = std::max<uint64_t>(*total_, 1);
  const auto percent = static_cast<int>(std::min<uint64_t>(done_ * 100 / total, 100));
  // A jump from 10% to 80% prints one line and moves the next milestone to 100. Once 100 is
  // printed it becomes 125, which ends the output.
  if (percent < nextMilestone_ || nextMilestone_ > 100) return;
  while (nextMilestone_ <= percent) nextMilestone_ += 25;
  std::fprintf(stream_, "%s: %3d%%  %s of %s\n", label_.c_str(), percent,
               FormatBytes(static_cast<double>(done_)).c_str(),
               FormatBytes(static_cast<double>(*total_)).c_str());
  std::fflush(stream_);
}

void Progress::DrawBar() {
  // The floor of 1 ms keeps the rate finite right after the start.
  const double rate = static_cast<double>(done_) / std::max(Seconds(), 1e-3);
  std::string line = label_ + "  ";
  std::string tail;
  if (total_) {
    const uint64_t total = std::max<uint64_t>(*total_, 1);
    const double fraction = std::min(1.0, static_cast<double>(done_) / static_cast<double>(total));
    // Rounded down, so 99.7% shows as 99% and 100% appears only at the full count.
    tail = "  " + Fixed(std::floor(fraction * 100.0), 0) + "%  " + FormatBytes(static_cast<double>(done_)) + " of " +
           FormatBytes(static_cast<double>(*total_)) + "  " + FormatRate(rate);
    const auto filled = static_cast<size_t>(fraction * static_cast<double>(barWidth_));
    line += "[" + std::string(filled, '#') + std::string(barWidth_ - filled, '.') + "]";
  } else {
    tail = FormatBytes(static_cast<double>(done_)) + "  " + FormatRate(rate);
  }
  line += tail;
  if (!extra_.empty()) line += "  " + extra_;
  // Blanks cover what a longer previous line left; no escape sequence needed.
  const size_t width = line.size();
  // After a line of 70 characters, one of 65 gets five blanks.
  if (drawnWidth_ > width) line += std::string(drawnWidth_ - width, ' ');
  std::fprintf(stream_, "\r%s", line.c_str());
  std::fflush(stream_);
  // Excludes the blanks, as that part of the screen is already clear. At least 1, because 0 means
  // no line is drawn.
  drawnWidth_ = std::max(width, size_t{1});
}

std::string Progress::Summary() const {
  const double seconds = Seconds();
  std::string text = label_ + ": " + std::to_string(done_) + " bytes in " + Fixed(seconds, 2) + " s (" +
                     FormatRate(static_cast<double>(done_) / std::max(seconds, 1e-3)) + ")";
  if (!extra_.empty()) text += ", " + extra_;
  return text;
}

void Progress::Finish() {
  // A second call prints nothing.
  if (finished_) return;
  finished_ = true;
  std::string line = Summary();
  if (drawnWidth_ != 0) {
    if (drawnWidth_ > line.size()) line += std::string(drawnWidth_ - line.size(), ' ');
    std::fputc('\r', stream_);
    // The summary ends its own line, so the destructor must not add another line break.
    drawnWidth_ = 0;
  }
  std::fprintf(stream_, "%s\n", line.c_str());
  std::fflush(stream_);
}

}  // namespace kepcom
