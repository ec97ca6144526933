// Device events of a tty as snapshot plus diff: the modem lines and the
// driver's error counters are sampled, and what changed between two samples
// becomes events (EV_*) and line errors (CE_*).
#pragma once

#include "kep/os.h"

namespace kep::os::detail {

struct LineSnapshot {
  DWORD modem = 0;  // MS_* bits; 0 where the driver has no modem lines
  // Whether the counters below are the driver's (TIOCGICOUNT). They only
  // grow, so they also tell of a line that changed and changed back between
  // two samples.
  bool hasCounters = false;
  int cts = 0;
  int dsr = 0;
  int rng = 0;
  int dcd = 0;
  int frame = 0;
  int overrun = 0;
  int parity = 0;
  int brk = 0;
  int bufOverrun = 0;
};

struct LineChanges {
  DWORD events = 0;  // EV_CTS, EV_DSR, EV_RLSD, EV_RING, EV_ERR, EV_BREAK
  DWORD errors = 0;  // CE_FRAME, CE_OVERRUN, CE_RXPARITY, CE_BREAK, CE_RXOVER
};

// EV_ERR stands for frame, overrun and parity errors, as on Windows; an
// overflow of the input buffer is only a line error (CE_RXOVER). EV_RING
// tells of a ring that ended (the counter's trailing edge) or, without
// counters, of the ring line turning on.
LineChanges DiffLineSnapshots(const LineSnapshot& before, const LineSnapshot& after);

// TIOCM_* line bits as MS_* modem status bits.
DWORD ModemStatusFromLines(int lines);

}  // namespace kep::os::detail
