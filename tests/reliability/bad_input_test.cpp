// Bad input, one table: every case runs on an open port that holds bytes
// already received and not taken, and bytes accepted for sending and not yet
// sent. Each case's call gives a clear error or its documented sound
// behaviour, and afterwards every one of those bytes still arrives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "component_fixture.h"
#include "kep/os.h"
#include "kep/sim.h"
#include "pty_pair.h"
#include "pump.h"
#include "uKepComport.h"

namespace kep {
namespace {

using test::KepErrorOf;
using test::PumpUntil;

constexpr int32_t kPort = 7;
constexpr int32_t kOtherPort = 71;
const char kPortVariable[] = "KEP_COM7";
const std::string kReceivedBefore = "received before";
const std::string kAcceptedBefore = "accepted for sending before the bad call";

// What a buffered mode announces when it is switched on while bytes that
// raw mode announced wait in the device, and then Arrivals come: the thread
// reads those bytes either before the first arrival, announcing them on
// their own, or together with it.
std::vector<std::vector<uint32_t>> AnnouncedAfterTheSwitch(std::vector<uint32_t> Arrivals) {
  std::vector<uint32_t> together = Arrivals;
  together.front() += static_cast<uint32_t>(kReceivedBefore.size());
  std::vector<uint32_t> alone = Arrivals;
  alone.insert(alone.begin(), static_cast<uint32_t>(kReceivedBefore.size()));
  return {together, alone};
}

std::string CannotOpen(int32_t Port) {
  return "Cannot open port '\\\\.\\COM" + std::to_string(Port) + "'";
}

// A directory of the test's own for files and links, removed at the end.
class ScratchDirectory {
 public:
  ScratchDirectory() {
    char name[] = "/tmp/kep-bad-input-XXXXXX";
    if (mkdtemp(name)) path_ = name;
  }
  ~ScratchDirectory() {
    for (const std::string& entry : entries_) unlink(entry.c_str());
    rmdir(path_.c_str());
  }
  const std::string& Path() const { return path_; }
  std::string File(const std::string& Name) {
    const std::string path = Add(Name);
    std::fclose(std::fopen(path.c_str(), "w"));
    return path;
  }
  std::string Link(const std::string& Name, const std::string& Target) {
    const std::string path = Add(Name);
    EXPECT_EQ(symlink(Target.c_str(), path.c_str()), 0) << std::strerror(errno);
    return path;
  }

 private:
  std::string Add(const std::string& Name) {
    entries_.push_back(path_ + "/" + Name);
    return entries_.back();
  }

  std::string path_;
  std::vector<std::string> entries_;
};

// Spaces, quotes, a newline and bytes that are no UTF-8.
const std::string kOddName = "odd name 'q' \"qq\"\nline\xff\xfe";

class BadInputTest;

struct BadInput {
  const char* name;
  std::function<void(BadInputTest&)> call;  // the bad call and what it must give
};

void PrintTo(const BadInput& Case, std::ostream* Out) { *Out << Case.name; }

class BadInputTest : public ::testing::TestWithParam<BadInput> {
 public:
  BadInputTest() {
    setenv("KEP_COM_DEFAULTS", "0", 1);
    device.SetAutoDrain(false);  // the write of the accepted bytes stays pending
    port = std::make_unique<TKepComPort>(nullptr);
    port->SetPort(kPort);
    port->SetTxBuffer(16);
    port->SetOnDataAvailable([this](TObject*) {
      announced.push_back(port->RxCount());
      if (!take) return;
      std::string bytes(port->RxCount(), '\0');
      bytes.resize(port->Receive(bytes.data(), static_cast<int32_t>(bytes.size())));
      received += bytes;
    });
    port->SetOnBGException(
        [](TObject*, Exception& E) { ADD_FAILURE() << "raised: " << E.what(); });
  }

  ~BadInputTest() override {
    port.reset();
    unsetenv(kPortVariable);
    EXPECT_FALSE(device.IsOpen());
  }

  void SetUp() override {
    ASSERT_NO_THROW(port->SetOpen(true));
    // Announced and not taken: the bytes stay in the device.
    Arrive(kReceivedBefore);
    ASSERT_TRUE(PumpUntil([&] { return port->RxCount() == kReceivedBefore.size(); }));
    expectedIn = kReceivedBefore;
    SendAccepted(kAcceptedBefore);
    ASSERT_EQ(device.PendingWrites(), 1u);
    announced.clear();
  }

  // Delivers Bytes as one arrival and waits until the thread has handled it.
  void Arrive(std::string_view Bytes) {
    const size_t waits = device.CallCount("WaitCommEvent");
    device.Deliver(Bytes);
    ASSERT_TRUE(PumpUntil([&] { return device.CallCount("WaitCommEvent") > waits; }));
  }

  void SendAccepted(std::string_view Bytes) {
    ASSERT_EQ(port->Send(Bytes.data(), static_cast<int32_t>(Bytes.size())), Bytes.size());
    expectedOut += Bytes;
  }

  // Closes the port, runs Refused (which must leave it closed) and opens it
  // again on the simulated device.
  void WhileClosed(const std::function<void()>& Refused) {
    port->SetOpen(false);
    Refused();
    EXPECT_FALSE(port->Open());
    unsetenv(kPortVariable);
    port->SetPort(kPort);
    ASSERT_NO_THROW(port->SetOpen(true));
  }

  // The port cannot be opened while KEP_COM7 names Path.
  void ExpectRefusedPath(const std::string& Path) {
    WhileClosed([&] {
      setenv(kPortVariable, Path.c_str(), 1);
      const std::string text = KepErrorOf([&] { port->SetOpen(true); });
      EXPECT_TRUE(text.starts_with(CannotOpen(kPort) + " (")) << text;
      EXPECT_EQ(text.find('\n'), std::string::npos) << "one line: " << text;
      EXPECT_FALSE(port->PortOpen());
      EXPECT_FALSE(port->Accessible());
    });
  }

  // Port number N does not open and leaves every setting as it was.
  void ExpectRefusedPort(int32_t N) {
    WhileClosed([&] {
      port->SetPort(N);
      EXPECT_EQ(KepErrorOf([&] { port->SetOpen(true); }), CannotOpen(N) + ": no device is mapped to this port number");
      EXPECT_EQ(port->Port(), N);
      EXPECT_EQ(port->TxBuffer(), 16u);
    });
  }

  // A second component on Path (a pseudo-terminal, through KEP_COM<n>)
  // opens and carries bytes both ways.
  static void ExpectWorkingPath(int32_t N, const std::string& Path, test::PtyPair& Pty) {
    const std::string variable = "KEP_COM" + std::to_string(N);
    setenv(variable.c_str(), Path.c_str(), 1);
    TKepComPort other(nullptr);
    other.SetPort(N);
    std::string got;
    other.SetOnDataAvailable([&](TObject*) {
      for (char16_t c : other.ReceiveStr()) got.push_back(static_cast<char>(c));
    });
    ASSERT_NO_THROW(other.SetOpen(true));
    other.SendStr(u"out");
    EXPECT_EQ(Pty.ReadMaster(3), "out");
    ASSERT_TRUE(Pty.WriteMaster("in"));
    EXPECT_TRUE(PumpUntil([&] { return got == "in"; })) << got;
    other.SetOpen(false);
    unsetenv(variable.c_str());
  }

  os::sim::Device device{kPort};
  std::unique_ptr<TKepComPort> port;
  bool take = false;  // the handler takes what is announced
  std::vector<uint32_t> announced;
  std::string received;
  std::string expectedIn;
  std::string expectedOut;
};

const BadInput kBadInputs[] = {
    {"SendWithANegativeLength",
     [](BadInputTest& t) {
       const size_t writes = t.device.CallCount("WriteFile");
       EXPECT_EQ(t.port->Send("abc", -1), 0u);
       EXPECT_EQ(t.port->Send("abc", INT32_MIN), 0u);
       EXPECT_EQ(t.device.CallCount("WriteFile"), writes);
     }},
    {"SendWithoutABuffer",
     [](BadInputTest& t) {
       EXPECT_EQ(t.port->Send(nullptr, 5), 0u);
       EXPECT_EQ(t.port->Send(nullptr, INT32_MAX), 0u);
     }},
    {"SendOfSixteenMebibytes",
     [](BadInputTest& t) {
       t.port->SetTxBuffer(64 << 10);
       std::string huge(16 << 20, '\0');
       for (size_t i = 0; i < huge.size(); ++i) huge[i] = static_cast<char>(i * 7 + i / 4096);
       t.SendAccepted(huge);
     }},
    {"SendOnAClosedPort",
     [](BadInputTest& t) {
       t.WhileClosed(
           [&] { EXPECT_EQ(KepErrorOf([&] { t.port->Send("x", 1); }), "Port not open"); });
     }},
    {"ReceiveWithANegativeLength",
     [](BadInputTest& t) {
       char buffer[4];
       EXPECT_EQ(t.port->Receive(buffer, -1), 0u);
       EXPECT_EQ(t.port->Receive(buffer, INT32_MIN), 0u);
       EXPECT_EQ(t.port->RxCount(), kReceivedBefore.size());
     }},
    {"ReceiveWithoutABuffer",
     [](BadInputTest& t) {
       EXPECT_EQ(t.port->Receive(nullptr, 100), 0u);
       EXPECT_EQ(t.port->RxCount(), kReceivedBefore.size());
     }},
    {"ReceiveOfTheLargestLength",
     [](BadInputTest& t) {
       // At most RxCount bytes are copied, whatever Len says.
       std::string buffer(kReceivedBefore.size() + 16, '#');
       EXPECT_EQ(t.port->Receive(buffer.data(), INT32_MAX), kReceivedBefore.size());
       EXPECT_EQ(buffer, kReceivedBefore + std::string(16, '#'));
       t.received += kReceivedBefore;
       EXPECT_EQ(t.port->RxCount(), 0u);
     }},
    {"RxTimeoutOfMinusOne",
     [](BadInputTest& t) {
       t.port->SetRxTimeout(25);
       EXPECT_EQ(KepErrorOf([&] { t.port->SetRxTimeout(-1); }), "Value can not be negatieve");
       EXPECT_EQ(KepErrorOf([&] { t.port->SetRxTimeout(INT32_MIN); }),
                 "Value can not be negatieve");
       EXPECT_EQ(t.port->RxTimeout(), 25);
     }},
    {"ThresholdAmountOfZero",
     [](BadInputTest& t) {
       // Everything unread is one portion.
       t.take = true;
       t.port->SetRxThresholdAmount(0);
       t.port->SetRxThresholdUse(true);
       t.Arrive("portion");
       t.expectedIn += "portion";
       EXPECT_TRUE(PumpUntil([&] { return t.received == t.expectedIn; })) << t.received;
       EXPECT_THAT(AnnouncedAfterTheSwitch({7}), ::testing::Contains(t.announced));
     }},
    {"NegativeThresholdAmounts",
     [](BadInputTest& t) {
       t.take = true;
       t.port->SetRxThresholdUse(true);
       for (int32_t amount : {-1, INT32_MIN}) {
         t.port->SetRxThresholdAmount(amount);
         t.Arrive("portion");
         t.expectedIn += "portion";
         EXPECT_TRUE(PumpUntil([&] { return t.received == t.expectedIn; })) << amount;
       }
       EXPECT_THAT(AnnouncedAfterTheSwitch({7, 7}), ::testing::Contains(t.announced));
     }},
    {"EmptyLineEnd",
     [](BadInputTest& t) {
       // Everything unread is one line.
       t.take = true;
       t.port->SetLineEnd("");
       t.port->SetLineMode(true);
       t.Arrive("no end");
       t.expectedIn += "no end";
       EXPECT_TRUE(PumpUntil([&] { return t.received == t.expectedIn; })) << t.received;
       EXPECT_THAT(AnnouncedAfterTheSwitch({6}), ::testing::Contains(t.announced));
     }},
    {"TxBufferOutOfRange",
     [](BadInputTest& t) {
       for (uint32_t size : {0u, 2147483648u, 4294967295u})
         EXPECT_EQ(KepErrorOf([&] { t.port->SetTxBuffer(size); }), "Invalid value") << size;
       EXPECT_EQ(t.port->TxBuffer(), 16u);
       t.SendAccepted("more");
     }},
    {"TxBufferOfTheLargestValue",
     [](BadInputTest& t) {
       EXPECT_NO_THROW(t.port->SetTxBuffer(2147483647u));
       t.SendAccepted("more after the largest chunk size");
     }},
    {"PortZero", [](BadInputTest& t) { t.ExpectRefusedPort(0); }},
    {"PortMinusOne", [](BadInputTest& t) { t.ExpectRefusedPort(-1); }},
    {"Port257", [](BadInputTest& t) { t.ExpectRefusedPort(257); }},
    {"PortOfTheLargestNumber", [](BadInputTest& t) { t.ExpectRefusedPort(INT32_MAX); }},
    {"PortOfTheLargestNumberMappedToATerminal",
     [](BadInputTest&) {
       test::PtyPair pty;
       BadInputTest::ExpectWorkingPath(INT32_MAX, pty.SlavePath(), pty);
     }},
    {"PathOfARegularFile",
     [](BadInputTest& t) {
       ScratchDirectory scratch;
       t.ExpectRefusedPath(scratch.File("plain"));
     }},
    {"PathOfADirectory",
     [](BadInputTest& t) {
       ScratchDirectory scratch;
       t.ExpectRefusedPath(scratch.Path());
     }},
    {"MissingPath",
     [](BadInputTest& t) {
       ScratchDirectory scratch;
       t.ExpectRefusedPath(scratch.Path() + "/missing");
     }},
    {"MissingPathWithOddCharacters",
     [](BadInputTest& t) {
       ScratchDirectory scratch;
       t.ExpectRefusedPath(scratch.Path() + "/" + kOddName);
     }},
    {"RegularFileWithOddCharacters",
     [](BadInputTest& t) {
       ScratchDirectory scratch;
       t.ExpectRefusedPath(scratch.File(kOddName));
     }},
    {"TerminalBehindAPathWithOddCharacters",
     [](BadInputTest&) {
       ScratchDirectory scratch;
       test::PtyPair pty;
       BadInputTest::ExpectWorkingPath(kOtherPort, scratch.Link(kOddName, pty.SlavePath()), pty);
     }},
};

TEST_P(BadInputTest, GivesAClearErrorOrItsDocumentedBehaviourAndLosesNothing) {
  GetParam().call(*this);
  ASSERT_TRUE(port->Open());

  // Everything received before and since reaches the application, in order:
  // raw mode hands out what a buffered mode holds, and one more arrival has
  // the device announce what it holds.
  take = true;
  port->SetLineMode(false);
  port->SetRxThresholdUse(false);
  port->SetRxTimeout(0);
  Arrive("end");
  expectedIn += "end";
  EXPECT_TRUE(PumpUntil([&] { return received == expectedIn; })) << received;
  test::ExpectSameBytes(received, expectedIn);

  // Everything accepted for sending leaves, in order.
  std::string sent;
  device.SetOnOutput([&](const uint8_t* Data, size_t Len) {
    sent.append(reinterpret_cast<const char*>(Data), Len);
  });
  device.SetAutoDrain(true);
  device.Drain();
  EXPECT_TRUE(PumpUntil([&] { return sent.size() >= expectedOut.size(); }));
  test::ExpectSameBytes(sent, expectedOut);
  device.SetOnOutput(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Cases, BadInputTest, ::testing::ValuesIn(kBadInputs),
                         [](const ::testing::TestParamInfo<BadInput>& Info) {
                           return Info.param.name;
                         });

}  // namespace
}  // namespace kep
