// Bulk receive in raw, threshold and timeout mode: the far side writes the
// block as fast as the line takes it; timed from its first write until the
// owner thread has taken the last byte (in timeout mode that includes the one
// quiet period at the end), against a poll + read loop.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "bench.h"
#include "bench_error.h"
#include "clock.h"
#include "fd_io.h"
#include "kep/os.h"
#include "owner_loop.h"
#include "pattern.h"
#include "process_stats.h"
#include "pty_line.h"
#include "transfer.h"
#include "uKepComport.h"

namespace kepbench {

namespace {

constexpr uint32_t kChunk = 1 << 20;

enum class ReceiveMode { Raw, Threshold, Timeout };

// Checks the ends of each delivered piece against the pattern: enough to see
// a byte lost, doubled or reordered at piece boundaries, at the same small
// cost for the component and the reference.
bool PieceFits(const uint8_t* piece, uint32_t size, uint64_t position) {
  return piece[0] == PatternByte(position) && piece[size - 1] == PatternByte(position + size - 1);
}

void ConfigureMode(kep::TKepComPort& port, ReceiveMode mode, const Options& options) {
  switch (mode) {
    case ReceiveMode::Raw:
      break;
    case ReceiveMode::Threshold:
      port.SetRxThresholdAmount(static_cast<int32_t>(options.threshold));
      port.SetRxThresholdUse(true);
      break;
    case ReceiveMode::Timeout:
      port.SetRxTimeout(static_cast<int32_t>(options.rxTimeoutMs));
      break;
  }
}

// Threshold mode announces whole portions only: the block is cut to a
// multiple of the portion so that all of it is announced.
uint64_t BlockSize(const Options& options, ReceiveMode mode) {
  if (mode != ReceiveMode::Threshold) return options.bulkBytes;
  return options.bulkBytes - options.bulkBytes % options.threshold;
}

Transfer ReceiveWithComponent(Bench& bench, ReceiveMode mode) {
  const uint64_t total = BlockSize(bench.options, mode);
  PtyLine line;
  const int32_t number = NextPortNumber();
  MappedPort mapping(number, line.SlavePath());
  std::vector<uint8_t> piece(kChunk);
  uint64_t received = 0;
  int64_t end = 0;
  std::string error;
  kep::TKepComPort port(nullptr);
  port.SetPort(number);
  ConfigureMode(port, mode, bench.options);
  port.SetOnDataAvailable([&](kep::TObject*) {
    while (const uint32_t announced = port.RxCount()) {
      const uint32_t got = port.Receive(piece.data(), static_cast<int32_t>(std::min(announced, kChunk)));
      if (got == 0) break;
      if (error.empty() && !PieceFits(piece.data(), got, received))
        error = "received bytes differ from the sent ones after " + std::to_string(received) + " bytes";
      received += got;
    }
    if ((received >= total || !error.empty()) && end == 0) {
      end = MonotonicNs();
      kep::os::PostQuitMessage(0);
    }
  });
  port.SetOpen(true);

  Transfer transfer;
  transfer.bytes = total;
  ResetResidentPeak();
  const int64_t residentBefore = ResidentBytes();
  const Usage before = ProcessUsage();
  StartPeer(bench, FloodJob(total), line.Master());
  RunMessageLoop(port, kRunLimit);
  transfer.usage = ProcessUsage() - before;
  transfer.peakGrowthBytes = ResidentPeakBytes() - residentBefore;
  if (!error.empty()) throw BenchError(error);
  if (received != total)
    throw BenchError("received " + std::to_string(received) + " of " + std::to_string(total) +
                     " bytes within the time limit");
  const PeerReport far = FinishPeer(bench);
  transfer.seconds = Seconds(end - far.firstNs);
  transfer.peerCpuSeconds = far.cpuSeconds;
  port.SetOpen(false);
  return transfer;
}

Transfer ReceiveWithReference(Bench& bench) {
  const uint64_t total = bench.options.bulkBytes;
  PtyLine line;
  const UniqueFd device = line.OpenSlave();
  std::vector<uint8_t> piece(kChunk);
  Transfer transfer;
  transfer.bytes = total;
  ResetResidentPeak();
  const int64_t residentBefore = ResidentBytes();
  const Usage before = ProcessUsage();
  StartPeer(bench, FloodJob(total), line.Master());
  const int64_t deadline = RunDeadline(MonotonicNs());
  uint64_t received = 0;
  while (received < total) {
    if (!WaitFd(device.Get(), POLLIN, deadline))
      throw BenchError("the reference reader got " + std::to_string(received) + " of " +
                       std::to_string(total) + " bytes within the time limit");
    const ssize_t got = read(device.Get(), piece.data(), std::min<uint64_t>(kChunk, total - received));
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (got <= 0) ThrowErrno("the reference reader's read");
    if (!PieceFits(piece.data(), static_cast<uint32_t>(got), received))
      throw BenchError("the reference reader got other bytes than were sent");
    received += static_cast<uint64_t>(got);
  }
  const int64_t end = MonotonicNs();
  transfer.usage = ProcessUsage() - before;
  transfer.peakGrowthBytes = ResidentPeakBytes() - residentBefore;
  const PeerReport far = FinishPeer(bench);
  transfer.seconds = Seconds(end - far.firstNs);
  transfer.peerCpuSeconds = far.cpuSeconds;
  return transfer;
}

}  // namespace

void MeasureBulkReceive(Bench& bench) {
  const Options& options = bench.options;
  const std::optional<Transfer> reference =
      RunIf(options.RunsReference(), [&] { return ReceiveWithReference(bench); });
  const struct {
    ReceiveMode mode;
    std::string part;
    std::string label;
  } modes[] = {
      {ReceiveMode::Raw, "raw", "raw"},
      {ReceiveMode::Threshold, "threshold", "threshold " + std::to_string(options.threshold)},
      {ReceiveMode::Timeout, "timeout", "timeout " + std::to_string(options.rxTimeoutMs) + " ms"},
  };
  for (const auto& [mode, part, label] : modes) {
    if (!options.RunsPart("receive", part)) continue;
    Attempt(bench, "bulk receive, " + label, [&] {
      const std::optional<Transfer> component =
          RunIf(options.RunsComponent(), [&] { return ReceiveWithComponent(bench, mode); });
      AddTransferFigures(bench.report, "bulk receive", label, component, reference, 0.97, 1.10);
    });
  }
}

}  // namespace kepbench
