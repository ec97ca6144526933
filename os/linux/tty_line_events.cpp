/*
 * Compares two samples of a tty through two tables that pair a change counter with its bit.
 * Changed lines are gathered as MS_* bits before ModemEventsOf maps them, so a line noticed by
 * both its level and its counter is reported once.
 */
#include "tty_line_events.h"

#include <sys/ioctl.h>

#include "modem_events.h"

namespace kep::os::detail {

namespace {

struct LineRule {
  DWORD status;              // MS_* bit of the line
  int LineSnapshot::*count;  // its change counter
};

constexpr LineRule kLineRules[] = {
    {MS_CTS_ON, &LineSnapshot::cts},
    {MS_DSR_ON, &LineSnapshot::dsr},
    {MS_RLSD_ON, &LineSnapshot::dcd},
};

struct ErrorRule {
  int LineSnapshot::*count;
  DWORD error;
};

constexpr ErrorRule kErrorRules[] = {
    {&LineSnapshot::frame, CE_FRAME},       {&LineSnapshot::overrun, CE_OVERRUN},
    {&LineSnapshot::parity, CE_RXPARITY},   {&LineSnapshot::brk, CE_BREAK},
    {&LineSnapshot::bufOverrun, CE_RXOVER},
};

}  // namespace

LineChanges DiffLineSnapshots(const LineSnapshot& before, const LineSnapshot& after) {
  // Both samples need counters: against a sample without them, whose fields stay 0, a driver's
  // running total would pass for a change.
  const bool counted = before.hasCounters && after.hasCounters;
  const auto countChanged = [&](int LineSnapshot::*count) {
    return counted && before.*count != after.*count;
  };
  DWORD changedLines = (before.modem ^ after.modem) & ~DWORD{MS_RING_ON};
  for (const auto& rule : kLineRules) {
    // Adds what the levels miss: CTS on in both samples but cts gone from 4 to 6 still sets
    // MS_CTS_ON.
    if (countChanged(rule.count)) changedLines |= rule.status;
  }
  const bool ringStarted = !(before.modem & MS_RING_ON) && (after.modem & MS_RING_ON);
  // With counters the ring level is ignored, so a ring still going on, rng unchanged, gives no
  // event yet.
  if (counted ? countChanged(&LineSnapshot::rng) : ringStarted) changedLines |= MS_RING_ON;
  LineChanges changes;
  changes.events = ModemEventsOf(changedLines);
  for (const auto& rule : kErrorRules) {
    if (countChanged(rule.count)) changes.errors |= rule.error;
  }
  if (changes.errors & (CE_FRAME | CE_OVERRUN | CE_RXPARITY)) changes.events |= EV_ERR;
  if (changes.errors & CE_BREAK) changes.events |= EV_BREAK;
  return changes;
}

DWORD ModemStatusFromLines(int lines) {
  DWORD status = 0;
  if (lines & TIOCM_CTS) status |= MS_CTS_ON;
  if (lines & TIOCM_DSR) status |= MS_DSR_ON;
  if (lines & TIOCM_RNG) status |= MS_RING_ON;
  if (lines & TIOCM_CAR) status |= MS_RLSD_ON;
  return status;
}

}  // namespace kep::os::detail
