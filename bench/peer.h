// The far end of every line: a child process forked before this process has
// any thread, so that its CPU time is not the component's, and its work
// (reading, writing, echoing on the pty master) does not compete with the
// code under test for the same process's accounting. Jobs go to it one at a
// time over a socket, each with the master descriptor it works on.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "kep/unique_fd.h"
#include "shared_stamps.h"

namespace kepbench {

// The backend's owning descriptor, shared with the tests.
using kep::os::UniqueFd;

enum class PeerTask : uint32_t {
  Drain,   // read `bytes` bytes of the pattern and check them
  Flood,   // write `bytes` bytes of the pattern as fast as the line takes them
  Lines,   // write `count` lines of `size` bytes (MakeLines) as fast as possible
  Echo,    // `count` times: stamp, write `size` bytes, read them back
  Bursts,  // `count` times: stamp, write `size` bytes, wait for one byte back
};

struct PeerJob {
  PeerTask task = PeerTask::Drain;
  uint64_t bytes = 0;
  uint32_t count = 0;
  uint32_t size = 0;
  uint32_t timeoutMs = 0;  // the whole job's deadline
};

inline PeerJob DrainJob(uint64_t bytes) { return {PeerTask::Drain, bytes, 0, 0, 0}; }
inline PeerJob FloodJob(uint64_t bytes) { return {PeerTask::Flood, bytes, 0, 0, 0}; }
inline PeerJob LinesJob(uint32_t count, uint32_t size) { return {PeerTask::Lines, 0, count, size, 0}; }
inline PeerJob EchoJob(uint32_t count, uint32_t size) { return {PeerTask::Echo, 0, count, size, 0}; }
inline PeerJob BurstsJob(uint32_t count, uint32_t size) { return {PeerTask::Bursts, 0, count, size, 0}; }

struct PeerReport {
  bool ok = false;
  uint64_t bytes = 0;    // moved by the peer
  int64_t firstNs = 0;   // MonotonicNs of the first read or write
  int64_t lastNs = 0;    // MonotonicNs after the last read or write
  double cpuSeconds = 0; // the peer process's CPU time for the job
  std::string error;     // empty when ok
};

class PeerProcess {
 public:
  // Forks the peer. Call it before this process starts any thread: the child
  // runs on after the fork, which is only sound in a single-threaded parent.
  // stampCapacity: the largest `count` of an Echo or Bursts job. farCpu: the
  // CPU the child runs on, -1 for any.
  PeerProcess(size_t stampCapacity, int farCpu);
  // Ends the child (closing its channel) and waits for it.
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // Starts a job on a copy of `fd`; the peer closes the copy when done. The
  // report of an earlier job that nobody awaited (its run failed) is waited
  // for and dropped first: by then that run's line is gone, which ends the
  // job at once.
  void Submit(const PeerJob& job, int fd);
  // Blocks until the submitted job has ended.
  PeerReport Await();

  SharedStamps& Stamps() { return stamps_; }

 private:
  SharedStamps stamps_;
  UniqueFd channel_;
  pid_t child_ = -1;
  int unawaited_ = 0;
};

}  // namespace kepbench
