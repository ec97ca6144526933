// Internal: the Windows rules of a serial device's requests and events, kept
// once for every backend that emulates a Windows serial driver (the ttys and
// the simulated device; native Windows ports have the real driver). The
// engine holds the event mask and the events of it that came since the last
// completed wait (the history), the line errors that ClearCommError reports
// and clears, the pending event wait and the queues of pending reads and
// writes, and decides which of them CancelIo, CancelIoEx, PurgeComm and
// SetCommMask end. A backend moves the bytes, samples and sets the lines and
// tells the engine what happened; it calls the engine under its own lock and
// hears of every completion through its Completions.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <thread>

#include "kep/os.h"

namespace kep::os::detail {

// Why output is held, for COMSTAT::Flags.
struct OutputHolds {
  bool cts = false;   // CTS is off while the DCB's fOutxCtsFlow waits for it
  bool dsr = false;   // likewise DSR and fOutxDsrFlow
  bool xoff = false;  // EscapeCommFunction(SETXOFF)
  bool xoffSent = false;  // fInX sent XOFF and fTXContinueOnXoff is off
};

class CommEngine {
 public:
  // What every pending request has: its record, the thread that issued it
  // (for CancelIo) and what the backend keeps with it (compared by identity).
  struct Request {
    OVERLAPPED* ov = nullptr;
    std::thread::id issuer;
    std::shared_ptr<void> context;
  };
  struct PendingWait : Request {
    DWORD* mask = nullptr;
  };
  struct PendingRead : Request {
    uint8_t* buffer = nullptr;
    DWORD size = 0;
    DWORD done = 0;
  };
  // The bytes stay the caller's until the write completes, as on Windows.
  struct PendingWrite : Request {
    const uint8_t* data = nullptr;
    DWORD size = 0;
    DWORD done = 0;
  };

  class Completions {
   public:
    virtual ~Completions() = default;
    // The request has left its queue, its record is not complete yet (its
    // owner may reuse the record the moment it is).
    virtual void Completing(const Request& request) = 0;
    // The record is complete.
    virtual void Completed() = 0;
  };

  explicit CommEngine(Completions& completions) : completions_(completions) {}
  CommEngine(const CommEngine&) = delete;
  CommEngine& operator=(const CommEngine&) = delete;

  // ---- events ----------------------------------------------------------
  DWORD Mask() const { return mask_; }
  // SetCommMask. Bits above EV_EVENT2 are ERROR_INVALID_PARAMETER, a mask of
  // nothing but events the device never reports ERROR_NOT_SUPPORTED (its
  // waits would never end). The history starts over, and a pending wait ends
  // successfully with no events.
  BOOL SetMask(DWORD mask, DWORD reportable);
  // Events that came; those of the mask are kept for the wait.
  void Latch(DWORD events) { history_ |= events & mask_; }
  // Ends the pending wait with the kept events, if there are any.
  void CompleteWaitIfDue();
  void Report(DWORD events) {
    Latch(events);
    CompleteWaitIfDue();
  }
  // WaitCommEvent may be armed: FALSE with ERROR_INVALID_PARAMETER without a
  // mask or while another wait is pending.
  BOOL CheckWait() const;
  // Completes rec at once with the kept events; false when there are none.
  bool TakeHistory(DWORD* mask, OVERLAPPED* rec);
  void Arm(PendingWait wait) { wait_ = std::move(wait); }
  bool WaitPending() const { return wait_.has_value(); }

  // ---- line errors (CE_*) ------------------------------------------------
  void AddErrors(DWORD errors) { errors_ |= errors; }
  // ClearCommError's flags, cleared by reading them.
  DWORD TakeErrors();

  // ---- reads and writes --------------------------------------------------
  // Served in order: only the front one takes bytes.
  std::deque<PendingRead>& Reads() { return reads_; }
  std::deque<PendingWrite>& Writes() { return writes_; }
  const std::deque<PendingRead>& Reads() const { return reads_; }
  const std::deque<PendingWrite>& Writes() const { return writes_; }
  // Completes the front request with its count.
  void CompleteFrontRead(DWORD status);
  void CompleteFrontWrite(DWORD status);
  DWORD PendingWriteBytes() const;
  // Whether rec is the record of a pending request.
  bool Holds(const OVERLAPPED* rec) const;
  // Whether a pending request has this context.
  bool Uses(const std::shared_ptr<void>& context) const;

  // ---- ending requests ---------------------------------------------------
  enum Kinds : unsigned { kWait = 1, kReads = 2, kWrites = 4, kAll = 7 };
  // All pending requests, one thread's, or one record's.
  struct Selection {
    std::optional<std::thread::id> issuer;
    const OVERLAPPED* ov = nullptr;
  };
  // Ends the selected requests of those kinds with `status` (a wait with no
  // events, a read or write with what it has moved); returns how many.
  size_t Abort(unsigned kinds, DWORD status, Selection which);
  size_t Abort(unsigned kinds, DWORD status);
  // CancelIo ends the calling thread's requests, CancelIoEx those of the
  // record (all for none): ERROR_NOT_FOUND when a record has none pending.
  void CancelIo();
  BOOL CancelIoEx(const OVERLAPPED* rec);
  // PurgeComm's aborts: ERROR_INVALID_PARAMETER for unknown flags.
  BOOL PurgeRequests(DWORD flags);
  // A handle opened anew starts with no mask, history or errors.
  void Restart();

 private:
  void Complete(const Request& request, DWORD status, DWORD count);

  Completions& completions_;
  DWORD mask_ = 0;
  DWORD history_ = 0;
  DWORD errors_ = 0;
  std::optional<PendingWait> wait_;
  std::deque<PendingRead> reads_;
  std::deque<PendingWrite> writes_;
};

// ReadFile's and WriteFile's arguments: ERROR_INVALID_PARAMETER for no
// buffer with a size, and for no record on an overlapped handle (no count on
// another).
BOOL CheckTransfer(const void* buffer, DWORD size, const DWORD* count, const OVERLAPPED* ov, bool overlapped);
// WaitCommEvent's: no mask, or no record on an overlapped handle.
BOOL CheckWaitArguments(const DWORD* mask, const OVERLAPPED* ov, bool overlapped);
// The record a new request completes, marked pending before the device looks
// at it: the caller's, or `local` on a handle without FILE_FLAG_OVERLAPPED
// that was given none (such a request blocks until it is done).
OVERLAPPED* BeginRequest(OVERLAPPED* ov, OVERLAPPED& local);

// COMSTAT::Flags for the holds.
DWORD HoldFlags(const OutputHolds& holds);

// What EscapeCommFunction asks for; ERROR_INVALID_PARAMETER (last error set,
// nullopt) for an unknown code and for a line that the DCB's handshaking
// drives.
struct Escape {
  enum Kind { kXoff, kRts, kDtr, kBreak, kResetDevice } kind;
  bool on;  // XOFF held, line raised, break set
};
std::optional<Escape> DecodeEscape(DWORD func, const DCB& dcb);

}  // namespace kep::os::detail
