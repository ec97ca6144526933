/*
 * Runs the far end in a forked child and carries jobs and reports over a socket pair. Submit sends
 * a job with its descriptor; in the child, ServeJobs receives it, runs it and sends back one
 * record, which Await turns into a PeerReport. Closing the parent's end of the channel is the
 * signal to stop, so each process must hold only its own end.
 */
#include "peer.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "bench_error.h"
#include "cpu_pinning.h"
#include "peer_jobs.h"

namespace kepbench {

namespace {

// What crosses the channel: plain fixed-size records, one per datagram.
struct ReportRecord {
  // Flat fields instead of PeerReport, whose std::string points into its own process's memory.
  uint32_t ok;
  uint64_t bytes;
  int64_t firstNs;
  int64_t lastNs;
  double cpuSeconds;
  char error[232];
};

// SCM_RIGHTS makes the kernel install a duplicate of `fd` in the child; the caller keeps its own.
void SendJob(int channel, const PeerJob& job, int fd) {
  iovec data{const_cast<PeerJob*>(&job), sizeof job};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  // With MSG_NOSIGNAL, a dead peer becomes an exception here instead of a SIGPIPE that ends the
  // process.
  if (sendmsg(channel, &message, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof job))
    ThrowErrno("sending a job to the peer");
}

// False at the end of the channel (the parent is done).
bool ReceiveJob(int channel, PeerJob& job, UniqueFd& fd) {
  iovec data{&job, sizeof job};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t got;
  do {
    got = recvmsg(channel, &message, MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof job)) return false;
  const cmsghdr* header = CMSG_FIRSTHDR(&message);
  if (!header || header->cmsg_type != SCM_RIGHTS) return false;
  int received = -1;
  // Copied bytewise, as CMSG_DATA need not be aligned for an int.
  std::memcpy(&received, CMSG_DATA(header), sizeof received);
  fd = UniqueFd(received);
  return true;
}

[[noreturn]] void ServeJobs(int channel, SharedStamps& stamps) {
  prctl(PR_SET_NAME, "kepbench-peer");
  // The peer must not outlive a parent that died without closing the channel.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  PeerJob job;
  UniqueFd fd;
  while (ReceiveJob(channel, job, fd)) {
    const PeerReport report = RunPeerJob(job, fd.Get(), stamps);
    // Closed before the report goes out, so that the peer no longer holds the line once Await
    // returns.
    fd.Reset();
    ReportRecord record{};
    record.ok = report.ok ? 1 : 0;
    record.bytes = report.bytes;
    record.firstNs = report.firstNs;
    record.lastNs = report.lastNs;
    record.cpuSeconds = report.cpuSeconds;
    std::strncpy(record.error, report.error.c_str(), sizeof record.error - 1);
    if (send(channel, &record, sizeof record, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof record))
      break;
  }
  // _exit skips the exit handlers and the output buffers inherited from the parent.
  _exit(0);
}

}  // namespace

PeerProcess::PeerProcess(size_t stampCapacity, int farCpu) : stamps_(stampCapacity) {
  int ends[2];
  // SOCK_SEQPACKET keeps each record whole and still reports the other end's closing.
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) ThrowErrno("socketpair");
  UniqueFd parentEnd(ends[0]);
  UniqueFd childEnd(ends[1]);
  child_ = fork();
  if (child_ < 0) ThrowErrno("fork");
  if (child_ == 0) {
    // A copy of the parent's end kept here would hold the channel open, and ReceiveJob would never
    // see its end.
    parentEnd.Reset();
    if (farCpu >= 0) {
      try {
        PinCallingThread({farCpu});
      } catch (const BenchError& error) {
        // The parent hears of it as of a peer that ended.
        std::fprintf(stderr, "kepbench: far end: %s\n", error.what());
        _exit(1);
      }
    }
    ServeJobs(childEnd.Get(), stamps_);
  }
  channel_ = std::move(parentEnd);
}

PeerProcess::~PeerProcess() {
  // Must come before waitpid, which would otherwise wait for a child that is itself waiting for a
  // job.
  channel_.Reset();
  int status = 0;
  while (waitpid(child_, &status, 0) < 0 && errno == EINTR) {
  }
}

void PeerProcess::Submit(const PeerJob& job, int fd) {
  while (unawaited_ > 0) Await();
  SendJob(channel_.Get(), job, fd);
  // Counted only once the job is sent, so that Await never waits for one that failed to go out.
  ++unawaited_;
}

PeerReport PeerProcess::Await() {
  // Counted off before the wait, so that a failed wait is not repeated by the next Submit.
  --unawaited_;
  ReportRecord record{};
  ssize_t got;
  do {
    got = recv(channel_.Get(), &record, sizeof record, 0);
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof record)) {
    if (got < 0) ThrowErrno("waiting for the peer");
    throw BenchError("the peer process ended unexpectedly");
  }
  record.error[sizeof record.error - 1] = '\0';
  return PeerReport{record.ok != 0, record.bytes, record.firstNs, record.lastNs, record.cpuSeconds,
                    record.error};
}

}  // namespace kepbench
