// The Linux emulation's own kernel objects: errno translation, and waits
// that include a descriptor or pump poll sources.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "kep/os.h"
#include "kernel.h"
#include "os_handles.h"
#include "kep/unique_fd.h"

namespace {

using namespace kep::os;
using namespace std::chrono_literals;

using kep::test::Handle;
using kep::test::MakeEvent;
using kep::test::Signalled;

// Exercises the emulation through its detail entry points, with pipes in the place of devices. A
// byte written to a Pipe makes its read end ready, and it stays ready until drained. Some tests
// hand that end straight to WaitForObjectsOrFd; others wrap it in a PipeSource attached to an
// event, so that the thread waiting for the event pumps the source and the pump sets the event.
// The source holds a reference to the pipe and a bare handle, so both must outlive it, and the
// tests detach it by pointer once the wait is over.
class Pipe {
 public:
  Pipe() {
    // pipe2 leaves the array alone when it fails, so the members then get -1 and not an
    // indeterminate number.
    int fds[2] = {-1, -1};
    EXPECT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    readEnd_.Reset(fds[0]);
    writeEnd_.Reset(fds[1]);
  }
  int ReadEnd() const { return readEnd_.Get(); }
  void Write() const { EXPECT_EQ(write(writeEnd_.Get(), "x", 1), 1); }
  // Ends when the empty pipe answers -1, which needs O_NONBLOCK: the write end is still open, so a
  // blocking read would hang here.
  void Drain() const {
    char c;
    while (read(readEnd_.Get(), &c, 1) == 1) {
    }
  }

 private:
  UniqueFd readEnd_;
  UniqueFd writeEnd_;
};

// ---- last error ----------------------------------------------------------------

TEST(LastError, ErrnoTable) {
  // EPERM and EACCES share one code, while ERROR_ACCESS_DENIED is kept for EBUSY and EROFS, so a
  // missing permission can be told from a busy device.
  const struct {
    int err;
    DWORD code;
  } rows[] = {
      {0, ERROR_SUCCESS},
      {EPERM, ERROR_PRIVILEGE_NOT_HELD},
      {ENOENT, ERROR_FILE_NOT_FOUND},
      {EINTR, ERROR_OPERATION_ABORTED},
      {EIO, ERROR_GEN_FAILURE},
      {ENXIO, ERROR_FILE_NOT_FOUND},
      {EBADF, ERROR_INVALID_HANDLE},
      {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
      {EACCES, ERROR_PRIVILEGE_NOT_HELD},
      {EBUSY, ERROR_ACCESS_DENIED},
      {ENODEV, ERROR_FILE_NOT_FOUND},
      {ENOTDIR, ERROR_PATH_NOT_FOUND},
      {EINVAL, ERROR_INVALID_PARAMETER},
      {ENFILE, ERROR_TOO_MANY_OPEN_FILES},
      {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
      {ENOTTY, ERROR_INVALID_FUNCTION},
      {EROFS, ERROR_ACCESS_DENIED},
      {EPIPE, ERROR_BROKEN_PIPE},
      {ENAMETOOLONG, ERROR_PATH_NOT_FOUND},
      {ELOOP, ERROR_PATH_NOT_FOUND},
      {ENOSYS, ERROR_INVALID_FUNCTION},
      {EOPNOTSUPP, ERROR_NOT_SUPPORTED},
      {ECANCELED, ERROR_OPERATION_ABORTED},
      {EDOM, ERROR_GEN_FAILURE},  // anything else
  };
  for (const auto& row : rows) EXPECT_EQ(detail::ErrorFromErrno(row.err), row.code) << "errno " << row.err;
}

TEST(LastError, FailErrnoTakesErrnoAsItIs) {
  errno = EBUSY;
  EXPECT_EQ(detail::FailErrno(), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  // The table maps 0 to success, but a call that reports failure must not leave ERROR_SUCCESS
  // behind, so FailErrno turns 0 into ERROR_GEN_FAILURE.
  errno = 0;
  EXPECT_EQ(detail::FailErrno(), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_GEN_FAILURE);
  EXPECT_EQ(detail::Fail(ERROR_BAD_COMMAND), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_BAD_COMMAND);
}

// ---- waiting for events and a descriptor ------------------------------------------

TEST(WaitForObjectsOrFd, ReadyDescriptorCountsAfterTheEvents) {
  // Auto-reset, so that the Signalled check below can tell whether the wait that returned the
  // event consumed it.
  const Handle event = MakeEvent(false, false);
  Pipe pipe;
  const HANDLE handles[] = {event.Get()};
  EXPECT_EQ(detail::WaitForObjectsOrFd(1, handles, 0, pipe.ReadEnd()), WAIT_TIMEOUT);
  pipe.Write();
  EXPECT_EQ(detail::WaitForObjectsOrFd(1, handles, INFINITE, pipe.ReadEnd()), WAIT_OBJECT_0 + 1);
  // Nothing drained the pipe, so event and descriptor are now both ready, and the lower index, the
  // event's, must win.
  SetEvent(event.Get());
  EXPECT_EQ(detail::WaitForObjectsOrFd(1, handles, INFINITE, pipe.ReadEnd()), WAIT_OBJECT_0);
  EXPECT_FALSE(Signalled(event.Get()));
  // The descriptor's index is the number of events: 1 above, 0 here.
  EXPECT_EQ(detail::WaitForObjectsOrFd(0, nullptr, 0, pipe.ReadEnd()), WAIT_OBJECT_0);
}

TEST(WaitForObjectsOrFd, DescriptorWakesAWaitFromAnotherThread) {
  const Handle event = MakeEvent(true, false);
  Pipe pipe;
  // The write may land before the wait starts or during it; both must give the same result.
  std::thread writer([&] { pipe.Write(); });
  const HANDLE handles[] = {event.Get()};
  EXPECT_EQ(detail::WaitForObjectsOrFd(1, handles, INFINITE, pipe.ReadEnd()), WAIT_OBJECT_0 + 1);
  writer.join();
}

TEST(WaitForObjectsOrFd, BadArgumentsFail) {
  const Handle event = MakeEvent(true, false);
  const HANDLE handles[] = {event.Get()};
  // A number that was just valid and now names nothing. No descriptor may be opened between the
  // close and the wait, or the number could be taken again.
  int closedFd = dup(STDIN_FILENO);
  ASSERT_GE(closedFd, 0);
  close(closedFd);
  EXPECT_EQ(detail::WaitForObjectsOrFd(1, handles, 0, closedFd), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // With no events and a negative descriptor there is nothing to wait for, which is a bad
  // parameter and not a bad handle.
  EXPECT_EQ(detail::WaitForObjectsOrFd(0, nullptr, 0, -1), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// A device's pending wait, seen from the waiter: it watches a pipe, and its
// Pump sets the event once the pipe has data or `slicesUntilSet` slices ran out.
class PipeSource final : public detail::PollSource {
 public:
  // With slicesUntilSet 0 the first decrement gives -1, so the countdown does not set the event
  // and only data does.
  PipeSource(const Pipe& pipe, HANDLE event, int slice, int slicesUntilSet)
      : pipe_(pipe), event_(event), slice_(slice), slicesLeft_(slicesUntilSet) {}
  int Prepare(pollfd& pfd) override {
    pfd = {pipe_.ReadEnd(), POLLIN, 0};
    return slice_;
  }
  // Draining comes before the set; a byte left in the pipe would keep it readable and have the
  // source pumped again by a later wait.
  void Pump(short revents) override {
    ++pumps;
    if (revents & POLLIN) {
      pipe_.Drain();
      SetEvent(event_);
    } else if (--slicesLeft_ == 0) {
      SetEvent(event_);
    }
  }
  std::atomic<int> pumps{0};

 private:
  const Pipe& pipe_;
  const HANDLE event_;
  const int slice_;
  int slicesLeft_;
};

// The callers use the result unchecked, so the handle must be that of a live event.
std::shared_ptr<detail::Event> EventObject(HANDLE h) { return detail::Lookup<detail::Event>(h); }

TEST(PollSources, ReadySourceIsPumpedByTheWaiter) {
  const Handle event = MakeEvent(true, false);
  Pipe pipe;
  const auto source = std::make_shared<PipeSource>(pipe, event.Get(), -1, 0);
  EventObject(event.Get())->AttachSource(source);
  std::thread device([&] { pipe.Write(); });
  EXPECT_EQ(WaitForSingleObject(event.Get(), INFINITE), WAIT_OBJECT_0);
  device.join();
  // One byte, one pump: the same call that drains the pipe sets the event and so ends the wait.
  EXPECT_EQ(source->pumps, 1);
  EventObject(event.Get())->DetachSource(source.get());
}

TEST(PollSources, SourceIsPumpedWhenItsSliceRunsOut) {
  const Handle event = MakeEvent(true, false);
  Pipe pipe;
  // No data ever comes. The count goes 3, 2, 1, 0 over three expired slices, and the third pump
  // sets the event.
  const auto source = std::make_shared<PipeSource>(pipe, event.Get(), 2, 3);
  EventObject(event.Get())->AttachSource(source);
  EXPECT_EQ(WaitForSingleObject(event.Get(), INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(source->pumps, 3);
  EventObject(event.Get())->DetachSource(source.get());
  ASSERT_TRUE(ResetEvent(event.Get()));
  // A wait of 10 has room for several slices of 2, so an unchanged pump count shows that the
  // source is really detached.
  EXPECT_EQ(WaitForSingleObject(event.Get(), 10), WAIT_TIMEOUT);
  EXPECT_EQ(source->pumps, 3);
}

}  // namespace
