// Two simulated ports joined by a null-modem cable.
#include "device_impl.h"
#include "registry.h"

namespace kep::os::sim {

namespace {

// What the far side's modem inputs see of one side's output lines.
DWORD CrossedLines(DWORD lines) {
  DWORD status = 0;
  if (lines & LINE_RTS) status |= MS_CTS_ON;
  if (lines & LINE_DTR) status |= MS_DSR_ON | MS_RLSD_ON;
  return status;
}

// Wires `from`'s output and lines to `to`. The cable holds the devices
// weakly: a side that is gone just stops passing things on.
void Wire(const std::shared_ptr<Device::Impl>& from, const std::shared_ptr<Device::Impl>& to) {
  const std::weak_ptr<Device::Impl> weakFrom = from;
  const std::weak_ptr<Device::Impl> weakTo = to;
  from->SetOnOutput([weakTo](const uint8_t* data, size_t len) {
    if (const auto target = weakTo.lock()) target->Deliver(data, len);
  });
  from->SetOnLines([weakFrom, weakTo](bool breakStarted) {
    const auto source = weakFrom.lock();
    const auto target = weakTo.lock();
    if (!source || !target) return;
    // The lines are read now, not passed along: of changes that race, the
    // last state wins on the far side.
    target->UpdateModemStatus(MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON, CrossedLines(source->Lines()));
    if (breakStarted) target->SignalBreak();
  });
  to->UpdateModemStatus(MS_CTS_ON | MS_DSR_ON | MS_RLSD_ON, CrossedLines(from->Lines()));
}

}  // namespace

struct NullModemPair::State {
  State(int32_t portA, int32_t portB) : a(portA), b(portB) {
    const auto implA = registry::Find(portA);
    const auto implB = registry::Find(portB);
    Wire(implA, implB);
    Wire(implB, implA);
  }
  Device a;
  Device b;
};

NullModemPair::NullModemPair(int32_t portA, int32_t portB)
    : state_(std::make_unique<State>(portA, portB)) {}

NullModemPair::~NullModemPair() = default;

Device& NullModemPair::A() { return state_->a; }
Device& NullModemPair::B() { return state_->b; }

}  // namespace kep::os::sim
