/*
 * Simulates a serial port in memory, with the program's calls on one side and the far end on the
 * other. Port calls carry a session id, pass Admit, which logs them, and then work on the shared
 * DCB, lines and queues. Requests that cannot finish at once wait in the comm engine until a later
 * call completes them. Delivered bytes fill waiting reads first and the input queue after that.
 * Written bytes leave through Emit, at once or by way of DrainLocked. Changes that may lift a
 * transmit hold end in ResumeTransmit, which sends what was waiting.
 */
#include "device_impl.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <utility>

#include "dcb_rules.h"
#include "input_flow.h"
#include "kernel_objects.h"
#include "modem_events.h"

namespace kep::os::sim {

using detail::CheckDcb;
using detail::CompleteOverlapped;
using detail::DtrControlOf;
using detail::Fail;
using detail::RtsControlOf;

namespace {

// The lines whose changes the line hook hears of. LINE_XOFF shares the same word but is left out,
// as it only pauses this side's sending.
constexpr DWORD kControlLines = LINE_DTR | LINE_RTS | LINE_BREAK;
// DTR and RTS as the DCB's control modes drive them; handshake modes start
// raised, RTS toggle starts low (nothing is being sent).
DWORD ControlledLines(const DCB& dcb) {
  DWORD lines = 0;
  if (DtrControlOf(dcb) != DTR_CONTROL_DISABLE) lines |= LINE_DTR;
  const DWORD rts = RtsControlOf(dcb);
  if (rts == RTS_CONTROL_ENABLE || rts == RTS_CONTROL_HANDSHAKE) lines |= LINE_RTS;
  return lines;
}

DeviceCall Call(const char* op, DWORD arg1 = 0, DWORD arg2 = 0) {
  DeviceCall call;
  call.op = op;
  call.arg1 = arg1;
  call.arg2 = arg2;
  return call;
}

}  // namespace

// Callbacks collected under the device's lock. Every caller declares its
// Outbox before taking the lock, so the destructor runs them after the lock
// has been released.
class Device::Impl::Outbox {
 public:
  Outbox() = default;
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;
  // Runs the output blocks in order and then at most one line hook call, however many changes were
  // collected. The callbacks must not throw, because an exception leaving a destructor ends the
  // process.
  ~Outbox() {
    for (const auto& block : blocks_) {
      output_(reinterpret_cast<const uint8_t*>(block.data()), block.size());
    }
    if (linesChanged_ && lines_) lines_(breakStarted_);
  }
  // Copies the bytes, since the write may be complete, and its buffer reused by the caller, before
  // the destructor runs. The handler is copied too, so a later SetOnOutput does not affect blocks
  // already collected.
  void AddOutput(const OutputHandler& handler, const uint8_t* data, size_t len) {
    output_ = handler;
    blocks_.emplace_back(reinterpret_cast<const char*>(data), len);
  }
  void AddLineChange(const LineHook& hook, bool breakStarted) {
    lines_ = hook;
    linesChanged_ = true;
    // Once true it stays true, so a break that started is still reported when another line change
    // follows in the same Outbox.
    breakStarted_ = breakStarted_ || breakStarted;
  }

 private:
  OutputHandler output_;
  std::vector<std::string> blocks_;
  LineHook lines_;
  bool linesChanged_ = false;
  bool breakStarted_ = false;
};

// The DCB belongs to the device, not to a session: Open does not reset it, so the settings of one
// session carry over to the next.
Device::Impl::Impl(int32_t port) : port_(port), dcb_(detail::DefaultDcb()) {}

// ---- helpers -----------------------------------------------------------

bool Device::Impl::Admit(uint64_t session, DeviceCall call) {
  // While the device is closed session_ is 0, so without the first test an id of 0 would match.
  if (session == 0 || session != session_) return Fail(ERROR_INVALID_HANDLE);
  // Logged before the arguments are checked, so calls refused for bad arguments appear in the log
  // too.
  calls_.push_back(std::move(call));
  return true;
}

// The request must already be queued and the lock held. Waiting on changed_ releases the lock,
// which lets the far end complete the request; a record on the caller's stack stays alive
// meanwhile, as a blocking call returns only after completion.
BOOL Device::Impl::AwaitRequest(std::unique_lock<std::mutex>& lock, OVERLAPPED* rec,
                                DWORD* transferred) {
  if (overlapped_) return Fail(ERROR_IO_PENDING);
  // Without FILE_FLAG_OVERLAPPED a request blocks until done, as on Windows.
  changed_.wait(lock, [&] { return !detail::IsOverlappedPending(rec); });
  return detail::OverlappedResult(rec, transferred);
}

void Device::Impl::Emit(const uint8_t* data, size_t len, Outbox& out) {
  // With a handler set, nothing is added to output_, so TakeOutput and WaitForOutput see only
  // bytes sent while there was none.
  if (onOutput_) {
    out.AddOutput(onOutput_, data, len);
  } else {
    output_.append(reinterpret_cast<const char*>(data), len);
    changed_.notify_all();
  }
}

void Device::Impl::DrainLocked(size_t writes, Outbox& out) {
  auto& pending = engine_.Writes();
  // Fixed before the loop, because completing a write shrinks the queue. SIZE_MAX as writes
  // therefore means all of them.
  const size_t count = std::min(writes, pending.size());
  for (size_t i = 0; i < count; ++i) {
    auto& write = pending.front();
    // The caller's bytes are read only now, as a driver reads them when it sends.
    const DWORD taken = Taken(write.size);
    // Must come before the completion: once the write is complete, the buffer belongs to the
    // caller again.
    Emit(write.data, taken, out);
    write.done = taken;
    engine_.CompleteFrontWrite(ERROR_SUCCESS);
  }
  // Reported only when this call sent the last write. With three pending, Drain(2) reports nothing
  // and the next Drain(1) does.
  if (count > 0 && pending.empty()) ReportTxEmpty();
}

// Whether sending must pause: for an XOFF set by EscapeCommFunction, for an XOFF this side sent
// unless the DCB lets it continue, or for a CTS or DSR that output flow control needs and that is
// off. ClearCommError lists the same four conditions one by one, so the two must change together.
bool Device::Impl::TransmitHeld() const {
  if (lines_ & LINE_XOFF) return true;
  if (xoffSent_ && !(dcb_.Flags & DCB_fTXContinueOnXoff)) return true;
  if ((dcb_.Flags & DCB_fOutxCtsFlow) && !(modem_ & MS_CTS_ON)) return true;
  return (dcb_.Flags & DCB_fOutxDsrFlow) && !(modem_ & MS_DSR_ON);
}

// The input queue is SetupComm's size; before SetupComm it has no limit.
void Device::Impl::UpdateInputFlow(Outbox& out) {
  const size_t queued = input_.size();
  // The free space is clamped to 0, because the queue may hold more than SetupComm asked for: with
  // size 100 and 120 bytes queued, the unsigned difference would wrap to a huge number.
  const bool hold = inQueueSize_ > 0 && detail::HoldsInput(dtrHeld_ || xoffSent_, queued,
                                                           inQueueSize_ > queued ? inQueueSize_ - queued : 0, dcb_);
  const bool dtrFlow = DtrControlOf(dcb_) == DTR_CONTROL_HANDSHAKE;
  const bool xoffFlow = (dcb_.Flags & DCB_fInX) != 0;
  if ((hold && dtrFlow) != dtrHeld_) {
    // A DTR control that changed has set the line already (SetCommState).
    if (dtrFlow) SetLines(hold ? lines_ & ~LINE_DTR : lines_ | LINE_DTR, out);
    dtrHeld_ = hold && dtrFlow;
  }
  // Acts only when the state changes, so a filling queue sends one XOFF, not one per delivery.
  // Clearing fInX while XOFF is out also counts as a change and sends the XON still owed.
  if ((hold && xoffFlow) != xoffSent_) {
    xoffSent_ = hold && xoffFlow;
    const auto flowChar = static_cast<uint8_t>(xoffSent_ ? dcb_.XoffChar : dcb_.XonChar);
    Emit(&flowChar, 1, out);
  }
  // Sending XON may have ended a transmit hold, so waiting writes get their chance here.
  ResumeTransmit(out);
}

void Device::Impl::ResumeTransmit(Outbox& out) {
  // With auto drain off, writes wait for an explicit Drain even when nothing holds them.
  if (autoDrain_ && !TransmitHeld()) DrainLocked(SIZE_MAX, out);
}

void Device::Impl::SetLines(DWORD lines, Outbox& out) {
  const DWORD old = lines_;
  lines_ = lines;
  // XOR leaves the bits that differ: going from DTR and RTS to DTR alone calls the hook, adding
  // only LINE_XOFF does not. The break argument is true just for the step from off to on.
  if ((old ^ lines) & kControlLines) {
    out.AddLineChange(onLines_, !(old & LINE_BREAK) && (lines & LINE_BREAK));
  }
}

// ---- the port ----------------------------------------------------------

uint64_t Device::Impl::Open(DWORD access, DWORD flags) {
  Outbox out;
  std::lock_guard lock(mutex_);
  // Logged without Admit, since there is no session yet; refused opens are logged as well.
  calls_.push_back(Call("CreateFileW", access, flags));
  if (retired_) {
    Fail(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  if (session_ != 0) {
    Fail(ERROR_ACCESS_DENIED);
    return 0;
  }
  // Ids are not reused. If session 1 is closed and the port reopened as session 2, a late call
  // still carrying 1 fails in Admit instead of touching the new session.
  session_ = ++lastSession_;
  overlapped_ = (flags & FILE_FLAG_OVERLAPPED) != 0;
  access_ = access;
  hungUp_ = false;
  dtrHeld_ = xoffSent_ = false;
  engine_.Restart();
  SetLines(ControlledLines(dcb_), out);
  return session_;
}

void Device::Impl::Close(uint64_t session) {
  Outbox out;
  std::lock_guard lock(mutex_);
  // A second close with the same id stops here, so it cannot end a session opened in between.
  if (!Admit(session, Call("CloseHandle"))) return;
  // Done before CloseHandle returns, so no request outlives the handle.
  engine_.Abort(CommEngine::kAll, ERROR_OPERATION_ABORTED);
  session_ = 0;
  engine_.Restart();
  // Drops DTR, RTS and break, which the line hook hears of, and clears LINE_XOFF so that it does
  // not hold the next session's writes.
  SetLines(0, out);
}

BOOL Device::Impl::GetCommState(uint64_t session, DCB* dcb) {
  std::lock_guard lock(mutex_);
  DeviceCall call = Call("GetCommState");
  call.dcb = dcb_;
  if (!Admit(session, std::move(call))) return FALSE;
  if (dcb == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  *dcb = dcb_;
  return TRUE;
}

BOOL Device::Impl::SetCommState(uint64_t session, const DCB* dcb) {
  Outbox out;
  std::lock_guard lock(mutex_);
  DeviceCall call = Call("SetCommState");
  if (dcb != nullptr) call.dcb = *dcb;
  if (!Admit(session, std::move(call))) return FALSE;
  // Checked in full before anything is stored, so a refused DCB leaves the settings and lines as
  // they were.
  if (dcb == nullptr || CheckDcb(*dcb) != ERROR_SUCCESS) return Fail(ERROR_INVALID_PARAMETER);
  // Has to be compared before dcb_ is overwritten on the next line.
  const bool dtrControlChanged = DtrControlOf(*dcb) != DtrControlOf(dcb_);
  dcb_ = *dcb;
  // Break and XOFF are kept, while DTR and RTS go back to what the control modes give, even if
  // EscapeCommFunction had set them otherwise.
  DWORD lines = (lines_ & ~(LINE_DTR | LINE_RTS)) | ControlledLines(dcb_);
  // A DTR that the handshake holds down stays down while its control stays.
  if (dtrHeld_ && !dtrControlChanged) lines &= ~LINE_DTR;
  SetLines(lines, out);
  UpdateInputFlow(out);
  return TRUE;
}

BOOL Device::Impl::SetupComm(uint64_t session, DWORD inQueue, DWORD outQueue) {
  std::lock_guard lock(mutex_);
  if (!Admit(session, Call("SetupComm", inQueue, outQueue))) return FALSE;
  // Serves only as the capacity for input flow control; Deliver drops bytes by inputLimit_, not by
  // this size.
  inQueueSize_ = inQueue;
  outQueueSize_ = outQueue;
  return TRUE;
}

BOOL Device::Impl::SetCommMask(uint64_t session, DWORD mask) {
  std::lock_guard lock(mutex_);
  if (!Admit(session, Call("SetCommMask", mask))) return FALSE;
  return engine_.SetMask(mask, reportableEvents_);
}

BOOL Device::Impl::GetCommMask(uint64_t session, DWORD* mask) {
  std::lock_guard lock(mutex_);
  if (!Admit(session, Call("GetCommMask"))) return FALSE;
  if (mask == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  *mask = engine_.Mask();
  return TRUE;
}

BOOL Device::Impl::WaitCommEvent(uint64_t session, DWORD* mask, OVERLAPPED* ov) {
  std::unique_lock lock(mutex_);
  if (!Admit(session, Call("WaitCommEvent"))) return FALSE;
  if (!detail::CheckWaitArguments(mask, ov, overlapped_)) return FALSE;
  OVERLAPPED local{};
  OVERLAPPED* rec = detail::BeginRequest(ov, local);
  if (hungUp_) return Fail(ERROR_BAD_COMMAND);
  if (!engine_.CheckWait()) return FALSE;
  // Events that came before the wait can answer it at once. Looking and arming happen under one
  // lock, so no event can slip in between and be missed.
  if (engine_.TakeHistory(mask, rec)) return TRUE;
  engine_.Arm({{rec, std::this_thread::get_id(), nullptr}, mask});
  return AwaitRequest(lock, rec, nullptr);
}

BOOL Device::Impl::GetCommModemStatus(uint64_t session, DWORD* status) {
  std::lock_guard lock(mutex_);
  if (!Admit(session, Call("GetCommModemStatus"))) return FALSE;
  if (status == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  *status = modem_;
  return TRUE;
}

BOOL Device::Impl::ClearCommError(uint64_t session, DWORD* errors, COMSTAT* stat) {
  std::lock_guard lock(mutex_);
  if (!Admit(session, Call("ClearCommError"))) return FALSE;
  if (hungUp_) return Fail(ERROR_BAD_COMMAND);
  const DWORD latched = engine_.TakeErrors();
  if (errors != nullptr) *errors = latched;
  if (stat != nullptr) {
    // The conditions of TransmitHeld given separately, so the caller can see which one is stopping
    // the output.
    stat->Flags = detail::HoldFlags({(dcb_.Flags & DCB_fOutxCtsFlow) && !(modem_ & MS_CTS_ON),
                                     (dcb_.Flags & DCB_fOutxDsrFlow) && !(modem_ & MS_DSR_ON),
                                     (lines_ & LINE_XOFF) != 0,
                                     xoffSent_ && !(dcb_.Flags & DCB_fTXContinueOnXoff)});
    stat->cbInQue = static_cast<DWORD>(input_.size());
    stat->cbOutQue = engine_.PendingWriteBytes();
  }
  return TRUE;
}

BOOL Device::Impl::ReadFile(uint64_t session, void* buffer, DWORD toRead, DWORD* read,
                            OVERLAPPED* ov) {
  Outbox out;
  std::unique_lock lock(mutex_);
  if (!Admit(session, Call("ReadFile", toRead))) return FALSE;
  if (!detail::CheckTransfer(buffer, toRead, read, ov, overlapped_)) return FALSE;
  if (!(access_ & GENERIC_READ)) return Fail(ERROR_ACCESS_DENIED);
  if (read != nullptr) *read = 0;
  OVERLAPPED local{};
  OVERLAPPED* rec = detail::BeginRequest(ov, local);
  if (hungUp_) return Fail(ERROR_BAD_COMMAND);
  // Keeps the caller's buffer pointer, which must stay valid until the read ends, and the thread
  // that started the request.
  CommEngine::PendingRead request{{rec, std::this_thread::get_id(), nullptr}, static_cast<uint8_t*>(buffer), toRead, 0};
  // Reads are served in order: one queued behind another takes nothing yet.
  if (engine_.Reads().empty()) {
    // Takes what is there: for 10 bytes wanted and 4 queued, done is 4, and the read waits for
    // Deliver to bring the other 6.
    request.done = static_cast<DWORD>(std::min<size_t>(toRead, input_.size()));
    std::copy_n(input_.begin(), request.done, request.buffer);
    input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(request.done));
  }
  // The last log entry is this call's own, because the lock has been held since Admit added it.
  calls_.back().arg2 = request.done;
  UpdateInputFlow(out);
  // Also true for a read of 0 bytes, which therefore completes at once even behind waiting reads.
  if (request.done == toRead) {
    CompleteOverlapped(rec, ERROR_SUCCESS, request.done);
    if (read != nullptr) *read = request.done;
    return TRUE;
  }
  engine_.Reads().push_back(request);
  return AwaitRequest(lock, rec, read);
}

BOOL Device::Impl::WriteFile(uint64_t session, const void* buffer, DWORD toWrite, DWORD* written,
                             OVERLAPPED* ov) {
  Outbox out;
  std::unique_lock lock(mutex_);
  if (!Admit(session, Call("WriteFile", toWrite))) return FALSE;
  if (!detail::CheckTransfer(buffer, toWrite, written, ov, overlapped_)) return FALSE;
  if (!(access_ & GENERIC_WRITE)) return Fail(ERROR_ACCESS_DENIED);
  if (written != nullptr) *written = 0;
  OVERLAPPED local{};
  OVERLAPPED* rec = detail::BeginRequest(ov, local);
  if (hungUp_) return Fail(ERROR_BAD_COMMAND);
  const auto* data = static_cast<const uint8_t*>(buffer);
  // A write may go out directly only when none is waiting, or it would overtake earlier ones. An
  // empty write has nothing to order and completes in any case.
  const bool sendsNow = toWrite == 0 || (autoDrain_ && !TransmitHeld() && engine_.Writes().empty());
  if (sendsNow) {
    const DWORD taken = Taken(toWrite);
    calls_.back().arg2 = taken;
    Emit(data, taken, out);
    CompleteOverlapped(rec, ERROR_SUCCESS, taken);
    if (written != nullptr) *written = taken;
    // An empty write sent nothing, so it does not report the transmitter as empty.
    if (toWrite > 0) ReportTxEmpty();
    return TRUE;
  }
  engine_.Writes().push_back({{rec, std::this_thread::get_id(), nullptr}, data, toWrite, 0});
  return AwaitRequest(lock, rec, written);
}

BOOL Device::Impl::GetOverlappedResult(uint64_t session, OVERLAPPED* ov, DWORD* transferred,
                                       BOOL wait) {
  std::unique_lock lock(mutex_);
  if (!Admit(session, Call("GetOverlappedResult"))) return FALSE;
  if (ov == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  if (wait && detail::IsOverlappedPending(ov)) {
    if (ov->hEvent != nullptr) {
      // Like Windows: the record's own event tells the end.
      const HANDLE event = ov->hEvent;
      // The thread that completes the request needs mutex_, so waiting for the event with the lock
      // held would never end.
      lock.unlock();
      if (WaitForSingleObject(event, INFINITE) == WAIT_FAILED) return FALSE;
    } else {
      changed_.wait(lock, [&] { return !detail::IsOverlappedPending(ov); });
    }
  }
  return detail::OverlappedResult(ov, transferred);
}

BOOL Device::Impl::CancelIo(uint64_t session) {
  std::lock_guard lock(mutex_);
  if (!Admit(session, Call("CancelIo"))) return FALSE;
  engine_.CancelIo();
  return TRUE;
}

BOOL Device::Impl::CancelIoEx(uint64_t session, OVERLAPPED* ov) {
  std::lock_guard lock(mutex_);
  if (!Admit(session, Call("CancelIoEx"))) return FALSE;
  return engine_.CancelIoEx(ov);
}

BOOL Device::Impl::PurgeComm(uint64_t session, DWORD flags) {
  Outbox out;
  std::lock_guard lock(mutex_);
  if (!Admit(session, Call("PurgeComm", flags))) return FALSE;
  // Comes first, so that flags the engine refuses leave the input queue untouched.
  if (!engine_.PurgeRequests(flags)) return FALSE;
  if (flags & PURGE_RXCLEAR) input_.clear();
  UpdateInputFlow(out);
  // PURGE_TXCLEAR: no bytes wait outside the pending writes, so there is
  // nothing more to clear.
  return TRUE;
}

BOOL Device::Impl::EscapeCommFunction(uint64_t session, DWORD func) {
  Outbox out;
  std::lock_guard lock(mutex_);
  if (!Admit(session, Call("EscapeCommFunction", func))) return FALSE;
  const auto escape = detail::DecodeEscape(func, dcb_);
  if (!escape) return FALSE;
  // Stays 0 for kResetDevice, so SetLines then sees no change and calls no hook.
  DWORD line = 0;
  switch (escape->kind) {
    case detail::Escape::kXoff: line = LINE_XOFF; break;
    case detail::Escape::kRts: line = LINE_RTS; break;
    case detail::Escape::kDtr: line = LINE_DTR; break;
    case detail::Escape::kBreak: line = LINE_BREAK; break;
    case detail::Escape::kResetDevice: break;
  }
  SetLines(escape->on ? lines_ | line : lines_ & ~line, out);
  // Lifting XOFF may free waiting writes. The input queue has not changed, so UpdateInputFlow is
  // not needed.
  ResumeTransmit(out);
  return TRUE;
}

// ---- the far end -------------------------------------------------------

void Device::Impl::Retire() {
  {
    // The inner scope releases the lock before Hangup takes it, since std::mutex is not recursive.
    // An Open that runs in between already finds retired_ set.
    std::lock_guard lock(mutex_);
    retired_ = true;
  }
  Hangup();
}

bool Device::Impl::IsOpen() const {
  std::lock_guard lock(mutex_);
  return session_ != 0;
}

void Device::Impl::Deliver(const void* data, size_t len) {
  if (len == 0) return;
  Outbox out;
  std::lock_guard lock(mutex_);
  const auto* bytes = static_cast<const uint8_t*>(data);
  DWORD events = EV_RXCHAR;
  // Searches the whole delivery, so EV_RXFLAG is raised even if the event character is among bytes
  // dropped further down.
  if (std::find(bytes, bytes + len, static_cast<uint8_t>(dcb_.EvtChar)) != bytes + len) {
    events |= EV_RXFLAG;
  }
  size_t pos = 0;
  auto& reads = engine_.Reads();
  // Bytes reach input_ only after every waiting read is full, which keeps the rule that reads wait
  // only while input_ is empty. One delivery may complete several reads: of 20 bytes, a read
  // lacking 6 takes 6 and the next takes from the remaining 14.
  while (!reads.empty() && pos < len) {
    auto& read = reads.front();
    const size_t take = std::min<size_t>(read.size - read.done, len - pos);
    std::memcpy(read.buffer + read.done, bytes + pos, take);
    read.done += static_cast<DWORD>(take);
    pos += take;
    if (read.done == read.size) engine_.CompleteFrontRead(ERROR_SUCCESS);
  }
  size_t room = len - pos;
  // With a limit of 100, 90 queued and 25 left over, room is 10 and 15 bytes are lost with
  // CE_RXOVER. The inner min stops the subtraction from wrapping when the limit was lowered below
  // what is already queued.
  if (inputLimit_ != 0) room = std::min<size_t>(room, inputLimit_ - std::min<size_t>(inputLimit_, input_.size()));
  input_.insert(input_.end(), bytes + pos, bytes + pos + room);
  if (pos + room < len) {
    engine_.AddErrors(CE_RXOVER);
    events |= EV_ERR;
  }
  engine_.Report(events);
  UpdateInputFlow(out);
}

DWORD Device::Impl::InQueue() const {
  std::lock_guard lock(mutex_);
  return static_cast<DWORD>(input_.size());
}

void Device::Impl::SetInputLimit(DWORD bytes) {
  std::lock_guard lock(mutex_);
  inputLimit_ = bytes;
}

void Device::Impl::UpdateModemStatus(DWORD bits, DWORD status) {
  Outbox out;
  std::lock_guard lock(mutex_);
  // Takes the selected bits from status and the others from modem_, so a caller can change CTS
  // without knowing the state of DSR. Only bits that really differ lead to events.
  const DWORD updated = (modem_ & ~bits) | (status & bits);
  const DWORD changed = modem_ ^ updated;
  modem_ = updated;
  engine_.Report(detail::ModemEventsOf(changed));
  // CTS or DSR coming on may end a transmit hold.
  ResumeTransmit(out);
}

void Device::Impl::RaiseError(DWORD errors) {
  if (errors == 0) return;
  std::lock_guard lock(mutex_);
  engine_.AddErrors(errors);
  engine_.Report(EV_ERR);
}

// As a Windows driver reports a break that comes without a framing error:
// EV_ERR is for framing, overrun and parity errors.
void Device::Impl::SignalBreak() {
  std::lock_guard lock(mutex_);
  engine_.AddErrors(CE_BREAK);
  engine_.Report(EV_BREAK);
}

void Device::Impl::Hangup() {
  std::lock_guard lock(mutex_);
  // A hang-up does not end the session: it stays open until Close, so a new Open is still denied,
  // while reads, writes, event waits and ClearCommError fail with ERROR_BAD_COMMAND.
  if (session_ == 0 || hungUp_) return;
  hungUp_ = true;
  engine_.Abort(CommEngine::kAll, ERROR_BAD_COMMAND);
}

void Device::Impl::SetReportsTxEmpty(bool on) {
  std::lock_guard lock(mutex_);
  reportsTxEmpty_ = on;
}

void Device::Impl::SetReportableEvents(DWORD events) {
  std::lock_guard lock(mutex_);
  // Handed to the engine by SetCommMask, so a change takes effect with the next mask set.
  reportableEvents_ = events;
}

void Device::Impl::SetWriteLimit(DWORD bytes) {
  std::lock_guard lock(mutex_);
  writeLimit_ = bytes;
}

void Device::Impl::ReportTxEmpty() {
  if (reportsTxEmpty_) engine_.Report(EV_TXEMPTY);
}

DWORD Device::Impl::Taken(DWORD len) const {
  // With a limit of 4, a write of 10 bytes takes 4 and still completes successfully; a limit of 0
  // means none.
  return writeLimit_ == 0 ? len : std::min(len, writeLimit_);
}

void Device::Impl::SetAutoDrain(bool on) {
  Outbox out;
  std::lock_guard lock(mutex_);
  autoDrain_ = on;
  ResumeTransmit(out);
}

void Device::Impl::Drain(size_t writes) {
  Outbox out;
  std::lock_guard lock(mutex_);
  // Goes past TransmitHeld on purpose of the call itself: the far end says how many writes leave,
  // whatever flow control holds.
  DrainLocked(writes, out);
}

size_t Device::Impl::PendingWrites() const {
  std::lock_guard lock(mutex_);
  return engine_.Writes().size();
}

DWORD Device::Impl::OutQueue() const {
  std::lock_guard lock(mutex_);
  return engine_.PendingWriteBytes();
}

std::string Device::Impl::TakeOutput() {
  std::lock_guard lock(mutex_);
  return std::exchange(output_, {});
}

void Device::Impl::SetOnOutput(OutputHandler handler) {
  std::lock_guard lock(mutex_);
  // Bytes already in output_ are not passed to the new handler; they stay there for TakeOutput.
  onOutput_ = std::move(handler);
}

bool Device::Impl::WaitForOutput(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Counts all bytes not yet taken and removes none; the result is false if fewer than n are there
  // when the time is up.
  return changed_.wait_for(lock, timeout, [&] { return output_.size() >= n; });
}

DCB Device::Impl::State() const {
  std::lock_guard lock(mutex_);
  return dcb_;
}

DWORD Device::Impl::EventMask() const {
  std::lock_guard lock(mutex_);
  return engine_.Mask();
}

DWORD Device::Impl::Lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

DWORD Device::Impl::InQueueSize() const {
  std::lock_guard lock(mutex_);
  return inQueueSize_;
}

DWORD Device::Impl::OutQueueSize() const {
  std::lock_guard lock(mutex_);
  return outQueueSize_;
}

std::vector<DeviceCall> Device::Impl::Calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

size_t Device::Impl::CallCount(std::string_view op) const {
  std::lock_guard lock(mutex_);
  return static_cast<size_t>(
      std::count_if(calls_.begin(), calls_.end(), [&](const DeviceCall& call) { return call.op == op; }));
}

size_t Device::Impl::CallCount() const {
  std::lock_guard lock(mutex_);
  return calls_.size();
}

void Device::Impl::ClearCalls() {
  std::lock_guard lock(mutex_);
  // Given back, not only emptied: tests measure what the process holds.
  std::vector<DeviceCall>().swap(calls_);
}

void Device::Impl::SetOnLines(LineHook hook) {
  std::lock_guard lock(mutex_);
  // Hears of later changes only; the present state of the lines is not reported when the hook is
  // set.
  onLines_ = std::move(hook);
}

}  // namespace kep::os::sim
