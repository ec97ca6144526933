// Internal: when a driver holds the far end back because its input queue is
// filling (DTR_CONTROL_HANDSHAKE drops DTR, fInX sends XOFF), as Windows
// drivers decide it: from the moment fewer than XoffLim bytes are free until
// no more than XonLim are queued. Pure, so that every backend follows the
// same thresholds.
#pragma once

#include <cstddef>

#include "kep/os.h"

namespace kep::os::detail {

// Whether the far end is to be held, given whether it is held now and how
// many bytes the input queue holds and has room for.
constexpr bool HoldsInput(bool held, size_t queued, size_t room, const DCB& dcb) {
  // Still short of room keeps the hold even where XonLim would end it, so
  // that limits that overlap cannot make the line flap.
  if (room < dcb.XoffLim) return true;
  return held && queued > dcb.XonLim;
}

}  // namespace kep::os::detail
