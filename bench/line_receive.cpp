// Line receive: the far side writes the lines as fast as the line takes
// them; line mode announces each with its own OnDataAvailable and the
// handler takes it. Timed from the far side's first write until the owner
// thread has taken the last line, against a poll + read loop that splits the
// lines with memchr.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "bench.h"
#include "bench_error.h"
#include "clock.h"
#include "fd_io.h"
#include "kep/os.h"
#include "owner_loop.h"
#include "pattern.h"
#include "process_stats.h"
#include "pty_line.h"
#include "uKepComport.h"

namespace kepbench {

namespace {

// The figures one side's run yields. The peer is a separate process, so its CPU time is kept apart
// from `usage`, which covers this process alone.
struct LineRun {
  double seconds = 0;
  Usage usage;
  double peerCpuSeconds = 0;
};

// Everything the handler captures by reference is declared before the port, so the port is
// destroyed first, also when a check below throws. The port is open and its handler set before the
// far side gets its job.
LineRun LinesWithComponent(Bench& bench) {
  const uint32_t total = bench.options.lines;
  const uint32_t length = bench.options.lineLength;
  PtyLine line;
  const int32_t number = NextPortNumber();
  MappedPort mapping(number, line.SlavePath());
  std::vector<uint8_t> text(4096);
  uint32_t lines = 0;
  int64_t end = 0;
  std::string error;
  kep::TKepComPort port(nullptr);
  port.SetPort(number);
  port.SetLineMode(true);
  port.SetOnDataAvailable([&](kep::TObject*) {
    const uint32_t announced = port.RxCount();
    // The clamp keeps Receive within `text`. Its 4096 bytes equal the largest --line-length, so a
    // whole line fits.
    const uint32_t got = port.Receive(text.data(), static_cast<int32_t>(std::min<size_t>(announced, text.size())));
    // The handler only records the first failure; it is thrown after the message loop has
    // returned, not through the component.
    if (error.empty() && !IsWholeLine(text.data(), got, length))
      error = "line " + std::to_string(lines) + " came as " + std::to_string(got) + " bytes, not a whole line";
    ++lines;
    // The run stops at the last line or at the first failure. Testing `end == 0` makes that happen
    // once: further lines handled before the loop ends neither move the time nor post a second
    // quit.
    if ((lines == total || !error.empty()) && end == 0) {
      end = MonotonicNs();
      kep::os::PostQuitMessage(0);
    }
  });
  port.SetOpen(true);

  LineRun run;
  const Usage before = ProcessUsage();
  StartPeer(bench, LinesJob(total, length), line.Master());
  RunMessageLoop(port, kRunLimit);
  // Taken before FinishPeer, so that waiting for the far side's report is not counted.
  run.usage = ProcessUsage() - before;
  // Checked before the count: a broken line also stops the run short of `total` and would
  // otherwise be reported as a time limit.
  if (!error.empty()) throw BenchError(error);
  if (lines != total)
    throw BenchError("received " + std::to_string(lines) + " of " + std::to_string(total) +
                     " lines within the time limit");
  const PeerReport far = FinishPeer(bench);
  // Both times come from MonotonicNs, one taken in each process, so the difference also covers the
  // first line's way across.
  run.seconds = Seconds(end - far.firstNs);
  run.peerCpuSeconds = far.cpuSeconds;
  port.SetOpen(false);
  return run;
}

LineRun LinesWithReference(Bench& bench) {
  const uint32_t total = bench.options.lines;
  const uint32_t length = bench.options.lineLength;
  PtyLine line;
  const UniqueFd device = line.OpenSlave();
  std::vector<uint8_t> buffer(1 << 20);
  LineRun run;
  const Usage before = ProcessUsage();
  StartPeer(bench, LinesJob(total, length), line.Master());
  const int64_t deadline = RunDeadline(MonotonicNs());
  uint32_t lines = 0;
  size_t carried = 0;  // the start of a line that the last read cut off
  while (lines < total) {
    if (!WaitFd(device.Get(), POLLIN, deadline))
      throw BenchError("the reference reader got " + std::to_string(lines) + " of " +
                       std::to_string(total) + " lines within the time limit");
    const ssize_t got = read(device.Get(), buffer.data() + carried, buffer.size() - carried);
    // Nothing to read yet or an interrupted call is no failure: going back to WaitFd keeps the
    // deadline in force.
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (got <= 0) ThrowErrno("the reference reader's read");
    const uint8_t* start = buffer.data();
    const uint8_t* const filled = buffer.data() + carried + got;
    // With 40-byte lines, 100 bytes in the buffer give two lines and leave 20 bytes. These move to
    // the front, and the next read lands behind them at offset 20.
    while (const auto* newline = static_cast<const uint8_t*>(
               std::memchr(start, '\n', static_cast<size_t>(filled - start)))) {
      if (!IsWholeLine(start, static_cast<size_t>(newline + 1 - start), length))
        throw BenchError("the reference reader got a broken line");
      ++lines;
      start = newline + 1;
    }
    carried = static_cast<size_t>(filled - start);
    // The ranges can overlap, for instance when no newline was found and `start` is still the
    // buffer's beginning, hence memmove.
    std::memmove(buffer.data(), start, carried);
  }
  const int64_t end = MonotonicNs();
  run.usage = ProcessUsage() - before;
  const PeerReport far = FinishPeer(bench);
  run.seconds = Seconds(end - far.firstNs);
  run.peerCpuSeconds = far.cpuSeconds;
  return run;
}

}  // namespace

void MeasureLineReceive(Bench& bench) {
  const Options& options = bench.options;
  // A double, so that the divisions below keep their fractions.
  const double lines = options.lines;
  const std::optional<LineRun> reference =
      RunIf(options.RunsReference(), [&] { return LinesWithReference(bench); });
  const std::optional<LineRun> component =
      RunIf(options.RunsComponent(), [&] { return LinesWithComponent(bench); });
  // 1000000 lines in 0.5 s give 2000000 lines/s.
  const auto rate = [&](const LineRun& run) { return lines / run.seconds; };
  const auto cpu = [](const LineRun& run) { return run.usage.cpuSeconds; };
  const auto switches = [&](const LineRun& run) { return static_cast<double>(run.usage.Switches()) / lines; };
  const auto peerCpu = [](const LineRun& run) { return run.peerCpuSeconds; };
  const std::string label = std::to_string(options.lineLength) + "-byte lines";
  Report& report = bench.report;
  // Only this row has a target: the component must reach at least the reference's rate. The other
  // rows carry an empty Target.
  report.Add({"line receive", "lines per second, " + label, "lines/s", FigureOf(component, rate),
              FigureOf(reference, rate), Target::Ratio(Target::RatioAtLeast, 1.0)});
  report.Add({"line receive", "CPU time", "s", FigureOf(component, cpu), FigureOf(reference, cpu), Target{}});
  report.Add({"line receive", "context switches per line", "", FigureOf(component, switches),
              FigureOf(reference, switches), Target{}});
  report.Add({"line receive", "far side CPU time", "s", FigureOf(component, peerCpu),
              FigureOf(reference, peerCpu), Target{}});
}

}  // namespace kepbench
