// The serial semantics of kep::os, written once and run on every backend.
//
// A backend's test file supplies the far end of the line as a SerialPeer and
// instantiates the suite with it:
//
//   #include "serial_contract.h"
//   INSTANTIATE_TEST_SUITE_P(Sim, SerialContract,
//       ::testing::Values(kep::test::SerialBackend{"sim", &MakeSimPeer}),
//       kep::test::BackendName);
//
// The header defines the tests, so include it in one file per test
// executable only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "hand_over_window.h"
#include "kep/os.h"
#include "os_handles.h"

namespace kep::test {

// The far end of the line under test. Each test gets a fresh one, and the
// port it names is free at the start.
class SerialPeer {
 public:
  virtual ~SerialPeer() = default;
  // The port number (\\.\COMn) that names the device under test.
  virtual int32_t Port() const = 0;
  // The far end transmits: the bytes arrive at the port.
  virtual void Send(std::string_view bytes) = 0;
  // What the far end has received from the port: waits until at least n
  // bytes have come or the time-out has passed, then returns all that came.
  virtual std::string Receive(size_t n, std::chrono::milliseconds timeout) = 0;
  // Whether SetModemStatus drives the port's modem inputs.
  virtual bool HasModemLines() const = 0;
  virtual void SetModemStatus(os::DWORD status) = 0;  // MS_* bits
  // The far end goes away for good.
  virtual void Hangup() = 0;
  // The error that the port's requests fail with after Hangup.
  virtual os::DWORD HangupError() const = 0;
};

struct SerialBackend {
  std::string name;
  // A fresh far end; null when the backend cannot run here (the tests skip).
  std::function<std::unique_ptr<SerialPeer>()> makePeer;
};

inline void PrintTo(const SerialBackend& backend, std::ostream* os) { *os << backend.name; }

inline std::string BackendName(const ::testing::TestParamInfo<SerialBackend>& info) {
  return info.param.name;
}

// A port number that resolves to nothing.
inline int32_t UnmappedPort() {
  for (int32_t n = 2147483000;; ++n) {
    if (os::PortPath(n).empty()) return n;
  }
}

class SerialContract : public ::testing::TestWithParam<SerialBackend> {
 protected:
  void SetUp() override {
    peer_ = GetParam().makePeer();
    if (!peer_) GTEST_SKIP() << GetParam().name << " devices are not available here";
  }

  os::HANDLE Open(os::DWORD flags = os::FILE_FLAG_OVERLAPPED) { return OpenPort(peer_->Port(), flags); }

  // Opens the port for overlapped use with `mask` as its event mask.
  void OpenWithMask(os::DWORD mask) {
    port_ = Handle(Open());
    ASSERT_TRUE(port_.Valid()) << "CreateFileW failed with " << os::GetLastError();
    ASSERT_TRUE(os::SetCommMask(port_.Get(), mask));
  }

  // Arms the device-event wait wait_, which must stay pending.
  void ArmPendingWait() {
    waitMask_ = kSentinel;
    ASSERT_FALSE(os::WaitCommEvent(port_.Get(), &waitMask_, &wait_.record));
    ASSERT_EQ(os::GetLastError(), os::ERROR_IO_PENDING);
    EXPECT_FALSE(wait_.Signalled());
  }

  // Waits for the next device event: completed at once or after pending.
  os::DWORD NextEvent() {
    if (os::WaitCommEvent(port_.Get(), &waitMask_, &wait_.record)) return waitMask_;
    EXPECT_EQ(os::GetLastError(), os::ERROR_IO_PENDING);
    if (!wait_.Signalled(kPatienceMs)) {
      ADD_FAILURE() << "no device event came";
      os::DWORD mask = 0;
      os::GetCommMask(port_.Get(), &mask);
      os::SetCommMask(port_.Get(), mask);  // ends the wait
    }
    os::DWORD transferred = 0;
    EXPECT_TRUE(os::GetOverlappedResult(port_.Get(), &wait_.record, &transferred, os::TRUE));
    return waitMask_;
  }

  // Waits until the input queue holds at least n bytes; the mask must hold
  // EV_RXCHAR.
  os::DWORD WaitForInput(os::DWORD n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
    for (;;) {
      os::COMSTAT stat{};
      EXPECT_TRUE(os::ClearCommError(port_.Get(), nullptr, &stat));
      if (stat.cbInQue >= n || std::chrono::steady_clock::now() > deadline) return stat.cbInQue;
      NextEvent();
    }
  }

  std::unique_ptr<SerialPeer> peer_;
  // The device-event wait; declared before port_, so that closing the port
  // ends a wait that a failed test left pending while the record still exists.
  Overlapped wait_;
  os::DWORD waitMask_ = 0;
  Handle port_;
};

// ---- opening ------------------------------------------------------------

TEST_P(SerialContract, OpensByEitherNameAndOnlyOnce) {
  using namespace kep::os;
  SetLastError(kSentinel);
  Handle first(Open());
  ASSERT_TRUE(first.Valid()) << "CreateFileW failed with " << GetLastError();
  EXPECT_EQ(GetLastError(), kSentinel);

  EXPECT_EQ(Open(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

  first.Reset();
  Handle second(CreateFileW(PortName(peer_->Port(), false).c_str(),
                                      GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OVERLAPPED, nullptr));
  EXPECT_TRUE(second.Valid()) << "\"COMn\" failed with " << GetLastError();
}

TEST_P(SerialContract, NamesOfNoPortAreNotFound) {
  using namespace kep::os;
  const std::u16string names[] = {
      PortName(UnmappedPort()),
      u"\\\\.\\COM0",
      u"\\\\.\\COM2147483648",
      u"\\\\.\\COM",
      u"\\\\.\\COM1x",
      u"\\\\.\\COM-1",
      u"\\\\.\\LPT1",
      u"",
  };
  for (const auto& name : names) {
    SetLastError(0);
    EXPECT_EQ(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                          FILE_FLAG_OVERLAPPED, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND) << "name of " << name.size() << " units";
  }
}

TEST_P(SerialContract, RefusesSharingAndCreation) {
  using namespace kep::os;
  const auto name = PortName(peer_->Port());
  constexpr DWORD kShareRead = 1;
  constexpr DWORD kCreateAlways = 2;
  EXPECT_EQ(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, kShareRead, nullptr,
                        OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, kCreateAlways,
                        FILE_FLAG_OVERLAPPED, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// ---- line settings ------------------------------------------------------

TEST_P(SerialContract, StateRoundTripsAndIsFullyWritten) {
  using namespace kep::os;
  ASSERT_NO_FATAL_FAILURE(OpenWithMask(EV_RXCHAR));
  SetLastError(kSentinel);
  ExpectFullyWritten<DCB>([&](DCB& dcb) { EXPECT_TRUE(GetCommState(port_.Get(), &dcb)); },
                                    "GetCommState");
  DCB dcb{};
  ASSERT_TRUE(GetCommState(port_.Get(), &dcb));
  EXPECT_EQ(dcb.DCBlength, sizeof(DCB));
  dcb.BaudRate = 19200;
  dcb.ByteSize = 7;
  dcb.Parity = EVENPARITY;
  dcb.StopBits = TWOSTOPBITS;
  ASSERT_TRUE(SetCommState(port_.Get(), &dcb));
  DCB back{};
  ASSERT_TRUE(GetCommState(port_.Get(), &back));
  EXPECT_EQ(back.BaudRate, 19200u);
  EXPECT_EQ(back.ByteSize, 7);
  EXPECT_EQ(back.Parity, EVENPARITY);
  EXPECT_EQ(back.StopBits, TWOSTOPBITS);
  EXPECT_EQ(GetLastError(), kSentinel);
}

TEST_P(SerialContract, RefusesInvalidStates) {
  using namespace kep::os;
  ASSERT_NO_FATAL_FAILURE(OpenWithMask(EV_RXCHAR));
  DCB valid{};
  ASSERT_TRUE(GetCommState(port_.Get(), &valid));
  const struct {
    const char* what;
    std::function<void(DCB&)> spoil;
  } cases[] = {
      {"4 data bits", [](DCB& d) { d.ByteSize = 4; }},
      {"9 data bits", [](DCB& d) { d.ByteSize = 9; }},
      {"parity 5", [](DCB& d) { d.Parity = 5; }},
      {"stop bits 3", [](DCB& d) { d.StopBits = 3; }},
      {"baud rate 0", [](DCB& d) { d.BaudRate = 0; }},
  };
  for (const auto& c : cases) {
    DCB dcb = valid;
    c.spoil(dcb);
    SetLastError(0);
    EXPECT_FALSE(SetCommState(port_.Get(), &dcb)) << c.what;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << c.what;
    DCB now{};
    ASSERT_TRUE(GetCommState(port_.Get(), &now));
    EXPECT_EQ(std::memcmp(&now, &valid, sizeof now), 0) << c.what << " changed the state";
  }
}

// ---- device events and reading --------------------------------------------

TEST_P(SerialContract, ArrivalCompletesAPendingWait) {
  using namespace kep::os;
  ASSERT_NO_FATAL_FAILURE(OpenWithMask(EV_RXCHAR));
  ASSERT_NO_FATAL_FAILURE(ArmPendingWait());
  DWORD transferred = 0;
  EXPECT_FALSE(GetOverlappedResult(port_.Get(), &wait_.record, &transferred, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);

  peer_->Send("abc");
  ASSERT_TRUE(wait_.Signalled(kPatienceMs));
  SetLastError(kSentinel);
  EXPECT_TRUE(GetOverlappedResult(port_.Get(), &wait_.record, &transferred, FALSE));
  EXPECT_EQ(waitMask_, EV_RXCHAR);

  ASSERT_EQ(WaitForInput(3), 3u);
  ExpectFullyWritten<COMSTAT>(
      [&](COMSTAT& stat) { EXPECT_TRUE(ClearCommError(port_.Get(), nullptr, &stat)); }, "ClearCommError");
  DWORD errors = kSentinel;
  COMSTAT stat{};
  ASSERT_TRUE(ClearCommError(port_.Get(), &errors, &stat));
  EXPECT_EQ(errors, 0u);
  EXPECT_EQ(stat.cbInQue, 3u);
  EXPECT_EQ(stat.cbOutQue, 0u);

  // The communication thread's read: what is queued, with a record of its own
  // that has no event, completing at once.
  OVERLAPPED read{};
  char buffer[8] = {};
  DWORD got = 0;
  EXPECT_TRUE(ReadFile(port_.Get(), buffer, 3, &got, &read));
  EXPECT_EQ(got, 3u);
  EXPECT_EQ(std::string(buffer, got), "abc");
  EXPECT_EQ(GetLastError(), kSentinel);
}

// While the thread that waits for the port's events hands an arrival over to
// another thread (SendMessageW) and waits for the answer, no call is made on
// the port; what the far end sends meanwhile still goes into the input
// queue, as a driver takes it while the application is busy: far more than
// a terminal holds, every byte in order.
TEST_P(SerialContract, InputGoesOnIntoTheQueueWhileTheWaiterHandsAnArrivalOver) {
  using namespace kep::os;
  // More than a terminal layer holds at once: a streaming line.
  constexpr size_t kFirst = 8 << 10;
  ASSERT_NO_FATAL_FAILURE(OpenWithMask(EV_RXCHAR));
  ASSERT_TRUE(SetupComm(port_.Get(), 1 << 20, 4096));
  std::string data(600000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7) ^ (i >> 11));
  HandOverWindow window([&] { peer_->Send(std::string_view(data).substr(kFirst)); });
  ASSERT_NE(window.get(), nullptr);
  peer_->Send(std::string_view(data).substr(0, kFirst));

  std::string received;
  std::thread waiter([&] {
    ASSERT_EQ(NextEvent(), EV_RXCHAR);
    ASSERT_GE(WaitForInput(kFirst), kFirst);
    EXPECT_EQ(SendMessageW(window.get(), HandOverWindow::kHandOver, 0, 0), 1);
    OVERLAPPED read{};
    while (received.size() < data.size()) {
      const DWORD queued = WaitForInput(1);
      ASSERT_GT(queued, 0u) << received.size() << " of " << data.size() << " bytes";
      std::string piece(queued, '\0');
      DWORD got = 0;
      ASSERT_TRUE(ReadFile(port_.Get(), piece.data(), queued, &got, &read));
      received.append(piece, 0, got);
    }
  });
  EXPECT_TRUE(window.ServeOnce(std::chrono::seconds(30)));
  waiter.join();
  EXPECT_TRUE(received == data) << received.size() << " of " << data.size() << " bytes, or they differ";
}

TEST_P(SerialContract, NewMaskEndsAPendingWait) {
  using namespace kep::os;
  ASSERT_NO_FATAL_FAILURE(OpenWithMask(EV_RXCHAR));
  ASSERT_NO_FATAL_FAILURE(ArmPendingWait());
  ASSERT_TRUE(SetCommMask(port_.Get(), EV_RXCHAR | EV_TXEMPTY));
  ASSERT_TRUE(wait_.Signalled(kPatienceMs));
  DWORD transferred = 0;
  EXPECT_TRUE(GetOverlappedResult(port_.Get(), &wait_.record, &transferred, FALSE));
  EXPECT_EQ(waitMask_, 0u);
  DWORD now = 0;
  ASSERT_TRUE(GetCommMask(port_.Get(), &now));
  EXPECT_EQ(now, EV_RXCHAR | EV_TXEMPTY);
}

TEST_P(SerialContract, CloseHandleEndsAPendingWaitBeforeReturning) {
  using namespace kep::os;
  ASSERT_NO_FATAL_FAILURE(OpenWithMask(EV_RXCHAR));
  ASSERT_NO_FATAL_FAILURE(ArmPendingWait());
  const HANDLE closed = port_.Release();
  ASSERT_TRUE(CloseHandle(closed));
  EXPECT_TRUE(wait_.Signalled());
  EXPECT_EQ(wait_.record.Internal, ERROR_OPERATION_ABORTED);
  EXPECT_FALSE(GetCommMask(closed, &waitMask_));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_P(SerialContract, HangupEndsRequestsAndLaterOnesFailAtOnce) {
  using namespace kep::os;
  ASSERT_NO_FATAL_FAILURE(OpenWithMask(EV_RXCHAR));
  ASSERT_NO_FATAL_FAILURE(ArmPendingWait());
  peer_->Hangup();
  ASSERT_TRUE(wait_.Signalled(kPatienceMs));
  DWORD transferred = 0;
  EXPECT_FALSE(GetOverlappedResult(port_.Get(), &wait_.record, &transferred, FALSE));
  EXPECT_EQ(GetLastError(), peer_->HangupError());

  // A loop that re-arms its wait must block, not spin: the new wait fails at
  // once and leaves its event unsignalled.
  EXPECT_FALSE(WaitCommEvent(port_.Get(), &waitMask_, &wait_.record));
  EXPECT_EQ(GetLastError(), peer_->HangupError());
  EXPECT_FALSE(wait_.Signalled());
  char buffer[4];
  DWORD got = 0;
  OVERLAPPED read{};
  EXPECT_FALSE(ReadFile(port_.Get(), buffer, sizeof buffer, &got, &read));
  EXPECT_EQ(GetLastError(), peer_->HangupError());
  COMSTAT stat{};
  EXPECT_FALSE(ClearCommError(port_.Get(), nullptr, &stat));
  EXPECT_EQ(GetLastError(), peer_->HangupError());
}

TEST_P(SerialContract, PurgeDropsInputAndAbortsReads) {
  using namespace kep::os;
  ASSERT_NO_FATAL_FAILURE(OpenWithMask(EV_RXCHAR));
  peer_->Send("data");
  ASSERT_EQ(WaitForInput(4), 4u);
  SetLastError(kSentinel);
  ASSERT_TRUE(PurgeComm(port_.Get(), PURGE_RXABORT | PURGE_RXCLEAR));
  COMSTAT stat{};
  ASSERT_TRUE(ClearCommError(port_.Get(), nullptr, &stat));
  EXPECT_EQ(stat.cbInQue, 0u);
  EXPECT_TRUE(PurgeComm(port_.Get(), PURGE_TXABORT | PURGE_TXCLEAR));
  EXPECT_EQ(GetLastError(), kSentinel);

  Overlapped read;
  char buffer[8];
  DWORD got = 0;
  ASSERT_FALSE(ReadFile(port_.Get(), buffer, sizeof buffer, &got, &read.record));
  ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
  ASSERT_TRUE(PurgeComm(port_.Get(), PURGE_RXABORT));
  ASSERT_TRUE(read.Signalled(kPatienceMs));
  EXPECT_FALSE(GetOverlappedResult(port_.Get(), &read.record, &got, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);

  EXPECT_FALSE(PurgeComm(port_.Get(), 0x10));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// Cancelling one record leaves the thread's other requests alone; CancelIo
// ends every request the calling thread made.
TEST_P(SerialContract, CancelIoExEndsOnlyTheGivenRequest) {
  using namespace kep::os;
  ASSERT_NO_FATAL_FAILURE(OpenWithMask(EV_RXCHAR));
  ASSERT_NO_FATAL_FAILURE(ArmPendingWait());
  Overlapped read;
  char buffer[8];
  DWORD got = 0;
  ASSERT_FALSE(ReadFile(port_.Get(), buffer, sizeof buffer, &got, &read.record));
  ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);

  ASSERT_TRUE(CancelIoEx(port_.Get(), &read.record));
  ASSERT_TRUE(read.Signalled(kPatienceMs));
  EXPECT_FALSE(GetOverlappedResult(port_.Get(), &read.record, &got, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
  EXPECT_FALSE(wait_.Signalled());
  EXPECT_FALSE(CancelIoEx(port_.Get(), &read.record));
  EXPECT_EQ(GetLastError(), ERROR_NOT_FOUND);

  ASSERT_TRUE(CancelIo(port_.Get()));
  ASSERT_TRUE(wait_.Signalled(kPatienceMs));
  EXPECT_FALSE(GetOverlappedResult(port_.Get(), &wait_.record, &got, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
}

TEST_P(SerialContract, ModemInputsAreReported) {
  using namespace kep::os;
  if (!peer_->HasModemLines()) GTEST_SKIP() << "the far end drives no modem lines";
  ASSERT_NO_FATAL_FAILURE(OpenWithMask(EV_CTS | EV_DSR));
  ASSERT_NO_FATAL_FAILURE(ArmPendingWait());
  peer_->SetModemStatus(MS_CTS_ON);
  ASSERT_TRUE(wait_.Signalled(kPatienceMs));
  EXPECT_EQ(waitMask_, EV_CTS);
  ExpectFullyWritten<DWORD>(
      [&](DWORD& status) { EXPECT_TRUE(GetCommModemStatus(port_.Get(), &status)); }, "GetCommModemStatus");
  DWORD status = 0;
  ASSERT_TRUE(GetCommModemStatus(port_.Get(), &status));
  EXPECT_EQ(status, MS_CTS_ON);
}

// ---- writing ------------------------------------------------------------

TEST_P(SerialContract, WriteReachesTheFarEndAndReportsTxEmpty) {
  using namespace kep::os;
  ASSERT_NO_FATAL_FAILURE(OpenWithMask(EV_TXEMPTY));
  SetLastError(kSentinel);
  Overlapped write;
  const std::string text = "hello";
  DWORD written = 0;
  if (!WriteFile(port_.Get(), text.data(), static_cast<DWORD>(text.size()), &written, &write.record)) {
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    SetLastError(kSentinel);
  }
  ASSERT_TRUE(GetOverlappedResult(port_.Get(), &write.record, &written, TRUE));
  EXPECT_EQ(written, text.size());
  EXPECT_EQ(NextEvent(), EV_TXEMPTY);
  EXPECT_EQ(peer_->Receive(text.size(), std::chrono::milliseconds(kPatienceMs)), text);
  EXPECT_EQ(GetLastError(), kSentinel);
}

// ---- handles without FILE_FLAG_OVERLAPPED ------------------------------------

TEST_P(SerialContract, PlainHandleBlocksUntilDone) {
  using namespace kep::os;
  Handle port(Open(0));
  ASSERT_TRUE(port.Valid()) << "CreateFileW failed with " << GetLastError();
  ASSERT_TRUE(SetCommMask(port.Get(), EV_RXCHAR));
  peer_->Send("xy");
  DWORD mask = 0;
  ASSERT_TRUE(WaitCommEvent(port.Get(), &mask, nullptr));
  EXPECT_EQ(mask, EV_RXCHAR);
  char buffer[2];
  DWORD got = 0;
  ASSERT_TRUE(ReadFile(port.Get(), buffer, sizeof buffer, &got, nullptr));
  EXPECT_EQ(std::string(buffer, got), "xy");
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(port.Get(), "z", 1, &written, nullptr));
  EXPECT_EQ(written, 1u);
  EXPECT_EQ(peer_->Receive(1, std::chrono::milliseconds(kPatienceMs)), "z");
}

}  // namespace kep::test
