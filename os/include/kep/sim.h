// Simulated serial devices: in-memory ports for tests and demos.
//
// A sim::Device registers a port number; CreateFileW("\\.\COMn") then opens it
// like any other port, through the same kep::os calls. The Device object is the
// far end of the line: it plays the hardware that the port talks to. A
// NullModemPair wires two such ports to each other.
//
// Thread safety: every member may be called from any thread. Calls that report
// device events (Deliver, SetModemStatus, RaiseError, Drain, Hangup) complete a
// pending WaitCommEvent of the port on the calling thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kep/os.h"

namespace kep::os::sim {

// Output lines driven by the port (EscapeCommFunction, DCB DTR/RTS control).
inline constexpr DWORD LINE_DTR = 0x0001;
inline constexpr DWORD LINE_RTS = 0x0002;
inline constexpr DWORD LINE_BREAK = 0x0004;
inline constexpr DWORD LINE_XOFF = 0x0008;  // transmission held by SETXOFF

// One call of the boundary on a simulated port, in the order the port saw it.
struct DeviceCall {
  std::string op;  // the kep::os function name, e.g. "SetCommState"
  // Arguments by op: SetupComm (in, out); SetCommMask (mask); PurgeComm
  // (flags); EscapeCommFunction (code); ReadFile and WriteFile (bytes asked,
  // bytes done at once); CreateFileW (access, flags).
  DWORD arg1 = 0;
  DWORD arg2 = 0;
  DCB dcb{};  // GetCommState: what was returned; SetCommState: what was written
};

class KEP_API Device {
 public:
  // Registers port n as simulated; fails (kep::os last error set, throws
  // std::runtime_error) when n is already registered. Unregistered, and any
  // open handle of it hung up, when destroyed.
  explicit Device(int32_t port);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  int32_t Port() const;
  bool IsOpen() const;  // a handle of the port is open

  // ---- the line towards the port -----------------------------------------
  // Queues bytes for the port to read and reports EV_RXCHAR: each call is one
  // arrival, so a test chooses the read boundaries.
  void Deliver(const void* data, size_t len);
  void Deliver(std::string_view bytes) { Deliver(bytes.data(), bytes.size()); }
  // Bytes the port has not read yet.
  DWORD InQueue() const;
  // Input queue size limit in bytes (0: unlimited, the default). Bytes beyond
  // it are dropped and reported as CE_RXOVER with EV_ERR.
  void SetInputLimit(DWORD bytes);
  // MS_* bits; changed CTS, DSR, RING and RLSD lines are reported as EV_CTS,
  // EV_DSR, EV_RING and EV_RLSD.
  void SetModemStatus(DWORD status);
  // Sets CE_* flags (cleared by the port's ClearCommError) and reports EV_ERR.
  void RaiseError(DWORD errors);
  // The device is gone: pending and later waits, reads and writes of the port
  // fail with ERROR_BAD_COMMAND. Irreversible for the handle that is open.
  void Hangup();

  // ---- the line from the port --------------------------------------------
  // Auto-drain (the default): a write completes at once and EV_TXEMPTY
  // follows. Without it, writes stay pending, with their bytes read only when
  // Drain runs, until Drain completes them.
  void SetAutoDrain(bool on);
  // Like some USB drivers, the device may never report EV_TXEMPTY (on by
  // default).
  void SetReportsTxEmpty(bool on);
  // The EV_* events the device can report (all by default): a SetCommMask
  // that asks for none of them fails with ERROR_NOT_SUPPORTED, as a driver
  // without them refuses it.
  void SetReportableEvents(DWORD events);
  // Most bytes one write takes (0: all, the default): a write given more
  // ends with that many, as one that a driver's write time-out ends does.
  void SetWriteLimit(DWORD bytes);
  // Completes up to `writes` pending writes (all by default), copying their
  // bytes out of the caller's memory; reports EV_TXEMPTY once none is left.
  void Drain(size_t writes = SIZE_MAX);
  size_t PendingWrites() const;
  DWORD OutQueue() const;  // bytes in pending writes
  // Everything the port has written (and that was drained) since the last call.
  std::string TakeOutput();
  // Called with each drained block, on the thread that drained it; replaces
  // the collection of TakeOutput while set.
  void SetOnOutput(std::function<void(const uint8_t* data, size_t len)> handler);
  // Waits until the port has written at least n bytes not yet taken.
  bool WaitForOutput(size_t n, std::chrono::milliseconds timeout) const;

  // ---- state the port has set --------------------------------------------
  DCB State() const;
  DWORD EventMask() const;
  DWORD Lines() const;  // LINE_* bits
  DWORD InQueueSize() const;   // SetupComm's input size
  DWORD OutQueueSize() const;  // SetupComm's output size

  // ---- call log ----------------------------------------------------------
  std::vector<DeviceCall> Calls() const;
  size_t CallCount(std::string_view op) const;
  size_t CallCount() const;
  // Forgets the log and gives its memory back.
  void ClearCalls();

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// Two simulated ports wired as a null-modem cable: what one writes the other
// reads; RTS drives the other's CTS, DTR its DSR and RLSD; break reaches the
// other side as CE_BREAK.
class KEP_API NullModemPair {
 public:
  NullModemPair(int32_t portA, int32_t portB);
  ~NullModemPair();
  Device& A();
  Device& B();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kep::os::sim
