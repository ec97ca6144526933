// Internal: the state of one simulated device and every operation on it.
//
// One mutex guards all of it. A pending request is completed under that mutex
// by whichever thread causes the completion: the far end (Deliver, Drain,
// SetModemStatus, Hangup, ...) or the port itself (SetCommMask, PurgeComm,
// CancelIo, CloseHandle). Callbacks out of the device (the output handler, the
// line hook of a null-modem cable) run after the mutex has been released, so
// that two devices may call into each other.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "comm_engine.h"
#include "kep/sim.h"

namespace kep::os::sim {

using OutputHandler = std::function<void(const uint8_t* data, size_t len)>;
// Told that DTR, RTS or break changed; breakStarted when break went on.
using LineHook = std::function<void(bool breakStarted)>;

class Device::Impl : private detail::CommEngine::Completions {
 public:
  explicit Impl(int32_t port);
  int32_t Port() const { return port_; }

  // ---- the port: one open handle at a time, called a session ------------
  // The new session's id (never 0); 0 with the last error set.
  uint64_t Open(DWORD access, DWORD flags);
  void Close(uint64_t session);
  BOOL GetCommState(uint64_t session, DCB* dcb);
  BOOL SetCommState(uint64_t session, const DCB* dcb);
  BOOL SetupComm(uint64_t session, DWORD inQueue, DWORD outQueue);
  BOOL SetCommMask(uint64_t session, DWORD mask);
  BOOL GetCommMask(uint64_t session, DWORD* mask);
  BOOL WaitCommEvent(uint64_t session, DWORD* mask, OVERLAPPED* ov);
  BOOL GetCommModemStatus(uint64_t session, DWORD* status);
  BOOL ClearCommError(uint64_t session, DWORD* errors, COMSTAT* stat);
  BOOL ReadFile(uint64_t session, void* buffer, DWORD toRead, DWORD* read, OVERLAPPED* ov);
  BOOL WriteFile(uint64_t session, const void* buffer, DWORD toWrite, DWORD* written,
                 OVERLAPPED* ov);
  BOOL GetOverlappedResult(uint64_t session, OVERLAPPED* ov, DWORD* transferred, BOOL wait);
  BOOL CancelIo(uint64_t session);
  BOOL CancelIoEx(uint64_t session, OVERLAPPED* ov);
  BOOL PurgeComm(uint64_t session, DWORD flags);
  BOOL EscapeCommFunction(uint64_t session, DWORD func);

  // ---- the far end: Device's members, see kep/sim.h ---------------------
  // The Device object is gone: no new opens, the open session hung up.
  void Retire();
  bool IsOpen() const;
  void Deliver(const void* data, size_t len);
  DWORD InQueue() const;
  void SetInputLimit(DWORD bytes);
  // Changes the MS_* bits in `bits` to their values in `status`.
  void UpdateModemStatus(DWORD bits, DWORD status);
  void RaiseError(DWORD errors);
  // A break condition on the line: CE_BREAK with EV_BREAK.
  void SignalBreak();
  void Hangup();
  void SetAutoDrain(bool on);
  void SetReportsTxEmpty(bool on);
  void SetReportableEvents(DWORD events);
  void SetWriteLimit(DWORD bytes);
  void Drain(size_t writes);
  size_t PendingWrites() const;
  DWORD OutQueue() const;
  std::string TakeOutput();
  void SetOnOutput(OutputHandler handler);
  bool WaitForOutput(size_t n, std::chrono::milliseconds timeout) const;
  DCB State() const;
  DWORD EventMask() const;
  DWORD Lines() const;
  DWORD InQueueSize() const;
  DWORD OutQueueSize() const;
  std::vector<DeviceCall> Calls() const;
  size_t CallCount(std::string_view op) const;
  size_t CallCount() const;
  void ClearCalls();
  void SetOnLines(LineHook hook);

 private:
  class Outbox;
  using CommEngine = detail::CommEngine;

  // Appends the call to the log when `session` is the open one; otherwise
  // fails with ERROR_INVALID_HANDLE (a call that raced with CloseHandle).
  bool Admit(uint64_t session, DeviceCall call);
  // Returns for a request left pending: ERROR_IO_PENDING on an overlapped
  // handle, else blocks until it is complete and returns its result.
  BOOL AwaitRequest(std::unique_lock<std::mutex>& lock, OVERLAPPED* rec, DWORD* transferred);
  void Completing(const CommEngine::Request&) override {}
  void Completed() override { changed_.notify_all(); }
  void Emit(const uint8_t* data, size_t len, Outbox& out);
  void DrainLocked(size_t writes, Outbox& out);
  // What a write of len bytes takes, within the write limit; EV_TXEMPTY
  // unless the device leaves it out. mutex_ is held.
  DWORD Taken(DWORD len) const;
  void ReportTxEmpty();
  bool TransmitHeld() const;
  void ResumeTransmit(Outbox& out);
  // The far end held back or let go as the input queue fills and empties
  // (DTR handshake, XOFF and XON).
  void UpdateInputFlow(Outbox& out);
  void SetLines(DWORD lines, Outbox& out);

  const int32_t port_;
  mutable std::mutex mutex_;
  // Completions, output and session changes.
  mutable std::condition_variable changed_;

  bool retired_ = false;
  uint64_t session_ = 0;  // 0: closed
  uint64_t lastSession_ = 0;
  bool overlapped_ = false;
  DWORD access_ = 0;
  bool hungUp_ = false;

  DCB dcb_;
  CommEngine engine_{*this};
  DWORD modem_ = 0;
  DWORD lines_ = 0;
  DWORD inQueueSize_ = 0;
  DWORD outQueueSize_ = 0;
  DWORD inputLimit_ = 0;
  std::deque<uint8_t> input_;  // reads are pending only while it is empty
  bool dtrHeld_ = false;   // DTR dropped by the DTR handshake
  bool xoffSent_ = false;  // XOFF sent by fInX, XON still owed

  bool autoDrain_ = true;
  bool reportsTxEmpty_ = true;
  DWORD reportableEvents_ = ~DWORD{0};
  DWORD writeLimit_ = 0;
  std::string output_;
  OutputHandler onOutput_;
  LineHook onLines_;
  std::vector<DeviceCall> calls_;
};

}  // namespace kep::os::sim
