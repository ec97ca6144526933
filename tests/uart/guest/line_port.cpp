#include "line_port.h"

#include "peer_link.h"
#include "pump.h"

namespace kep::uart {

namespace {

// The line runs at no less than its nominal rate, which moves a byte in
// under 0.1 ms: a transfer that moved nothing for this long has stalled.
constexpr auto kStalled = 5s;

}  // namespace

LinePort::LinePort(bool RtsCts) {
  port.SetPort(kLinePort);
  port.SetBaudRate(kBaseRate);
  port.FlowCtrl()->SetTxCtsFlow(RtsCts);
  port.FlowCtrl()->SetRxRtsControl(RtsCts ? rtsHandshake : rtsEnable);
  port.SetOnDataAvailable([this](TObject*) {
    const size_t had = received.size();
    received.resize(had + port.RxCount());
    received.resize(had + port.Receive(received.data() + had, static_cast<int32_t>(received.size() - had)));
  });
  port.SetOnSendProgress([this](TObject*, int32_t Count) { progress += Count; });
  port.SetOnDataSent([this](TObject*) { ++dataSent; });
  port.SetOnError([this](TObject*, uint32_t Error) { errors.push_back(Error); });
}

SinkState LinePort::WaitForSink(uint64_t Count, std::chrono::milliseconds Patience) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + Patience;
  const int sentBefore = dataSent;
  SinkState sink = AskSink();
  auto lastMove = Clock::now();
  while ((sink.received < Count || dataSent == sentBefore) && Clock::now() < deadline &&
         Clock::now() - lastMove < kStalled) {
    test::PumpFor(100ms);
    const SinkState now = AskSink();
    if (now.received != sink.received || dataSent != sentBefore) lastMove = Clock::now();
    sink = now;
  }
  return sink;
}

}  // namespace kep::uart
