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
#include <utility>

#include "kep/os.h"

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

namespace contract {

using namespace std::chrono_literals;
using namespace kep::os;

// Long enough never to fire on a loaded machine; waits end as soon as the
// awaited thing happens.
constexpr DWORD kPatienceMs = 5000;
constexpr DWORD kSentinel = 0xdeadbeef;

inline std::u16string PortName(int32_t port, bool devicePrefix = true) {
  std::u16string name = devicePrefix ? u"\\\\.\\COM" : u"COM";
  for (const char c : std::to_string(port)) name.push_back(static_cast<char16_t>(c));
  return name;
}

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(Handle&& other) noexcept : h_(other.release()) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      Close();
      h_ = other.release();
    }
    return *this;
  }
  ~Handle() { Close(); }
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  void Close() {
    if (valid()) CloseHandle(h_);
    h_ = nullptr;
  }
  // The handle is closed by the test itself.
  HANDLE release() { return std::exchange(h_, nullptr); }

 private:
  HANDLE h_ = nullptr;
};

// An overlapped record with its own manual-reset event.
struct Overlapped {
  Overlapped() : event(CreateEventW(nullptr, TRUE, FALSE, nullptr)) { record.hEvent = event.get(); }
  OVERLAPPED record{};
  Handle event;
  bool Signalled(DWORD ms = 0) const { return WaitForSingleObject(event.get(), ms) == WAIT_OBJECT_0; }
};

// Runs `fill` into a value prefilled with 0x00 and into one prefilled with
// 0xFF: a member the call leaves unwritten makes the two differ.
template <class T, class Call>
void ExpectFullyWritten(Call&& fill, const char* what) {
  T zeros;
  T ones;
  std::memset(&zeros, 0x00, sizeof zeros);
  std::memset(&ones, 0xFF, sizeof ones);
  fill(zeros);
  fill(ones);
  EXPECT_EQ(std::memcmp(&zeros, &ones, sizeof zeros), 0) << what << " leaves members unwritten";
}

// A port number that resolves to nothing.
inline int32_t UnmappedPort() {
  for (int32_t n = 2147483000;; ++n) {
    if (PortPath(n).empty()) return n;
  }
}

}  // namespace contract

class SerialContract : public ::testing::TestWithParam<SerialBackend> {
 protected:
  void SetUp() override {
    peer_ = GetParam().makePeer();
    if (!peer_) GTEST_SKIP() << GetParam().name << " devices are not available here";
  }

  os::HANDLE Open(os::DWORD flags = os::FILE_FLAG_OVERLAPPED) {
    return os::CreateFileW(contract::PortName(peer_->Port()).c_str(),
                           os::GENERIC_READ | os::GENERIC_WRITE, 0, nullptr, os::OPEN_EXISTING,
                           flags, nullptr);
  }

  // Opens the port for overlapped use with `mask` as its event mask.
  void OpenPort(os::DWORD mask) {
    port_ = contract::Handle(Open());
    ASSERT_TRUE(port_.valid()) << "CreateFileW failed with " << os::GetLastError();
    ASSERT_TRUE(os::SetCommMask(port_.get(), mask));
  }

  // Arms a device-event wait that must stay pending.
  void ArmPendingWait(contract::Overlapped& ov, os::DWORD& mask) {
    mask = contract::kSentinel;
    ASSERT_FALSE(os::WaitCommEvent(port_.get(), &mask, &ov.record));
    ASSERT_EQ(os::GetLastError(), os::ERROR_IO_PENDING);
    EXPECT_FALSE(ov.Signalled());
  }

  // Waits for the next device event: completed at once or after pending.
  os::DWORD NextEvent() {
    contract::Overlapped ov;
    os::DWORD mask = 0;
    if (!os::WaitCommEvent(port_.get(), &mask, &ov.record)) {
      EXPECT_EQ(os::GetLastError(), os::ERROR_IO_PENDING);
      EXPECT_TRUE(ov.Signalled(contract::kPatienceMs)) << "no device event came";
      os::DWORD transferred = 0;
      EXPECT_TRUE(os::GetOverlappedResult(port_.get(), &ov.record, &transferred, os::FALSE));
    }
    return mask;
  }

  // Waits until the input queue holds at least n bytes; the mask must hold
  // EV_RXCHAR.
  os::DWORD WaitForInput(os::DWORD n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(contract::kPatienceMs);
    for (;;) {
      os::COMSTAT stat{};
      EXPECT_TRUE(os::ClearCommError(port_.get(), nullptr, &stat));
      if (stat.cbInQue >= n || std::chrono::steady_clock::now() > deadline) return stat.cbInQue;
      NextEvent();
    }
  }

  std::unique_ptr<SerialPeer> peer_;
  contract::Handle port_;
};

// ---- opening ------------------------------------------------------------

TEST_P(SerialContract, OpensByEitherNameAndOnlyOnce) {
  using namespace kep::os;
  SetLastError(contract::kSentinel);
  contract::Handle first(Open());
  ASSERT_TRUE(first.valid()) << "CreateFileW failed with " << GetLastError();
  EXPECT_EQ(GetLastError(), contract::kSentinel);

  EXPECT_EQ(Open(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

  first.Close();
  contract::Handle second(CreateFileW(contract::PortName(peer_->Port(), false).c_str(),
                                      GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OVERLAPPED, nullptr));
  EXPECT_TRUE(second.valid()) << "\"COMn\" failed with " << GetLastError();
}

TEST_P(SerialContract, NamesOfNoPortAreNotFound) {
  using namespace kep::os;
  const std::u16string names[] = {
      contract::PortName(contract::UnmappedPort()),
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
  const auto name = contract::PortName(peer_->Port());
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
  ASSERT_NO_FATAL_FAILURE(OpenPort(EV_RXCHAR));
  SetLastError(contract::kSentinel);
  contract::ExpectFullyWritten<DCB>([&](DCB& dcb) { EXPECT_TRUE(GetCommState(port_.get(), &dcb)); },
                                    "GetCommState");
  DCB dcb{};
  ASSERT_TRUE(GetCommState(port_.get(), &dcb));
  EXPECT_EQ(dcb.DCBlength, sizeof(DCB));
  dcb.BaudRate = 19200;
  dcb.ByteSize = 7;
  dcb.Parity = EVENPARITY;
  dcb.StopBits = TWOSTOPBITS;
  ASSERT_TRUE(SetCommState(port_.get(), &dcb));
  DCB back{};
  ASSERT_TRUE(GetCommState(port_.get(), &back));
  EXPECT_EQ(back.BaudRate, 19200u);
  EXPECT_EQ(back.ByteSize, 7);
  EXPECT_EQ(back.Parity, EVENPARITY);
  EXPECT_EQ(back.StopBits, TWOSTOPBITS);
  EXPECT_EQ(GetLastError(), contract::kSentinel);
}

TEST_P(SerialContract, RefusesInvalidStates) {
  using namespace kep::os;
  ASSERT_NO_FATAL_FAILURE(OpenPort(EV_RXCHAR));
  DCB valid{};
  ASSERT_TRUE(GetCommState(port_.get(), &valid));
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
    EXPECT_FALSE(SetCommState(port_.get(), &dcb)) << c.what;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << c.what;
    DCB now{};
    ASSERT_TRUE(GetCommState(port_.get(), &now));
    EXPECT_EQ(std::memcmp(&now, &valid, sizeof now), 0) << c.what << " changed the state";
  }
}

// ---- device events and reading --------------------------------------------

TEST_P(SerialContract, ArrivalCompletesAPendingWait) {
  using namespace kep::os;
  ASSERT_NO_FATAL_FAILURE(OpenPort(EV_RXCHAR));
  contract::Overlapped ov;
  DWORD mask = 0;
  ASSERT_NO_FATAL_FAILURE(ArmPendingWait(ov, mask));
  DWORD transferred = 0;
  EXPECT_FALSE(GetOverlappedResult(port_.get(), &ov.record, &transferred, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);

  peer_->Send("abc");
  ASSERT_TRUE(ov.Signalled(contract::kPatienceMs));
  SetLastError(contract::kSentinel);
  EXPECT_TRUE(GetOverlappedResult(port_.get(), &ov.record, &transferred, FALSE));
  EXPECT_EQ(mask, EV_RXCHAR);

  ASSERT_EQ(WaitForInput(3), 3u);
  contract::ExpectFullyWritten<COMSTAT>(
      [&](COMSTAT& stat) { EXPECT_TRUE(ClearCommError(port_.get(), nullptr, &stat)); }, "ClearCommError");
  DWORD errors = contract::kSentinel;
  COMSTAT stat{};
  ASSERT_TRUE(ClearCommError(port_.get(), &errors, &stat));
  EXPECT_EQ(errors, 0u);
  EXPECT_EQ(stat.cbInQue, 3u);
  EXPECT_EQ(stat.cbOutQue, 0u);

  // The communication thread's read: what is queued, with a record of its own
  // that has no event, completing at once.
  OVERLAPPED read{};
  char buffer[8] = {};
  DWORD got = 0;
  EXPECT_TRUE(ReadFile(port_.get(), buffer, 3, &got, &read));
  EXPECT_EQ(got, 3u);
  EXPECT_EQ(std::string(buffer, got), "abc");
  EXPECT_EQ(GetLastError(), contract::kSentinel);
}

TEST_P(SerialContract, NewMaskEndsAPendingWait) {
  using namespace kep::os;
  ASSERT_NO_FATAL_FAILURE(OpenPort(EV_RXCHAR));
  contract::Overlapped ov;
  DWORD mask = 0;
  ASSERT_NO_FATAL_FAILURE(ArmPendingWait(ov, mask));
  ASSERT_TRUE(SetCommMask(port_.get(), EV_RXCHAR | EV_TXEMPTY));
  ASSERT_TRUE(ov.Signalled(contract::kPatienceMs));
  DWORD transferred = 0;
  EXPECT_TRUE(GetOverlappedResult(port_.get(), &ov.record, &transferred, FALSE));
  EXPECT_EQ(mask, 0u);
  DWORD now = 0;
  ASSERT_TRUE(GetCommMask(port_.get(), &now));
  EXPECT_EQ(now, EV_RXCHAR | EV_TXEMPTY);
}

TEST_P(SerialContract, CloseHandleEndsAPendingWaitBeforeReturning) {
  using namespace kep::os;
  ASSERT_NO_FATAL_FAILURE(OpenPort(EV_RXCHAR));
  contract::Overlapped ov;
  DWORD mask = 0;
  ASSERT_NO_FATAL_FAILURE(ArmPendingWait(ov, mask));
  const HANDLE closed = port_.release();
  ASSERT_TRUE(CloseHandle(closed));
  EXPECT_TRUE(ov.Signalled());
  EXPECT_EQ(ov.record.Internal, ERROR_OPERATION_ABORTED);
  EXPECT_FALSE(GetCommMask(closed, &mask));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_P(SerialContract, HangupEndsRequestsAndLaterOnesFailAtOnce) {
  using namespace kep::os;
  ASSERT_NO_FATAL_FAILURE(OpenPort(EV_RXCHAR));
  contract::Overlapped ov;
  DWORD mask = 0;
  ASSERT_NO_FATAL_FAILURE(ArmPendingWait(ov, mask));
  peer_->Hangup();
  ASSERT_TRUE(ov.Signalled(contract::kPatienceMs));
  DWORD transferred = 0;
  EXPECT_FALSE(GetOverlappedResult(port_.get(), &ov.record, &transferred, FALSE));
  EXPECT_EQ(GetLastError(), peer_->HangupError());

  // A loop that re-arms its wait must block, not spin: the new wait fails at
  // once and leaves its event unsignalled.
  EXPECT_FALSE(WaitCommEvent(port_.get(), &mask, &ov.record));
  EXPECT_EQ(GetLastError(), peer_->HangupError());
  EXPECT_FALSE(ov.Signalled());
  char buffer[4];
  DWORD got = 0;
  OVERLAPPED read{};
  EXPECT_FALSE(ReadFile(port_.get(), buffer, sizeof buffer, &got, &read));
  EXPECT_EQ(GetLastError(), peer_->HangupError());
  COMSTAT stat{};
  EXPECT_FALSE(ClearCommError(port_.get(), nullptr, &stat));
  EXPECT_EQ(GetLastError(), peer_->HangupError());
}

TEST_P(SerialContract, PurgeDropsInputAndAbortsReads) {
  using namespace kep::os;
  ASSERT_NO_FATAL_FAILURE(OpenPort(EV_RXCHAR));
  peer_->Send("data");
  ASSERT_EQ(WaitForInput(4), 4u);
  SetLastError(contract::kSentinel);
  ASSERT_TRUE(PurgeComm(port_.get(), PURGE_RXABORT | PURGE_RXCLEAR));
  COMSTAT stat{};
  ASSERT_TRUE(ClearCommError(port_.get(), nullptr, &stat));
  EXPECT_EQ(stat.cbInQue, 0u);
  EXPECT_TRUE(PurgeComm(port_.get(), PURGE_TXABORT | PURGE_TXCLEAR));
  EXPECT_EQ(GetLastError(), contract::kSentinel);

  contract::Overlapped read;
  char buffer[8];
  DWORD got = 0;
  ASSERT_FALSE(ReadFile(port_.get(), buffer, sizeof buffer, &got, &read.record));
  ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
  ASSERT_TRUE(PurgeComm(port_.get(), PURGE_RXABORT));
  ASSERT_TRUE(read.Signalled(contract::kPatienceMs));
  EXPECT_FALSE(GetOverlappedResult(port_.get(), &read.record, &got, FALSE));
  EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);

  EXPECT_FALSE(PurgeComm(port_.get(), 0x10));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_P(SerialContract, ModemInputsAreReported) {
  using namespace kep::os;
  if (!peer_->HasModemLines()) GTEST_SKIP() << "the far end drives no modem lines";
  ASSERT_NO_FATAL_FAILURE(OpenPort(EV_CTS | EV_DSR));
  contract::Overlapped ov;
  DWORD mask = 0;
  ASSERT_NO_FATAL_FAILURE(ArmPendingWait(ov, mask));
  peer_->SetModemStatus(MS_CTS_ON);
  ASSERT_TRUE(ov.Signalled(contract::kPatienceMs));
  EXPECT_EQ(mask, EV_CTS);
  contract::ExpectFullyWritten<DWORD>(
      [&](DWORD& status) { EXPECT_TRUE(GetCommModemStatus(port_.get(), &status)); }, "GetCommModemStatus");
  DWORD status = 0;
  ASSERT_TRUE(GetCommModemStatus(port_.get(), &status));
  EXPECT_EQ(status, MS_CTS_ON);
}

// ---- writing ------------------------------------------------------------

TEST_P(SerialContract, WriteReachesTheFarEndAndReportsTxEmpty) {
  using namespace kep::os;
  ASSERT_NO_FATAL_FAILURE(OpenPort(EV_TXEMPTY));
  SetLastError(contract::kSentinel);
  contract::Overlapped write;
  const std::string text = "hello";
  DWORD written = 0;
  if (!WriteFile(port_.get(), text.data(), static_cast<DWORD>(text.size()), &written, &write.record)) {
    ASSERT_EQ(GetLastError(), ERROR_IO_PENDING);
    SetLastError(contract::kSentinel);
  }
  ASSERT_TRUE(GetOverlappedResult(port_.get(), &write.record, &written, TRUE));
  EXPECT_EQ(written, text.size());
  EXPECT_EQ(NextEvent(), EV_TXEMPTY);
  EXPECT_EQ(peer_->Receive(text.size(), std::chrono::milliseconds(contract::kPatienceMs)), text);
  EXPECT_EQ(GetLastError(), contract::kSentinel);
}

// ---- handles without FILE_FLAG_OVERLAPPED ------------------------------------

TEST_P(SerialContract, PlainHandleBlocksUntilDone) {
  using namespace kep::os;
  contract::Handle port(Open(0));
  ASSERT_TRUE(port.valid()) << "CreateFileW failed with " << GetLastError();
  ASSERT_TRUE(SetCommMask(port.get(), EV_RXCHAR));
  peer_->Send("xy");
  DWORD mask = 0;
  ASSERT_TRUE(WaitCommEvent(port.get(), &mask, nullptr));
  EXPECT_EQ(mask, EV_RXCHAR);
  char buffer[2];
  DWORD got = 0;
  ASSERT_TRUE(ReadFile(port.get(), buffer, sizeof buffer, &got, nullptr));
  EXPECT_EQ(std::string(buffer, got), "xy");
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(port.get(), "z", 1, &written, nullptr));
  EXPECT_EQ(written, 1u);
  EXPECT_EQ(peer_->Receive(1, std::chrono::milliseconds(contract::kPatienceMs)), "z");
}

}  // namespace kep::test
