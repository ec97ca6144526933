// The connection the demo runs over: a port number for the component, and
// the far end for the device peer. Two kinds: a simulated null-modem cable
// (kep::os::sim), and a real pseudo-terminal pair with the peer on the master
// (posix/pty_cable.cpp; Windows has none).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "owner_loop.h"

namespace kepcom {

class DemoCable {
 public:
  virtual ~DemoCable() = default;

  // ---- owner thread ----
  // The port number the component opens.
  virtual int32_t ComponentPort() const = 0;
  // What the peer's end is, for the demo's introduction.
  virtual std::string PeerEnd() const = 0;
  // Whether the line has CTS/DSR and line errors; a pseudo-terminal has neither.
  virtual bool HasModemLines() const = 0;
  // A fault on the component's line (CE_* flags); only where HasModemLines.
  virtual void RaiseLineError(uint32_t Errors) = 0;

  // ---- the peer's thread ----
  // Called once on the peer's thread, before anything else of this group.
  virtual void OpenPeerEnd() = 0;
  // Raises RuntimeError when the bytes cannot be written by Deadline.
  virtual void Write(std::string_view Bytes, Clock::time_point Deadline) = 0;
  // Up to Len bytes, waiting until Deadline for the first; 0 when none came.
  virtual size_t Read(uint8_t* Buffer, size_t Len, Clock::time_point Deadline) = 0;
  // The peer's RTS and DTR outputs, which are the component's CTS and DSR.
  virtual void SetRts(bool On) = 0;
  virtual void SetDtr(bool On) = 0;
  virtual void SendBreak() = 0;
  // Called once on the peer's thread before it ends.
  virtual void ClosePeerEnd() = 0;
};

// Simulated ports on two free port numbers, wired as a null-modem cable.
std::unique_ptr<DemoCable> MakeSimulatedCable();
// A pseudo-terminal pair; the component's port number is mapped to the slave.
std::unique_ptr<DemoCable> MakePseudoTerminalCable();

}  // namespace kepcom
