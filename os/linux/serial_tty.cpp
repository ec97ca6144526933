// Serial devices on Linux ttys: real serial ports and pseudo-terminals.
//
// The tty is non-blocking. Requests that cannot finish at once (device-event
// waits, reads of more than is queued, writes that do not fit) stay pending
// in the device, which attaches itself as PollSource to their events; the
// thread that waits for such an event then polls the device and runs Pump,
// which carries the requests on. A thread that blocks on the device itself
// (GetOverlappedResult with bWait, a handle opened without
// FILE_FLAG_OVERLAPPED) polls it the same way.
//
// What is polled is an epoll set, not the tty: it holds the tty edge-triggered
// for input, so that bytes left unread do not wake anyone again, a duplicate
// descriptor of it for output while writes are pending (on the same
// descriptor, a change of the output interest would report old input as
// new), and an eventfd raised by the modem-line watcher.
//
// Input goes from the kernel into the device's own input queue (see
// tty_input_queue.h), sized by SetupComm, and reads take it from there: an
// input edge makes a pass read what the kernel has into the queue's room,
// and every byte that lands there is an arrival (EV_RXCHAR). The kernel
// wakes readers for other reasons too (a termios change, for one); such a
// pass reads nothing and reports nothing. A queue that ran full leaves bytes
// in the kernel that no edge will announce again, so whatever makes room
// reads on.
//
// Each pass samples the modem lines and the driver's error counters
// (TIOCGICOUNT) and turns their diff into events and line errors. Changes of
// the lines wake the pass through a watcher thread that sleeps in TIOCMIWAIT;
// on a driver that has lines but cannot wait for them (or without the
// watcher's signal, see tty_wait_thread.h) the lines are sampled every 50 ms
// while a wait for them is armed. A line error that comes with no byte and no
// line change (rare) is seen at the next pass. Output is followed in slices:
// every 10 ms while writes are pending, since a pseudo-terminal does not
// always wake a writer that waits for room; after that, in slices worked out
// from the baud rate, until the output queue has drained, which is EV_TXEMPTY.
// A thread that polls the device chose its slice when it went to sleep; a
// call on another thread that leaves the device needing more (a write that
// fits the queue and drains in silence, one that waits for room) wakes it
// through the wake descriptor, so that it chooses again.
// A pseudo-terminal has neither lines nor counters: on it only EV_RXCHAR and
// EV_TXEMPTY can come, and a mask of nothing else is refused.
//
// A hang-up (the master of a pseudo-terminal closed, a USB adapter pulled
// out) shows as EPOLLHUP. The device is then lost: pending requests end with
// ERROR_BAD_COMMAND, later ones fail with it at once, and the device offers
// nothing more to poll.
//
// Flow control that the kernel does not have is done here: output waits
// while DSR is off with fOutxDsrFlow (the kernel's output is stopped with
// tcflow, new writes stay pending); with DTR_CONTROL_HANDSHAKE DTR drops when
// the input queue has fewer than XoffLim bytes free and rises again when no
// more than XonLim are queued, and with fInX an XOFF and an XON are sent at
// the same points, output waiting in between unless fTXContinueOnXoff;
// RTS_CONTROL_TOGGLE is the driver's RS-485 mode (TIOCSRS485) where it has
// one, else RTS is raised before each write and dropped once the
// transmitter is empty (TIOCSERGETLSR). A tty without modem lines cannot do
// any of these: a DCB that asks for one is refused with ERROR_NOT_SUPPORTED.
//
// Opening raises DTR and RTS (the kernel does so for the first opener); a DCB
// with DTR or RTS disabled drops them again in SetCommState, so the lines
// pulse for the time between the two calls.
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "comm_engine.h"
#include "input_flow.h"
#include "kept_sources.h"
#include "kernel.h"
#include "termios_translate.h"
#include "tty_claim.h"
#include "tty_input_queue.h"
#include "kep/unique_fd.h"
#include "tty_line_events.h"
#include "tty_termios.h"
#include "tty_wait_thread.h"

namespace kep::os::detail {

namespace {

constexpr DWORD kModemEvents = EV_CTS | EV_DSR | EV_RING | EV_RLSD;
const int kDtrLine = TIOCM_DTR;
// What every request of a lost device fails with.
constexpr DWORD kLostError = ERROR_BAD_COMMAND;

// A pseudo-terminal does not always wake a writer that waits for room, so
// while writes are pending the waiter comes back at least this often.
constexpr int kWriteSliceMs = 10;
// How often the modem lines are sampled while they are waited for, on a
// driver that has lines but cannot wait for their changes (no TIOCMIWAIT).
constexpr int kLineSampleSliceMs = 50;
// Longest slice while the output queue drains (then sampled again).
constexpr int kMaxDrainSliceMs = 1000;
// SetupComm's input queue size is taken as a wish, as drivers do: a smaller
// queue would leave bytes in the kernel and cost a look per 4 KiB, one of
// many MiB per port would only be memory.
constexpr size_t kMinInputQueue = TtyInputQueue::kLeastCapacity;
constexpr size_t kMaxInputQueue = size_t{1} << 20;
// What a pseudo-terminal's line discipline hands out per read.
constexpr size_t kStreamingInput = 4095;

enum EpollKey : uint64_t { kInputKey = 1, kOutputKey = 2, kWakeKey = 3 };

int ShorterSlice(int a, int b) {
  if (a < 0) return b;
  if (b < 0) return a;
  return std::min(a, b);
}

class TtyDevice final : public SerialDevice,
                        public PollSource,
                        public CaredSource,
                        private CommEngine::Completions,
                        public std::enable_shared_from_this<TtyDevice> {
 public:
  TtyDevice(DeviceClaim claim, UniqueFd fd, bool overlapped)
      : claim_(std::move(claim)), fd_(std::move(fd)), overlapped_(overlapped) {}
  ~TtyDevice() override;
  TtyDevice(const TtyDevice&) = delete;
  TtyDevice& operator=(const TtyDevice&) = delete;

  // Raw mode, the driver's abilities, the epoll set and the line watcher.
  // FALSE with the last error set.
  BOOL Setup();

  void OnClose() override;
  BOOL GetCommState(DCB* dcb) override;
  BOOL SetCommState(const DCB* dcb) override;
  BOOL SetupComm(DWORD inQueue, DWORD outQueue) override;
  BOOL SetCommMask(DWORD mask) override;
  BOOL GetCommMask(DWORD* mask) override;
  BOOL WaitCommEvent(DWORD* mask, OVERLAPPED* ov) override;
  BOOL GetCommModemStatus(DWORD* status) override;
  BOOL ClearCommError(DWORD* errors, COMSTAT* stat) override;
  BOOL ReadFile(void* buffer, DWORD toRead, DWORD* read, OVERLAPPED* ov) override;
  BOOL WriteFile(const void* buffer, DWORD toWrite, DWORD* written, OVERLAPPED* ov) override;
  BOOL GetOverlappedResult(OVERLAPPED* ov, DWORD* transferred, BOOL wait) override;
  BOOL CancelIo() override;
  BOOL CancelIoEx(OVERLAPPED* ov) override;
  BOOL PurgeComm(DWORD flags) override;
  BOOL EscapeCommFunction(DWORD func) override;

  int Prepare(pollfd& pfd) override;
  void Pump(short revents) override;
  bool BeginCare() override;
  void EndCare() override;
  void PrepareCare(pollfd& pfd) override;
  void PumpCare() override;

 private:
  // mutex_, held. Every release wakes the device's pollers when the device
  // now needs more attention than their polls were prepared for (Reprepare).
  class StateLock {
   public:
    explicit StateLock(TtyDevice& device) : device_(device), lock_(device.mutex_) {}
    ~StateLock() {
      if (lock_.owns_lock()) device_.Reprepare();
    }
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;
    void lock() { lock_.lock(); }
    void unlock() {
      device_.Reprepare();
      lock_.unlock();
    }

   private:
    TtyDevice& device_;
    std::unique_lock<std::mutex> lock_;
  };

  // What a poller must come back for besides the epoll set (PrepareLocked).
  enum Attention : unsigned { kWritesPending = 1, kOutputDraining = 2, kLinesSampled = 4 };
  unsigned AttentionNeeded() const;
  // A thread that prepared its poll before a change made elsewhere (a write
  // that fits the output queue whole leaves it draining, and a draining
  // queue raises nothing when it runs empty; a write that waits for room
  // may never see an EPOLLOUT edge on a pseudo-terminal) would otherwise
  // sleep through the change. The wake descriptor makes every poller's next
  // look come at once, and its next Prepare fits the device again. Less
  // attention needs no wake: a poller that comes back early prepares anew.
  void Reprepare();

  using PendingRead = CommEngine::PendingRead;
  using PendingWrite = CommEngine::PendingWrite;

  // FALSE with ERROR_INVALID_HANDLE once the handle is closed (a call that
  // was under way when CloseHandle ran).
  bool Closed() const;
  // A pending request: its context is the record's event (null without
  // one), to which the device attaches itself as poll source.
  CommEngine::Request MakeRequest(OVERLAPPED* rec);
  // After a request went pending: ERROR_IO_PENDING, or on a blocking handle
  // the request's own result once it is done.
  BOOL AwaitRequest(StateLock& lock, OVERLAPPED* rec, DWORD* count);
  // Blocks, servicing the device, until rec is no longer pending.
  BOOL AwaitCompletion(StateLock& lock, const OVERLAPPED* rec);

  // The engine's completions: the record's event is left alone once no
  // pending request uses it, and blocked threads look again.
  void Completing(const CommEngine::Request& request) override;
  void Completed() override;
  // Output interest follows the pending writes.
  void AfterAbort() { SetOutputInterest(!engine_.Writes().empty()); }
  void Lose();

  // One pass of the state machine: what the epoll set and the lines report,
  // then everything that can go on.
  void Service();
  void Observe();
  // Arrived bytes to the pending reads, the rest into the input queue.
  void TakeArrivals();
  void FillInputQueue();
  // Tells the threads that have the device in their care that the kernel
  // holds input (an edge of their own); false when there are none.
  bool ReraiseInputForCare();
  void UpdateLines();
  LineSnapshot SampleLines() const;
  void Advance();
  void ContinueReads();
  void ContinueWrites();
  void CheckOutputDrained();

  // Fills the request from the input queue, then with read() until it is
  // full or nothing is left: 0, or the errno of a failed read.
  int ReadInto(PendingRead& read);
  int WriteFrom(PendingWrite& write);
  void SetOutputInterest(bool on);

  int PrepareLocked(pollfd& pfd) const;
  int DrainSliceMs() const;
  bool SamplesLinesItself() const;
  DWORD ReportableEvents() const;
  DWORD OutputQueued() const;
  BOOL ApplyControlLines(const DCB& dcb);
  BOOL ChangeLines(unsigned long request, int lines);
  // A DCB's flow control that this tty cannot follow: ERROR_NOT_SUPPORTED.
  BOOL CheckFlowControl(const DCB& dcb) const;
  BOOL ApplyRtsToggle(bool on);
  // Output held here, beyond the kernel's flow control.
  bool DsrHolds() const;
  bool XoffSentHolds() const;
  bool OutputHeldHere() const { return DsrHolds() || XoffSentHolds(); }
  // The kernel's output stopped (tcflow) while SETXOFF or a hold here is on.
  BOOL ApplyOutputStop();
  // The far end held back or let go as the input queue fills and empties.
  void UpdateInputFlow();
  // Output has drained: RTS toggled off, the queue idle.
  void EndOutput();
  void ReleaseDevice();

  mutable std::mutex mutex_;
  std::optional<DeviceClaim> claim_;
  UniqueFd fd_;
  UniqueFd outFd_;  // duplicate of fd_, registered for output
  UniqueFd epoll_;
  UniqueFd wakeFd_;  // raised by watcher_
  const bool overlapped_;
  bool closed_ = false;
  bool lost_ = false;

  DCB dcb_{};
  TtySettings applied_;  // the tty's settings as the last SetCommState left them
  bool linesApplied_ = false;
  bool outputHeld_ = false;  // SETXOFF
  bool pseudoTerminal_ = false;
  bool outputStopped_ = false;  // tcflow(TCOOFF) in force
  bool rs485Toggle_ = false;    // the driver's RS-485 mode toggles RTS
  bool toggleByHand_ = false;   // RTS raised here around the output
  bool rtsForOutput_ = false;   // and raised now
  bool dtrHeld_ = false;        // DTR dropped by the DTR handshake
  bool xoffSent_ = false;       // XOFF sent by fInX, XON still owed
  bool hasModemLines_ = false;
  bool hasCounters_ = false;

  CommEngine engine_{*this};
  LineSnapshot lines_;
  TtyInputQueue input_;
  // The input queue ran full: the kernel may hold more, and no edge tells.
  bool inputBehind_ = false;
  // Threads that poll the device in their care now (kept_sources.h), and
  // what they poll: the tty alone, edge-triggered, made at the first care.
  // Both also read without mutex_, so that a hand-over of a few bytes does
  // not meet the owner's calls on the lock.
  std::atomic<unsigned> inCare_{0};
  UniqueFd careEpoll_;
  std::atomic<size_t> inputSinceCare_{0};  // bytes into the input queue since the last BeginCare
  bool outputActive_ = false;  // written since the output queue last ran empty
  bool outputInterest_ = false;

  // Threads blocked in AwaitCompletion, woken at every completion.
  std::vector<Event*> blocked_;
  unsigned attention_ = 0;  // what the polls prepared so far were told to watch

  // Last, so that it is stopped before the descriptors it uses are closed.
  std::unique_ptr<InterruptibleWaitThread> watcher_;
};

TtyDevice::~TtyDevice() {
  watcher_.reset();
  ReleaseDevice();
}

BOOL TtyDevice::Setup() {
  TtySettings settings;
  if (!LoadTermios(fd_.Get(), settings)) return FailErrno();
  MakeRaw(settings.attrs);
  if (!StoreTermios(fd_.Get(), settings) || !LoadTermios(fd_.Get(), applied_)) return FailErrno();
  dcb_ = DcbFromTermios(applied_, DefaultDcb());
  pseudoTerminal_ = IsPseudoTerminal(fd_.Get());

  int modemLines = 0;
  hasModemLines_ = ioctl(fd_.Get(), TIOCMGET, &modemLines) == 0;
  serial_icounter_struct counters{};
  hasCounters_ = ioctl(fd_.Get(), TIOCGICOUNT, &counters) == 0;
  lines_ = SampleLines();

  epoll_ = UniqueFd(epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_.Valid()) return FailErrno();
  outFd_ = UniqueFd(fcntl(fd_.Get(), F_DUPFD_CLOEXEC, 0));
  if (!outFd_.Valid()) return FailErrno();
  wakeFd_ = UniqueFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wakeFd_.Valid()) return FailErrno();
  // Bytes queued before the open raise an edge at once: they count as
  // arrived at the first look.
  epoll_event input{EPOLLIN | EPOLLET, {.u64 = kInputKey}};
  epoll_event wake{EPOLLIN, {.u64 = kWakeKey}};
  if (epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, fd_.Get(), &input) != 0 ||
      epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, wakeFd_.Get(), &wake) != 0) {
    return FailErrno();
  }
  if (hasModemLines_) {
    const int fd = fd_.Get();
    // Null when no thread can be had: the lines are then sampled in slices.
    watcher_ = InterruptibleWaitThread::Start(
        [fd] { return ioctl(fd, TIOCMIWAIT, TIOCM_CTS | TIOCM_DSR | TIOCM_RNG | TIOCM_CD) == 0 ? 0 : errno; },
        wakeFd_.Get());
  }
  return TRUE;
}

void TtyDevice::ReleaseDevice() {
  if (fd_.Valid()) {
    // The exclusive flag would outlive this descriptor while others keep the
    // tty open; the result does not matter once the descriptor is gone.
    (void)ioctl(fd_.Get(), TIOCNXCL);
    // Nor should the RS-485 mode, stopped output or a far end held by XOFF
    // outlive the handle; these results do not matter either.
    if (rs485Toggle_) (void)ApplyRtsToggle(false);
    if (outputStopped_) (void)tcflow(fd_.Get(), TCOON);
    if (xoffSent_) (void)tcflow(fd_.Get(), TCION);
  }
  careEpoll_.Reset();
  epoll_.Reset();
  wakeFd_.Reset();
  outFd_.Reset();
  fd_.Reset();  // releases the flock with the last descriptor
  claim_.reset();
}

void TtyDevice::OnClose() {
  StateLock lock(*this);
  if (closed_) return;
  closed_ = true;
  engine_.Abort(CommEngine::kAll, ERROR_OPERATION_ABORTED);
  AfterAbort();
  auto watcher = std::move(watcher_);
  lock.unlock();
  watcher.reset();
  lock.lock();
  ReleaseDevice();
}

bool TtyDevice::Closed() const {
  if (!closed_) return false;
  Fail(ERROR_INVALID_HANDLE);
  return true;
}

// ---- requests ----------------------------------------------------------------

CommEngine::Request TtyDevice::MakeRequest(OVERLAPPED* rec) {
  std::shared_ptr<Event> event;
  if (rec->hEvent != nullptr) {
    event = std::dynamic_pointer_cast<Event>(LookupObject(rec->hEvent));
    if (event) event->AttachSource(shared_from_this());
  }
  return {rec, std::this_thread::get_id(), std::move(event)};
}

BOOL TtyDevice::AwaitRequest(StateLock& lock, OVERLAPPED* rec, DWORD* count) {
  if (overlapped_) return Fail(ERROR_IO_PENDING);
  if (!AwaitCompletion(lock, rec)) return FALSE;
  return OverlappedResult(rec, count);
}

BOOL TtyDevice::AwaitCompletion(StateLock& lock, const OVERLAPPED* rec) {
  std::optional<Event> done;
  try {
    done.emplace(true, false);
  } catch (const std::system_error& e) {
    return Fail(ErrorFromErrno(e.code().value()));
  }
  blocked_.push_back(&*done);
  BOOL result = TRUE;
  while (IsOverlappedPending(rec) && !closed_) {
    pollfd fds[2] = {{-1, 0, 0}, {done->Fd(), POLLIN, 0}};
    const int slice = PrepareLocked(fds[0]);
    // A completion needs the lock, so one after the test above finds done
    // reset and this thread counted as its poller, and raises it.
    done->Reset();
    int ready = 0;
    int err = 0;
    {
      const Event::Poller polling(*done);
      lock.unlock();
      ready = poll(fds, 2, slice);
      err = errno;
      lock.lock();
    }
    if (ready < 0 && err != EINTR) {
      errno = err;
      result = FailErrno();
      break;
    }
    Service();
  }
  std::erase(blocked_, &*done);
  return result;
}

void TtyDevice::Completing(const CommEngine::Request& request) {
  // Before the record is complete: its owner may reuse it at once.
  if (request.context && !engine_.Uses(request.context))
    std::static_pointer_cast<Event>(request.context)->DetachSource(this);
}

void TtyDevice::Completed() {
  for (Event* waiter : blocked_) waiter->Set();
}

void TtyDevice::Lose() {
  lost_ = true;
  engine_.Abort(CommEngine::kAll, kLostError);
  AfterAbort();
}

// ---- the state machine ----------------------------------------------------------

void TtyDevice::Service() {
  if (closed_ || lost_) return;
  Observe();
  if (!lost_) Advance();
}

void TtyDevice::Observe() {
  epoll_event events[4];
  // Our own set, polled without blocking: it does not fail, and were it to
  // (n < 0), nothing new is seen and the lines are sampled all the same.
  const int n = epoll_wait(epoll_.Get(), events, 4, 0);
  for (int i = 0; i < n; ++i) {
    if (events[i].events & (EPOLLHUP | EPOLLERR)) {
      Lose();
      return;
    }
    if (events[i].data.u64 == kInputKey) TakeArrivals();
    if (events[i].data.u64 == kWakeKey) {
      eventfd_t count;
      // EAGAIN only when another pass drained it first.
      (void)eventfd_read(wakeFd_.Get(), &count);
    }
    // kOutputKey: room for output, which Advance uses.
  }
  if (inputBehind_ && !lost_) TakeArrivals();
  if (!lost_) UpdateLines();
}

void TtyDevice::TakeArrivals() {
  // Pending reads have emptied the queue: what came is theirs first.
  ContinueReads();
  if (!lost_ && engine_.Reads().empty()) FillInputQueue();
}

void TtyDevice::FillInputQueue() {
  // Until the kernel has nothing more at once: the terminal layer hands out
  // what its own small buffer holds, and refills it from the line while it
  // is read, so one look at an arrival takes what came meanwhile too.
  for (;;) {
    const size_t room = input_.Room();
    if (room == 0) {
      inputBehind_ = true;
      return;
    }
    const ssize_t n = ::read(fd_.Get(), input_.Tail(), room);
    if (n > 0) {
      input_.Added(static_cast<size_t>(n));
      inputSinceCare_.fetch_add(static_cast<size_t>(n), std::memory_order_relaxed);
      engine_.Latch(EV_RXCHAR);
    } else if (n == 0 || errno == EAGAIN) {
      inputBehind_ = false;
      return;
    } else if (errno == EIO) {
      Lose();
      return;
    } else if (errno != EINTR) {
      // Nothing else fails a read of a tty; the bytes stay in the kernel
      // for the reads, which report such an error.
      inputBehind_ = false;
      return;
    }
  }
}

LineSnapshot TtyDevice::SampleLines() const {
  // A failed sample keeps the old values, so it reports no changes.
  LineSnapshot sample = lines_;
  int modemLines = 0;
  if (hasModemLines_ && ioctl(fd_.Get(), TIOCMGET, &modemLines) == 0) {
    sample.modem = ModemStatusFromLines(modemLines);
  }
  serial_icounter_struct c{};
  if (hasCounters_ && ioctl(fd_.Get(), TIOCGICOUNT, &c) == 0) {
    sample.hasCounters = true;
    sample.cts = c.cts;
    sample.dsr = c.dsr;
    sample.rng = c.rng;
    sample.dcd = c.dcd;
    sample.frame = c.frame;
    sample.overrun = c.overrun;
    sample.parity = c.parity;
    sample.brk = c.brk;
    sample.bufOverrun = c.buf_overrun;
  }
  return sample;
}

void TtyDevice::UpdateLines() {
  if (!hasModemLines_ && !hasCounters_) return;
  const LineSnapshot now = SampleLines();
  const LineChanges changes = DiffLineSnapshots(lines_, now);
  lines_ = now;
  engine_.Latch(changes.events);
  engine_.AddErrors(changes.errors);
}

void TtyDevice::Advance() {
  ContinueReads();
  UpdateInputFlow();
  // Were the kernel's output not to stop, the pending writes still wait.
  (void)ApplyOutputStop();
  if (!lost_) ContinueWrites();
  if (!lost_) CheckOutputDrained();
  engine_.CompleteWaitIfDue();
}

int TtyDevice::ReadInto(PendingRead& read) {
  read.done += static_cast<DWORD>(input_.Take(read.buffer + read.done, read.size - read.done));
  while (read.done < read.size) {
    const ssize_t n = ::read(fd_.Get(), read.buffer + read.done, read.size - read.done);
    if (n > 0) {
      read.done += static_cast<DWORD>(n);
    } else if (n == 0 || errno == EAGAIN) {
      inputBehind_ = false;
      return 0;  // nothing queued (VMIN 0 reads 0 then)
    } else if (errno != EINTR) {
      return errno;
    }
  }
  return 0;
}

void TtyDevice::ContinueReads() {
  auto& reads = engine_.Reads();
  while (!reads.empty()) {
    PendingRead& read = reads.front();
    const DWORD before = read.done;
    const int err = ReadInto(read);
    if (read.done > before) engine_.Latch(EV_RXCHAR);
    if (err == EIO) {
      Lose();
      return;
    }
    if (err == 0 && read.done < read.size) return;
    engine_.CompleteFrontRead(err == 0 ? ERROR_SUCCESS : ErrorFromErrno(err));
  }
}

int TtyDevice::WriteFrom(PendingWrite& write) {
  if (toggleByHand_ && !rtsForOutput_ && write.done < write.size) {
    // A tty with lines takes it; were it not to, the bytes still go out.
    (void)ChangeLines(TIOCMBIS, TIOCM_RTS);
    rtsForOutput_ = true;
  }
  while (write.done < write.size) {
    const ssize_t n = ::write(fd_.Get(), write.data + write.done, write.size - write.done);
    if (n > 0) {
      write.done += static_cast<DWORD>(n);
      outputActive_ = true;
    } else if (n == 0 || errno == EAGAIN) {
      return 0;  // full; EPOLLOUT or the next slice goes on
    } else if (errno != EINTR) {
      return errno;
    }
  }
  return 0;
}

void TtyDevice::ContinueWrites() {
  auto& writes = engine_.Writes();
  while (!writes.empty() && !OutputHeldHere()) {
    PendingWrite& write = writes.front();
    const int err = WriteFrom(write);
    if (err == EIO) {
      Lose();
      return;
    }
    if (err == 0 && write.done < write.size) break;
    engine_.CompleteFrontWrite(err == 0 ? ERROR_SUCCESS : ErrorFromErrno(err));
  }
  SetOutputInterest(!writes.empty() && !OutputHeldHere());
}

void TtyDevice::SetOutputInterest(bool on) {
  if (on == outputInterest_ || !epoll_.Valid()) return;
  epoll_event output{EPOLLOUT | EPOLLET, {.u64 = kOutputKey}};
  // Cannot fail for a descriptor that is (not) registered as tracked here;
  // were it to, the write slices still carry the writes on.
  (void)epoll_ctl(epoll_.Get(), on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, outFd_.Get(), &output);
  outputInterest_ = on;
}

void TtyDevice::CheckOutputDrained() {
  if (!outputActive_ || !engine_.Writes().empty() || OutputQueued() > 0) return;
  if (toggleByHand_) {
    // The last byte may still be leaving the shift register.
    unsigned status = 0;
    if (ioctl(fd_.Get(), TIOCSERGETLSR, &status) == 0 && !(status & TIOCSER_TEMT)) return;
  }
  EndOutput();
  engine_.Latch(EV_TXEMPTY);
}

void TtyDevice::EndOutput() {
  outputActive_ = false;
  if (!rtsForOutput_) return;
  // As when raising it: the line is the driver's, and it takes it.
  (void)ChangeLines(TIOCMBIC, TIOCM_RTS);
  rtsForOutput_ = false;
}

bool TtyDevice::DsrHolds() const {
  return (dcb_.Flags & DCB_fOutxDsrFlow) && hasModemLines_ && !(lines_.modem & MS_DSR_ON);
}

bool TtyDevice::XoffSentHolds() const { return xoffSent_ && !(dcb_.Flags & DCB_fTXContinueOnXoff); }

BOOL TtyDevice::ApplyOutputStop() {
  const bool stop = outputHeld_ || OutputHeldHere();
  if (stop == outputStopped_) return TRUE;
  if (tcflow(fd_.Get(), stop ? TCOOFF : TCOON) != 0) return FailErrno();
  outputStopped_ = stop;
  return TRUE;
}

void TtyDevice::UpdateInputFlow() {
  const bool dtrFlow = DtrControlOf(dcb_) == DTR_CONTROL_HANDSHAKE;
  const bool xoffFlow = (dcb_.Flags & DCB_fInX) != 0;
  const bool hold = HoldsInput(dtrHeld_ || xoffSent_, input_.Size(), input_.Room(), dcb_);
  // Neither fails on a tty with lines; were one to, the far end goes on and
  // what does not fit stays in the kernel, which holds it back in turn.
  if ((hold && dtrFlow) != dtrHeld_) {
    // A DTR control that changed has set the line already (ApplyControlLines).
    if (dtrFlow) (void)ioctl(fd_.Get(), hold ? TIOCMBIC : TIOCMBIS, &kDtrLine);
    dtrHeld_ = hold && dtrFlow;
  }
  if ((hold && xoffFlow) != xoffSent_) {
    xoffSent_ = hold && xoffFlow;
    // The kernel sends XON while output is stopped by tcflow only through a
    // driver's own send_xchar (a pseudo-terminal drops it): output that
    // waited for it goes on first.
    if (!xoffSent_) (void)ApplyOutputStop();
    (void)tcflow(fd_.Get(), xoffSent_ ? TCIOFF : TCION);
  }
}

// ---- polling -------------------------------------------------------------------

int TtyDevice::Prepare(pollfd& pfd) {
  StateLock lock(*this);
  return PrepareLocked(pfd);
}

void TtyDevice::Pump(short) {
  // What happened is read from the epoll set itself.
  StateLock lock(*this);
  Service();
}

bool TtyDevice::BeginCare() {
  // More than the terminal layer holds at once came since the last care:
  // the line runs faster than one look per hand-over takes it.
  if (inputSinceCare_.exchange(0, std::memory_order_relaxed) <= kStreamingInput) return false;
  StateLock lock(*this);
  // A full queue (raw mode announces what it holds) takes nothing before the
  // handler's Receive makes room, which refills it on the handler's thread.
  if (closed_ || lost_ || input_.Room() <= kStreamingInput) return false;
  if (!careEpoll_.Valid()) {
    // Without a set of its own the device is polled only by its waiters,
    // as before.
    UniqueFd epoll(epoll_create1(EPOLL_CLOEXEC));
    epoll_event input{EPOLLIN | EPOLLET, {.u64 = kInputKey}};
    if (!epoll.Valid() || epoll_ctl(epoll.Get(), EPOLL_CTL_ADD, fd_.Get(), &input) != 0) return false;
    careEpoll_ = std::move(epoll);
  }
  ++inCare_;
  return true;
}

// A read that sees the thread still caring leaves it an edge it may not
// poll for any more: the thread's next call reads what the kernel holds.
void TtyDevice::EndCare() { inCare_.fetch_sub(1); }

void TtyDevice::PrepareCare(pollfd& pfd) {
  StateLock lock(*this);
  pfd = {closed_ || lost_ ? -1 : careEpoll_.Get(), POLLIN, 0};
}

void TtyDevice::PumpCare() {
  StateLock lock(*this);
  if (!careEpoll_.Valid()) return;
  epoll_event event;
  // Only clears the set's edge; what came is read from the device's own set.
  (void)epoll_wait(careEpoll_.Get(), &event, 1, 0);
  Service();
}

bool TtyDevice::ReraiseInputForCare() {
  if (inCare_ == 0 || !careEpoll_.Valid()) return false;
  // A modification looks at the tty again and reports the input it holds
  // as a new edge.
  epoll_event input{EPOLLIN | EPOLLET, {.u64 = kInputKey}};
  return epoll_ctl(careEpoll_.Get(), EPOLL_CTL_MOD, fd_.Get(), &input) == 0;
}

int TtyDevice::PrepareLocked(pollfd& pfd) const {
  if (closed_ || lost_) {
    pfd = {-1, 0, 0};
    return -1;
  }
  pfd = {epoll_.Get(), POLLIN, 0};
  const unsigned needs = AttentionNeeded();
  int slice = -1;
  if (needs & kWritesPending) {
    slice = kWriteSliceMs;
  } else if (needs & kOutputDraining) {
    slice = DrainSliceMs();
  }
  if (needs & kLinesSampled) slice = ShorterSlice(slice, kLineSampleSliceMs);
  return slice;
}

unsigned TtyDevice::AttentionNeeded() const {
  if (closed_ || lost_) return 0;
  unsigned needs = 0;
  const bool writing = !engine_.Writes().empty();
  if (writing && !OutputHeldHere()) needs |= kWritesPending;
  if (outputActive_) needs |= kOutputDraining;
  // DSR lets held output go on, and only a look at the lines tells it.
  const bool linesWanted = (engine_.WaitPending() && (engine_.Mask() & kModemEvents)) || (writing && DsrHolds());
  if (linesWanted && SamplesLinesItself()) needs |= kLinesSampled;
  return needs;
}

void TtyDevice::Reprepare() {
  const unsigned needs = AttentionNeeded();
  // Level-triggered in the epoll set until a pass drains it. Cannot
  // overflow: every pass drains it first.
  if (needs & ~attention_) (void)eventfd_write(wakeFd_.Get(), 1);
  attention_ = needs;
}

// About the time the output queue needs to drain at the line's rate.
int TtyDevice::DrainSliceMs() const {
  const uint64_t bitsPerByte =
      1u + dcb_.ByteSize + (dcb_.Parity != NOPARITY ? 1u : 0u) + (dcb_.StopBits == ONESTOPBIT ? 1u : 2u);
  const uint64_t baud = std::max<DWORD>(dcb_.BaudRate, 1);
  const uint64_t ms = (OutputQueued() * bitsPerByte * 1000 + baud - 1) / baud;
  return static_cast<int>(std::clamp<uint64_t>(ms, 1, kMaxDrainSliceMs));
}

bool TtyDevice::SamplesLinesItself() const { return hasModemLines_ && (!watcher_ || watcher_->Error() != 0); }

DWORD TtyDevice::ReportableEvents() const {
  DWORD events = EV_RXCHAR | EV_TXEMPTY;
  if (hasModemLines_) events |= kModemEvents;
  if (hasCounters_) events |= EV_ERR | EV_BREAK;
  return events;
}

DWORD TtyDevice::OutputQueued() const {
  int queued = 0;
  if (ioctl(fd_.Get(), TIOCOUTQ, &queued) != 0) return 0;
  return static_cast<DWORD>(std::max(queued, 0));
}

// ---- line settings -------------------------------------------------------------

BOOL TtyDevice::GetCommState(DCB* dcb) {
  StateLock lock(*this);
  if (Closed()) return FALSE;
  if (dcb == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if (lost_) return Fail(kLostError);
  TtySettings now;
  if (!LoadTermios(fd_.Get(), now)) return FailErrno();
  // Settings that someone else changed are taken in; as long as the tty is
  // as the last SetCommState left it, the DCB reads back as it was written,
  // also where the driver did not take a setting (a pseudo-terminal keeps 8
  // data bits and no parity).
  if (!SameLineSettings(now, applied_)) {
    dcb_ = DcbFromTermios(now, dcb_);
    applied_ = now;
  }
  *dcb = dcb_;
  return TRUE;
}

BOOL TtyDevice::SetCommState(const DCB* dcb) {
  StateLock lock(*this);
  if (Closed()) return FALSE;
  if (dcb == nullptr || CheckDcb(*dcb) != ERROR_SUCCESS) return Fail(ERROR_INVALID_PARAMETER);
  if (lost_) return Fail(kLostError);
  if (!CheckFlowControl(*dcb)) return FALSE;
  // The lines first: a DCB that keeps DTR or RTS off drops them as early as
  // possible after the open raised them.
  if (!ApplyControlLines(*dcb)) return FALSE;
  TtySettings current;
  if (!LoadTermios(fd_.Get(), current)) return FailErrno();
  const TtySettings wanted = TermiosFromDcb(*dcb, current);
  if (!StoreTermios(fd_.Get(), wanted) || !LoadTermios(fd_.Get(), applied_)) return FailErrno();
  if (!DriverKept(wanted, applied_, !pseudoTerminal_)) {
    // What the driver took of the rest is put back: a refused DCB leaves
    // the line as it was, as on Windows.
    if (!StoreTermios(fd_.Get(), current) || !LoadTermios(fd_.Get(), applied_)) return FailErrno();
    return Fail(ERROR_INVALID_PARAMETER);
  }
  if (!ApplyRtsToggle(RtsControlOf(*dcb) == RTS_CONTROL_TOGGLE)) return FALSE;
  dcb_ = *dcb;
  // Changed flow control may let held output go on.
  Advance();
  return TRUE;
}

// The lines follow the DCB where their control changed (and at the first
// SetCommState), like the Windows driver: a new baud rate does not raise a DTR
// that EscapeCommFunction dropped.
BOOL TtyDevice::ApplyControlLines(const DCB& dcb) {
  if (!hasModemLines_) return TRUE;
  ControlLines lines = ControlLinesOf(dcb);
  if (linesApplied_) {
    int changed = 0;
    if (DtrControlOf(dcb) != DtrControlOf(dcb_)) changed |= TIOCM_DTR;
    if (RtsControlOf(dcb) != RtsControlOf(dcb_)) changed |= TIOCM_RTS;
    lines.raise &= changed;
    lines.drop &= changed;
  }
  if (!ChangeLines(TIOCMBIC, lines.drop) || !ChangeLines(TIOCMBIS, lines.raise)) return FALSE;
  linesApplied_ = true;
  return TRUE;
}

BOOL TtyDevice::CheckFlowControl(const DCB& dcb) const {
  const bool toggle = RtsControlOf(dcb) == RTS_CONTROL_TOGGLE;
  const bool needsLines = (dcb.Flags & DCB_fOutxDsrFlow) || DtrControlOf(dcb) == DTR_CONTROL_HANDSHAKE || toggle;
  if (needsLines && !hasModemLines_) return Fail(ERROR_NOT_SUPPORTED);
  // Toggling needs the driver's RS-485 mode or a look at its transmitter.
  serial_rs485 rs485{};
  unsigned status = 0;
  if (toggle && ioctl(fd_.Get(), TIOCGRS485, &rs485) != 0 && ioctl(fd_.Get(), TIOCSERGETLSR, &status) != 0)
    return Fail(ERROR_NOT_SUPPORTED);
  return TRUE;
}

BOOL TtyDevice::ApplyRtsToggle(bool on) {
  if (on == (rs485Toggle_ || toggleByHand_)) return TRUE;
  serial_rs485 rs485{};
  if (!on) {
    // Leaving the mode: the driver's RS-485 mode off (it took it on, it
    // takes it off); RTS then follows the new DCB.
    if (rs485Toggle_) (void)ioctl(fd_.Get(), TIOCSRS485, &rs485);
    rs485Toggle_ = toggleByHand_ = rtsForOutput_ = false;
    return TRUE;
  }
  rs485.flags = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
  if (ioctl(fd_.Get(), TIOCSRS485, &rs485) == 0) {
    rs485Toggle_ = true;
    return TRUE;
  }
  unsigned status = 0;
  if (ioctl(fd_.Get(), TIOCSERGETLSR, &status) != 0) return Fail(ERROR_NOT_SUPPORTED);
  toggleByHand_ = true;
  rtsForOutput_ = false;
  return TRUE;
}

BOOL TtyDevice::ChangeLines(unsigned long request, int lines) {
  if (lines == 0) return TRUE;
  return ioctl(fd_.Get(), request, &lines) == 0 ? TRUE : FailErrno();
}

BOOL TtyDevice::SetupComm(DWORD inQueue, DWORD) {
  StateLock lock(*this);
  if (Closed()) return FALSE;
  // The output queue is the kernel's, of a fixed size: a write that does
  // not fit waits, so no size loses the application's data.
  input_.SetCapacity(std::clamp<size_t>(inQueue, kMinInputQueue, kMaxInputQueue));
  return TRUE;
}

// ---- events -------------------------------------------------------------------

BOOL TtyDevice::SetCommMask(DWORD mask) {
  StateLock lock(*this);
  if (Closed()) return FALSE;
  // Readiness not looked at yet is judged by the new mask: bytes queued
  // before the first mask was set are its arrivals.
  return engine_.SetMask(mask, ReportableEvents());
}

BOOL TtyDevice::GetCommMask(DWORD* mask) {
  StateLock lock(*this);
  if (Closed()) return FALSE;
  if (mask == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  *mask = engine_.Mask();
  return TRUE;
}

BOOL TtyDevice::WaitCommEvent(DWORD* mask, OVERLAPPED* ov) {
  StateLock lock(*this);
  if (Closed() || !CheckWaitArguments(mask, ov, overlapped_)) return FALSE;
  OVERLAPPED local{};
  OVERLAPPED* rec = BeginRequest(ov, local);
  if (lost_) return Fail(kLostError);
  if (!engine_.CheckWait()) return FALSE;
  // The thread that waits for the device's events polls it also while it
  // hands them over.
  KeepInCare(shared_from_this());
  Service();
  if (lost_) return Fail(kLostError);
  if (engine_.TakeHistory(mask, rec)) return TRUE;
  engine_.Arm({MakeRequest(rec), mask});
  return AwaitRequest(lock, rec, nullptr);
}

BOOL TtyDevice::GetCommModemStatus(DWORD* status) {
  StateLock lock(*this);
  if (Closed()) return FALSE;
  if (status == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if (lost_) return Fail(kLostError);
  int lines = 0;
  if (hasModemLines_ && ioctl(fd_.Get(), TIOCMGET, &lines) != 0) return FailErrno();
  *status = ModemStatusFromLines(lines);
  return TRUE;
}

BOOL TtyDevice::ClearCommError(DWORD* errors, COMSTAT* stat) {
  StateLock lock(*this);
  if (Closed()) return FALSE;
  if (lost_) return Fail(kLostError);
  Service();
  if (lost_) return Fail(kLostError);
  const DWORD latched = engine_.TakeErrors();
  if (errors != nullptr) *errors = latched;
  if (stat != nullptr) {
    const bool ctsFlow = (applied_.attrs.c_cflag & CRTSCTS) != 0;
    stat->Flags = HoldFlags({ctsFlow && hasModemLines_ && !(lines_.modem & MS_CTS_ON), DsrHolds(), outputHeld_,
                             XoffSentHolds()});
    stat->cbInQue = static_cast<DWORD>(input_.Size());
    // Output that has drained since the last write is not asked for again.
    stat->cbOutQue = (outputActive_ ? OutputQueued() : 0) + engine_.PendingWriteBytes();
  }
  return TRUE;
}

// ---- reading and writing -----------------------------------------------------------

BOOL TtyDevice::ReadFile(void* buffer, DWORD toRead, DWORD* read, OVERLAPPED* ov) {
  StateLock lock(*this);
  if (Closed() || !CheckTransfer(buffer, toRead, read, ov, overlapped_)) return FALSE;
  if (read != nullptr) *read = 0;
  OVERLAPPED local{};
  OVERLAPPED* rec = BeginRequest(ov, local);
  if (lost_) return Fail(kLostError);
  // Earlier reads go first; with none, the bytes are read straight away and
  // the next pass notes what else came.
  if (!engine_.Reads().empty()) Service();
  if (lost_) return Fail(kLostError);
  PendingRead request{{rec, {}, nullptr}, static_cast<uint8_t*>(buffer), toRead, 0};
  // Reads are served in order: one queued behind another takes nothing yet.
  if (engine_.Reads().empty()) {
    const int err = ReadInto(request);
    if (err == EIO) Lose();
    if (lost_) return Fail(kLostError);
    if (err != 0) return Fail(ErrorFromErrno(err));
  }
  if (request.done == toRead) {
    CompleteOverlapped(rec, ERROR_SUCCESS, request.done);
    if (read != nullptr) *read = request.done;
    // The room made may let in bytes the kernel held back, and the far end
    // go on. A thread that has the device in its care reads them beside
    // this caller, which returns at once.
    if (inputBehind_ && !ReraiseInputForCare()) FillInputQueue();
    UpdateInputFlow();
    if (ApplyOutputStop()) ContinueWrites();
    engine_.CompleteWaitIfDue();
    return TRUE;
  }
  static_cast<CommEngine::Request&>(request) = MakeRequest(rec);
  engine_.Reads().push_back(std::move(request));
  return AwaitRequest(lock, rec, read);
}

BOOL TtyDevice::WriteFile(const void* buffer, DWORD toWrite, DWORD* written, OVERLAPPED* ov) {
  StateLock lock(*this);
  if (Closed() || !CheckTransfer(buffer, toWrite, written, ov, overlapped_)) return FALSE;
  if (written != nullptr) *written = 0;
  OVERLAPPED local{};
  OVERLAPPED* rec = BeginRequest(ov, local);
  if (lost_) return Fail(kLostError);
  // Earlier writes go first.
  if (!engine_.Writes().empty()) Service();
  if (lost_) return Fail(kLostError);
  PendingWrite request{{rec, {}, nullptr}, static_cast<const uint8_t*>(buffer), toWrite, 0};
  if (engine_.Writes().empty() && !OutputHeldHere()) {
    const int err = WriteFrom(request);
    if (err == EIO) Lose();
    if (lost_ || err != 0) {
      // A device lost in the middle of the write has taken a part: the count
      // says how much, so that the caller does not send it again.
      const DWORD error = lost_ ? kLostError : ErrorFromErrno(err);
      if (request.done > 0) {
        CompleteOverlapped(rec, error, request.done);
        if (written != nullptr) *written = request.done;
      }
      return Fail(error);
    }
  }
  if (request.done == toWrite) {
    CompleteOverlapped(rec, ERROR_SUCCESS, toWrite);
    if (written != nullptr) *written = toWrite;
    Advance();  // EV_TXEMPTY once the queue has drained
    return TRUE;
  }
  static_cast<CommEngine::Request&>(request) = MakeRequest(rec);
  engine_.Writes().push_back(std::move(request));
  SetOutputInterest(!OutputHeldHere());
  return AwaitRequest(lock, rec, written);
}

BOOL TtyDevice::GetOverlappedResult(OVERLAPPED* ov, DWORD* transferred, BOOL wait) {
  StateLock lock(*this);
  if (Closed()) return FALSE;
  if (ov == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  // A record still pending may be completed by a pass, which also carries on
  // writes that no other thread waits for; one that is done needs no look.
  if (IsOverlappedPending(ov)) Service();
  if (wait && IsOverlappedPending(ov)) {
    // A record that is no request of this device would never complete.
    if (!engine_.Holds(ov)) return Fail(lost_ ? kLostError : ERROR_INVALID_PARAMETER);
    if (!AwaitCompletion(lock, ov)) return FALSE;
  }
  return OverlappedResult(ov, transferred);
}

BOOL TtyDevice::CancelIo() {
  StateLock lock(*this);
  if (Closed()) return FALSE;
  engine_.CancelIo();
  AfterAbort();
  return TRUE;
}

BOOL TtyDevice::CancelIoEx(OVERLAPPED* ov) {
  StateLock lock(*this);
  if (Closed()) return FALSE;
  const BOOL found = engine_.CancelIoEx(ov);
  AfterAbort();
  return found;
}

BOOL TtyDevice::PurgeComm(DWORD flags) {
  StateLock lock(*this);
  if (Closed() || !engine_.PurgeRequests(flags)) return FALSE;
  AfterAbort();
  if (lost_) return Fail(kLostError);
  if ((flags & PURGE_TXCLEAR) && tcflush(fd_.Get(), TCOFLUSH) != 0) return FailErrno();
  if ((flags & PURGE_RXCLEAR) && tcflush(fd_.Get(), TCIFLUSH) != 0) return FailErrno();
  if (flags & PURGE_RXCLEAR) {
    input_.Clear();
    inputBehind_ = false;
  }
  // Output that was thrown away does not drain: no EV_TXEMPTY for it.
  if ((flags & PURGE_TXCLEAR) && engine_.Writes().empty()) EndOutput();
  if (flags & PURGE_RXCLEAR) UpdateInputFlow();
  return TRUE;
}

BOOL TtyDevice::EscapeCommFunction(DWORD func) {
  StateLock lock(*this);
  if (Closed()) return FALSE;
  if (lost_) return Fail(kLostError);
  const auto escape = DecodeEscape(func, dcb_);
  if (!escape) return FALSE;
  switch (escape->kind) {
    case Escape::kXoff: {
      const bool before = outputHeld_;
      outputHeld_ = escape->on;
      if (!ApplyOutputStop()) {
        outputHeld_ = before;
        return FALSE;
      }
      Advance();
      return TRUE;
    }
    case Escape::kRts:
    case Escape::kDtr:
      // A pseudo-terminal has no lines: TIOCMBIS fails with ENOTTY there.
      return ChangeLines(escape->on ? TIOCMBIS : TIOCMBIC, escape->kind == Escape::kRts ? TIOCM_RTS : TIOCM_DTR);
    case Escape::kBreak:
      // The kernel accepts a break on a tty without lines (a pseudo-terminal)
      // and sends nothing.
      if (!hasModemLines_) return Fail(ERROR_NOT_SUPPORTED);
      return ioctl(fd_.Get(), escape->on ? TIOCSBRK : TIOCCBRK) == 0 ? TRUE : FailErrno();
    case Escape::kResetDevice:
      break;
  }
  return TRUE;
}

}  // namespace

std::shared_ptr<SerialDevice> OpenTtyDevice(const std::string& path, DWORD flags) {
  auto tty = ClaimTty(path);
  if (!tty) return nullptr;
  auto device = std::make_shared<TtyDevice>(std::move(tty->claim), std::move(tty->fd),
                                            (flags & FILE_FLAG_OVERLAPPED) != 0);
  if (!device->Setup()) return nullptr;
  return device;
}

}  // namespace kep::os::detail
