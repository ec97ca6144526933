#include "comm_engine.h"

#include <algorithm>
#include <utility>

#include "dcb_rules.h"
#include "kernel_objects.h"

namespace kep::os::detail {

namespace {

// Every event bit SetCommMask accepts (EV_RXCHAR up to EV_EVENT2).
constexpr DWORD kValidEvents = 0x1FFF;
constexpr DWORD kValidPurgeFlags = PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR;

// COMSTAT::Flags bits.
constexpr DWORD kCtsHold = 0x01;
constexpr DWORD kDsrHold = 0x02;
constexpr DWORD kXoffHold = 0x08;
constexpr DWORD kXoffSent = 0x10;

}  // namespace

BOOL CommEngine::SetMask(DWORD mask, DWORD reportable) {
  if (mask & ~kValidEvents) return Fail(ERROR_INVALID_PARAMETER);
  if (mask != 0 && !(mask & reportable)) return Fail(ERROR_NOT_SUPPORTED);
  mask_ = mask;
  history_ = 0;
  if (wait_) {
    const PendingWait wait = std::move(*wait_);
    wait_.reset();
    *wait.mask = 0;
    Complete(wait, ERROR_SUCCESS, sizeof(DWORD));
  }
  return TRUE;
}

void CommEngine::CompleteWaitIfDue() {
  if (!wait_ || history_ == 0) return;
  const PendingWait wait = std::move(*wait_);
  wait_.reset();
  *wait.mask = std::exchange(history_, 0);
  Complete(wait, ERROR_SUCCESS, sizeof(DWORD));
}

BOOL CommEngine::CheckWait() const {
  return mask_ == 0 || wait_ ? Fail(ERROR_INVALID_PARAMETER) : TRUE;
}

bool CommEngine::TakeHistory(DWORD* mask, OVERLAPPED* rec) {
  if (history_ == 0) return false;
  *mask = std::exchange(history_, 0);
  CompleteOverlapped(rec, ERROR_SUCCESS, sizeof(DWORD));
  return true;
}

DWORD CommEngine::TakeErrors() { return std::exchange(errors_, 0); }

void CommEngine::CompleteFrontRead(DWORD status) {
  const PendingRead read = std::move(reads_.front());
  reads_.pop_front();
  Complete(read, status, read.done);
}

void CommEngine::CompleteFrontWrite(DWORD status) {
  const PendingWrite write = std::move(writes_.front());
  writes_.pop_front();
  Complete(write, status, write.done);
}

DWORD CommEngine::PendingWriteBytes() const {
  DWORD bytes = 0;
  for (const auto& write : writes_) bytes += write.size - write.done;
  return bytes;
}

bool CommEngine::Holds(const OVERLAPPED* rec) const {
  const auto holds = [rec](const Request& request) { return request.ov == rec; };
  return (wait_ && holds(*wait_)) || std::any_of(reads_.begin(), reads_.end(), holds) ||
         std::any_of(writes_.begin(), writes_.end(), holds);
}

bool CommEngine::Uses(const std::shared_ptr<void>& context) const {
  const auto uses = [&](const Request& request) { return request.context == context; };
  return (wait_ && uses(*wait_)) || std::any_of(reads_.begin(), reads_.end(), uses) ||
         std::any_of(writes_.begin(), writes_.end(), uses);
}

size_t CommEngine::Abort(unsigned kinds, DWORD status) { return Abort(kinds, status, Selection{}); }

size_t CommEngine::Abort(unsigned kinds, DWORD status, Selection which) {
  size_t ended = 0;
  const auto selected = [&](const Request& r) {
    const bool chosen = (!which.issuer || r.issuer == *which.issuer) && (!which.ov || r.ov == which.ov);
    if (chosen) ++ended;
    return chosen;
  };
  if ((kinds & kWait) && wait_ && selected(*wait_)) {
    const PendingWait wait = std::move(*wait_);
    wait_.reset();
    *wait.mask = 0;
    Complete(wait, status, 0);
  }
  const auto abortSelected = [&](auto& queue) {
    for (auto it = queue.begin(); it != queue.end();) {
      if (!selected(*it)) {
        ++it;
        continue;
      }
      const auto request = std::move(*it);
      it = queue.erase(it);
      Complete(request, status, request.done);
    }
  };
  if (kinds & kReads) abortSelected(reads_);
  if (kinds & kWrites) abortSelected(writes_);
  return ended;
}

void CommEngine::CancelIo() { Abort(kAll, ERROR_OPERATION_ABORTED, {std::this_thread::get_id()}); }

BOOL CommEngine::CancelIoEx(const OVERLAPPED* rec) {
  if (Abort(kAll, ERROR_OPERATION_ABORTED, {std::nullopt, rec}) == 0 && rec != nullptr)
    return Fail(ERROR_NOT_FOUND);
  return TRUE;
}

BOOL CommEngine::PurgeRequests(DWORD flags) {
  if (flags & ~kValidPurgeFlags) return Fail(ERROR_INVALID_PARAMETER);
  if (flags & PURGE_TXABORT) Abort(kWrites, ERROR_OPERATION_ABORTED);
  if (flags & PURGE_RXABORT) Abort(kReads, ERROR_OPERATION_ABORTED);
  return TRUE;
}

void CommEngine::Restart() {
  mask_ = 0;
  history_ = 0;
  errors_ = 0;
}

void CommEngine::Complete(const Request& request, DWORD status, DWORD count) {
  completions_.Completing(request);
  CompleteOverlapped(request.ov, status, count);
  completions_.Completed();
}

BOOL CheckTransfer(const void* buffer, DWORD size, const DWORD* count, const OVERLAPPED* ov, bool overlapped) {
  if ((buffer == nullptr && size > 0) || (overlapped ? ov == nullptr : count == nullptr))
    return Fail(ERROR_INVALID_PARAMETER);
  return TRUE;
}

BOOL CheckWaitArguments(const DWORD* mask, const OVERLAPPED* ov, bool overlapped) {
  return mask == nullptr || (overlapped && ov == nullptr) ? Fail(ERROR_INVALID_PARAMETER) : TRUE;
}

OVERLAPPED* BeginRequest(OVERLAPPED* ov, OVERLAPPED& local) {
  OVERLAPPED* rec = ov != nullptr ? ov : &local;
  StartOverlapped(rec);
  return rec;
}

DWORD HoldFlags(const OutputHolds& holds) {
  DWORD flags = 0;
  if (holds.cts) flags |= kCtsHold;
  if (holds.dsr) flags |= kDsrHold;
  if (holds.xoff) flags |= kXoffHold;
  if (holds.xoffSent) flags |= kXoffSent;
  return flags;
}

std::optional<Escape> DecodeEscape(DWORD func, const DCB& dcb) {
  const DWORD rts = RtsControlOf(dcb);
  // A line that handshaking drives is not the caller's to set.
  const bool rtsByDriver = rts == RTS_CONTROL_HANDSHAKE || rts == RTS_CONTROL_TOGGLE;
  const bool dtrByDriver = DtrControlOf(dcb) == DTR_CONTROL_HANDSHAKE;
  switch (func) {
    case SETXOFF:
    case SETXON:
      return Escape{Escape::kXoff, func == SETXOFF};
    case SETRTS:
    case CLRRTS:
      if (rtsByDriver) break;
      return Escape{Escape::kRts, func == SETRTS};
    case SETDTR:
    case CLRDTR:
      if (dtrByDriver) break;
      return Escape{Escape::kDtr, func == SETDTR};
    case SETBREAK:
    case CLRBREAK:
      return Escape{Escape::kBreak, func == SETBREAK};
    case RESETDEV:
      return Escape{Escape::kResetDevice, false};  // meaningful for printers only
    default:
      break;
  }
  Fail(ERROR_INVALID_PARAMETER);
  return std::nullopt;
}

}  // namespace kep::os::detail
