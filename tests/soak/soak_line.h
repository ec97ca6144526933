// One soak line: a pseudo-terminal pair whose slave a component opens and
// whose master the far end drives, with the counters that the two sides
// share. Each counter has one writer; the other side reads it to pace itself.
#pragma once

#include <atomic>
#include <cstdint>

#include "kep/os.h"
#include "pty_pair.h"

namespace kepsoak {

struct SoakLine {
  SoakLine(int32_t Port, uint64_t Seed)
      : port(Port), toPortSeed(Seed * 2 + 1), fromPortSeed(Seed * 2 + 2) {
    pty.MapToPort(Port);
  }

  const int32_t port;
  kep::test::PtyPair pty;
  const uint64_t toPortSeed;    // the stream the far end writes
  const uint64_t fromPortSeed;  // the stream the component sends

  // Far end to component.
  std::atomic<uint64_t> written{0};  // far end: bytes written to the master
  std::atomic<uint64_t> taken{0};    // owner: bytes Receive handed out, checked
  // Owner: odd while the far end is to stop writing. Far end: the odd value
  // it has honoured; `written` is final once the two are equal.
  std::atomic<uint32_t> hold{0};
  std::atomic<uint32_t> heldAt{0};
  std::atomic<bool> farEndWaits{false};  // far end: out of credit, wake it when `taken` grows

  // Component to far end.
  std::atomic<uint64_t> verified{0};    // far end: bytes read from the master, checked
  std::atomic<bool> ownerWaits{false};  // owner: out of credit, wake it when `verified` grows
  std::atomic<bool> farEndCorrupt{false};
  std::atomic<uint64_t> farEndMismatchAt{0};
  std::atomic<bool> farEndFailed{false};  // the master reported an error or hang-up

  // Signalled by the far end for the owner thread (auto-reset event).
  kep::os::HANDLE ownerWake = nullptr;
};

}  // namespace kepsoak
