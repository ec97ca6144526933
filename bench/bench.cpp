/*
 * Gives each run its own port number, carries jobs to the peer and their reports back, and turns
 * an exception from one part into a report entry.
 */
#include "bench.h"

#include <exception>

#include "bench_error.h"

namespace kepbench {

int32_t NextPortNumber() {
  static int32_t next = 9000;
  // Incremented before it is returned, so the first run gets 9001.
  return ++next;
}

void StartPeer(Bench& bench, PeerJob job, int fd) {
  job.timeoutMs = static_cast<uint32_t>(std::chrono::milliseconds(kRunLimit).count());
  bench.peer.Submit(job, fd);
}

PeerReport FinishPeer(Bench& bench) {
  PeerReport report = bench.peer.Await();
  if (!report.ok) throw BenchError("far side: " + report.error);
  return report;
}

void Attempt(Bench& bench, const std::string& what, const std::function<void()>& part) {
  try {
    part();
  } catch (const std::exception& error) {
    bench.report.AddFailure(what, error.what());
  }
}

}  // namespace kepbench
