/*
 * Carries out one job on an open descriptor and times it: checking an incoming byte pattern,
 * sending that pattern or text lines, or exchanging messages one at a time. RunPeerJob turns the
 * timeout into one absolute deadline for the whole job, runs the function for the task and adds
 * the CPU time used. In the one-way jobs report.bytes is both the progress and the position in the
 * data, so a short read or write resumes there. A failure ends the job with the error and the
 * bytes counted so far.
 */
#include "peer_jobs.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "clock.h"
#include "fd_io.h"
#include "pattern.h"
#include "process_stats.h"

namespace kepbench {

namespace {

constexpr size_t kChunk = 1 << 20;

PeerReport Failed(PeerReport report, const std::string& what) {
  report.ok = false;
  report.error = what;
  return report;
}

// For a failed read or write: errno still holds its cause.
PeerReport FailedCall(PeerReport report, const std::string& what) {
  return Failed(std::move(report), what + " (" + std::strerror(errno) + ")");
}

PeerReport Drain(const PeerJob& job, int fd, int64_t deadline) {
  PeerReport report;
  const PatternWindow expected(kChunk);
  std::vector<uint8_t> buffer(kChunk);
  while (report.bytes < job.bytes) {
    if (!WaitFd(fd, POLLIN, deadline))
      return Failed(report, "drain: no data before the deadline");
    // Asks for no more than the job still lacks, so bytes that follow it stay unread. With
    // job.bytes 1500000 the first read asks for 1048576 and, if that is filled, the next for
    // 451424.
    const size_t wanted = static_cast<size_t>(std::min<uint64_t>(kChunk, job.bytes - report.bytes));
    const ssize_t got = read(fd, buffer.data(), wanted);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (got == 0) return Failed(report, "drain: the line was closed");
    if (got < 0) return FailedCall(report, "drain: read failed");
    // Taken once the first bytes are here, which keeps the wait for the sender to begin out of the
    // measured span.
    if (report.bytes == 0) report.firstNs = MonotonicNs();
    // report.bytes is raised only after this check, so it is still the pattern position of
    // buffer[0]. The error gives the bytes verified before this read, not the exact place of the
    // difference.
    if (std::memcmp(buffer.data(), expected.Window(report.bytes), static_cast<size_t>(got)) != 0)
      return Failed(report, "drain: bytes differ from what was sent after " +
                                std::to_string(report.bytes) + " bytes");
    report.bytes += static_cast<uint64_t>(got);
    report.lastNs = MonotonicNs();
  }
  report.ok = true;
  return report;
}

// Writes the block from `source(position)` until `total` bytes are out.
template <class Source>
PeerReport Pour(int fd, uint64_t total, int64_t deadline, Source&& source) {
  PeerReport report;
  report.firstNs = MonotonicNs();
  while (report.bytes < total) {
    const size_t chunk = static_cast<size_t>(std::min<uint64_t>(kChunk, total - report.bytes));
    // Writes first and polls only when the line is full, so the deadline is looked at only after
    // EAGAIN. After a partial write, source is asked again from the new position.
    const ssize_t written = write(fd, source(report.bytes), chunk);
    if (written > 0) {
      report.bytes += static_cast<uint64_t>(written);
    } else if (written < 0 && errno == EAGAIN) {
      if (!WaitFd(fd, POLLOUT, deadline)) return Failed(report, "flood: the line took no more before the deadline");
    } else if (written < 0 && errno == EINTR) {
      continue;
    } else {
      return FailedCall(report, "flood: write failed");
    }
  }
  report.lastNs = MonotonicNs();
  report.ok = true;
  return report;
}

PeerReport Flood(const PeerJob& job, int fd, int64_t deadline) {
  const PatternWindow pattern(kChunk);
  return Pour(fd, job.bytes, deadline, [&](uint64_t position) { return pattern.Window(position); });
}

PeerReport Lines(const PeerJob& job, int fd, int64_t deadline) {
  // The length of this text sets the total; job.bytes plays no part. It is built before Pour takes
  // firstNs, so the span leaves it out.
  const std::string lines = MakeLines(job.count, job.size);
  return Pour(fd, lines.size(), deadline, [&](uint64_t position) { return lines.data() + position; });
}

// Echo: the reply carries the message back. Bursts: one byte acknowledges.
PeerReport PingPong(const PeerJob& job, int fd, int64_t deadline, SharedStamps& stamps, bool echo) {
  PeerReport report;
  const std::vector<uint8_t> message = PatternBytes(job.size);
  std::vector<uint8_t> reply(echo ? job.size : 1);
  report.firstNs = MonotonicNs();
  for (uint32_t i = 0; i < job.count; ++i) {
    const int64_t sentNs = MonotonicNs();
    stamps.Store(i, sentNs);
    if (!WriteAll(fd, message.data(), message.size(), deadline))
      return Failed(report, "round trip " + std::to_string(i) + ": write failed or timed out");
    report.bytes += message.size();
    if (!ReadExactly(fd, reply.data(), reply.size(), deadline))
      return Failed(report, "round trip " + std::to_string(i) + ": no reply before the deadline");
    // Taken before the comparison, so checking an echo does not lengthen its round trip.
    stamps.StoreRoundTrip(i, MonotonicNs() - sentNs);
    if (echo && reply != message)
      return Failed(report, "round trip " + std::to_string(i) + ": the echo differs from the message");
  }
  report.lastNs = MonotonicNs();
  report.ok = true;
  return report;
}

}  // namespace

PeerReport RunPeerJob(const PeerJob& job, int fd, SharedStamps& stamps) {
  const Usage before = ProcessUsage();
  const int64_t deadline = MonotonicNs() + static_cast<int64_t>(job.timeoutMs) * kNsPerMs;
  PeerReport report;
  // The stamp methods do not check their index. With a capacity of 1000, send stamp 1000 would
  // overwrite round trip 0, and round trip 1000 would land behind the last slot.
  if ((job.task == PeerTask::Echo || job.task == PeerTask::Bursts) && job.count > stamps.Capacity()) {
    report.error = "more round trips than stamp slots";
    return report;
  }
  switch (job.task) {
    case PeerTask::Drain:
      report = Drain(job, fd, deadline);
      break;
    case PeerTask::Flood:
      report = Flood(job, fd, deadline);
      break;
    case PeerTask::Lines:
      report = Lines(job, fd, deadline);
      break;
    case PeerTask::Echo:
      report = PingPong(job, fd, deadline, stamps, true);
      break;
    case PeerTask::Bursts:
      report = PingPong(job, fd, deadline, stamps, false);
      break;
  }
  // Includes the CPU time spent preparing the data, and is set for jobs that failed as well.
  report.cpuSeconds = (ProcessUsage() - before).cpuSeconds;
  return report;
}

}  // namespace kepbench
