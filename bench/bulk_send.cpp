// Bulk send: one Send of the whole block, timed from the call until the far
// side has read the last byte, against a write() loop that waits for room
// with poll on the same kind of line.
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
#include "pty_line.h"
#include "transfer.h"
#include "uKepComport.h"

namespace kepbench {

namespace {

// The clock starts right before Send and stops at the peer's stamp for its last read, so the wait
// for OnDataSent never enters the seconds. That event only ends the message loop.
Transfer SendWithComponent(Bench& bench, const std::vector<uint8_t>& data, uint32_t txBuffer) {
  PtyLine line;
  const int32_t number = NextPortNumber();
  MappedPort mapping(number, line.SlavePath());
  bool sent = false;
  kep::TKepComPort port(nullptr);
  port.SetPort(number);
  port.SetTxBuffer(txBuffer);
  port.SetOnDataSent([&](kep::TObject*) {
    sent = true;
    kep::os::PostQuitMessage(0);
  });
  port.SetOpen(true);

  // The reader is started before the memory and CPU baselines are taken, so launching its job is
  // not charged to the send.
  StartPeer(bench, DrainJob(data.size()), line.Master());
  Transfer transfer;
  transfer.bytes = data.size();
  ResetResidentPeak();
  const int64_t residentBefore = ResidentBytes();
  const Usage before = ProcessUsage();
  const int64_t start = MonotonicNs();
  // The length is passed as int32_t, so the block must not exceed 2147483647 bytes.
  port.Send(data.data(), static_cast<int32_t>(data.size()));
  RunMessageLoop(port, kRunLimit);
  // The flag tells a finished send from a loop that ran into kRunLimit.
  if (!sent) throw BenchError("OnDataSent did not come within the time limit");
  // Usage and memory are read after the peer has finished but before the port closes: the whole
  // transfer is counted, the closing is not.
  const PeerReport far = FinishPeer(bench);
  transfer.usage = ProcessUsage() - before;
  transfer.peakGrowthBytes = ResidentPeakBytes() - residentBefore;
  // Growth still resident after the transfer, as opposed to the peak: 10 MB before, 74 MB at the
  // peak and 12 MB now give a peak growth of 64 MB and 2 MB kept.
  transfer.keptBytes = ResidentBytes() - residentBefore;
  transfer.seconds = Seconds(far.lastNs - start);
  transfer.peerCpuSeconds = far.cpuSeconds;
  port.SetOpen(false);
  return transfer;
}

// Takes its baselines and stamps at the same points as the component run, so that the two results
// can be compared figure by figure.
Transfer SendWithReference(Bench& bench, const std::vector<uint8_t>& data) {
  PtyLine line;
  const UniqueFd device = line.OpenSlave();
  StartPeer(bench, DrainJob(data.size()), line.Master());
  Transfer transfer;
  transfer.bytes = data.size();
  ResetResidentPeak();
  const int64_t residentBefore = ResidentBytes();
  const Usage before = ProcessUsage();
  const int64_t start = MonotonicNs();
  if (!WriteAll(device.Get(), data.data(), data.size(), RunDeadline(start)))
    throw BenchError("the reference writer could not write everything within the time limit");
  const PeerReport far = FinishPeer(bench);
  transfer.usage = ProcessUsage() - before;
  transfer.seconds = Seconds(far.lastNs - start);
  transfer.peerCpuSeconds = far.cpuSeconds;
  transfer.peakGrowthBytes = ResidentPeakBytes() - residentBefore;
  transfer.keptBytes = ResidentBytes() - residentBefore;
  return transfer;
}

// Whole multiples of 1048576 are shown in MiB, so 4194304 becomes "TxBuffer 4 MiB", while 8192
// stays a plain byte count.
std::string TxBufferLabel(uint32_t txBuffer) {
  if (txBuffer % (1u << 20) == 0) return "TxBuffer " + std::to_string(txBuffer >> 20) + " MiB";
  return "TxBuffer " + std::to_string(txBuffer);
}

}  // namespace

// One reference run serves both buffer sizes. It happens outside Attempt, so its BenchError leaves
// this function before a component part is tried.
void MeasureBulkSend(Bench& bench) {
  constexpr uint32_t kDefaultTxBuffer = 8192;
  const Options& options = bench.options;
  const std::vector<uint8_t> data = PatternBytes(options.bulkBytes);
  const std::optional<Transfer> reference =
      RunIf(options.RunsReference(), [&] { return SendWithReference(bench, data); });
  const struct {
    std::string part;
    uint32_t txBuffer;
  } parts[] = {{"tx", options.txBuffer}, {"8192", kDefaultTxBuffer}};
  for (const auto& [part, txBuffer] : parts) {
    // The default is measured once, also when --tx-buffer names it.
    if (part == "8192" && options.txBuffer == kDefaultTxBuffer) continue;
    if (!options.RunsPart("send", part)) continue;
    const std::string label =
        TxBufferLabel(txBuffer) + (txBuffer == kDefaultTxBuffer ? " (default)" : "");
    Attempt(bench, "bulk send, " + label, [&] {
      const std::optional<Transfer> component =
          RunIf(options.RunsComponent(), [&] { return SendWithComponent(bench, data, txBuffer); });
      AddTransferFigures(bench.report, "bulk send", label, component, reference, 0.97, 1.10);
    });
  }
}

}  // namespace kepbench
