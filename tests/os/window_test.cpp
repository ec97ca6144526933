// The window-message services of kep::os: classes, windows and their slots,
// posting, sending across threads, message waits and window timers, and the
// framework's utility windows (AllocateHWnd).
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <latch>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "host.h"
#include "kep/classes.h"
#include "kep/os.h"
#include "pump.h"

namespace kep::os {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Successful calls must leave the last error alone.
constexpr DWORD kUntouched = 0xDEADBEEF;
// Bound of a wait that must end (generous: the machine may be loaded).
constexpr DWORD kPatienceMs = 5000;
// Private messages above WM_USER, to which DefWindowProcW gives no meaning and answers 0. A
// nonzero answer to one of them therefore comes from a test's own procedure.
constexpr UINT kPing = WM_USER + 1;
constexpr UINT kPong = WM_USER + 2;
// The probe windows' slots: 32 bits that the creator writes once the window
// exists, then the probe pointer that arrives with WM_NCCREATE.
constexpr int kMarkSlot = 0;
// Slots are byte offsets, not indexes. The mark needs 4 bytes, but the pointer starts a whole
// pointer size in (8 on a 64-bit build, 4 on a 32-bit one), so it stays aligned and does not
// overlap the mark.
constexpr int kProbeSlot = sizeof(LONG_PTR);
// Nonzero, so that a message recorded after the write can be told from one that came while the
// extra bytes were still zeroed.
constexpr LONG kMark = 0x5EED;

// Leaves no message of this thread behind for the next test.
void DiscardWaitingMessages() {
  MSG msg;
  // Nothing is dispatched, so posted messages end here without reaching a window procedure. Sends
  // from other threads are still served inside PeekMessageW, which is why some tests call this to
  // let blocked senders go on.
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
  }
}

// Names a table row's test after the row.
template <class Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& row) {
  // googletest accepts only letters, digits and underscores in such a name, and the names within
  // one suite must differ, so the rows' name fields have to keep to that.
  return row.param.name;
}

// Gives KepWindowTest0, KepWindowTest1 and so on. The tests do not unregister their classes, so a
// name used twice would make the second registration fail. The counter is atomic, so calls from
// several threads get different names too; the digits are ASCII and can be widened one by one.
std::u16string UniqueClassName() {
  static std::atomic<int> counter{0};
  std::u16string name = u"KepWindowTest";
  for (char c : std::to_string(counter++)) name += static_cast<char16_t>(c);
  return name;
}

// Fields not set here stay zero or null. The record only points at the name, so the caller's
// string must live at least until the record has been used.
WNDCLASSW ClassRecord(const char16_t* name, WNDPROC procedure = DefWindowProcW, int extraBytes = 0) {
  WNDCLASSW record{};
  record.lpfnWndProc = procedure;
  record.cbWndExtra = extraBytes;
  record.hInstance = GetModuleInstance();
  record.lpszClassName = name;
  return record;
}

// What a window's procedure was called with, on which thread, and what slot 0
// held at that moment.
struct Seen {
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD thread;
  LONG mark;
};

// Records every message of the windows made with it, from any thread, and
// answers through Answer (DefWindowProcW when it has no answer).
class Probe {
 public:
  using Answer = std::function<std::optional<LRESULT>(HWND, UINT, WPARAM, LPARAM)>;
  explicit Probe(Answer answer = {}) : answer_(std::move(answer)) {}

  // Records first and answers afterwards, so that a message counts even when its answer throws or
  // destroys the window. Without an answer function, or when that returns nullopt, the default
  // procedure decides.
  LRESULT Handle(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    {
      // Held for the recording alone. An answer may send to the same window again, as the creation
      // test does from WM_CREATE; that re-enters Handle on this thread, and a std::mutex held
      // across the answer would be locked twice.
      std::lock_guard guard(lock_);
      seen_.push_back({message, wParam, lParam, GetCurrentThreadId(), GetWindowLongW(hwnd, kMarkSlot)});
    }
    if (answer_) {
      if (const auto answer = answer_(hwnd, message, wParam, lParam)) return *answer;
    }
    return DefWindowProcW(hwnd, message, wParam, lParam);
  }
  // Returns a copy made under the lock, so a test can walk through it while windows on other
  // threads go on recording. Messages and Count work on such a copy too and hold no lock while
  // they loop.
  std::vector<Seen> All() const {
    std::lock_guard guard(lock_);
    return seen_;
  }
  std::vector<UINT> Messages() const {
    std::vector<UINT> messages;
    for (const Seen& s : All()) messages.push_back(s.message);
    return messages;
  }
  size_t Count(UINT message) const {
    size_t n = 0;
    for (const Seen& s : All()) n += s.message == message ? 1 : 0;
    return n;
  }

 private:
  Answer answer_;
  mutable std::mutex lock_;
  std::vector<Seen> seen_;
};

// Stores the probe pointer at WM_NCCREATE before looking it up, so that WM_NCCREATE itself is
// already recorded. As long as the slot is null, messages go to the default procedure.
LRESULT KEP_WINAPI ProbeProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
    SetWindowLongPtrW(hwnd, kProbeSlot, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  auto* probe = reinterpret_cast<Probe*>(GetWindowLongPtrW(hwnd, kProbeSlot));
  if (probe == nullptr) return DefWindowProcW(hwnd, message, wParam, lParam);
  return probe->Handle(hwnd, message, wParam, lParam);
}

// The class is registered on the first call. Initialization of a local static runs once even if
// several threads arrive together, which matters because peer threads create probe windows too.
// The string is static, so the returned pointer stays valid after the call.
const char16_t* ProbeClass() {
  static const std::u16string name = [] {
    std::u16string n = UniqueClassName();
    // Two pointer-sized slots: the mark uses the start of the first, the probe pointer fills the
    // second. The record points into n, which is still alive while the class is registered.
    const WNDCLASSW record = ClassRecord(n.c_str(), ProbeProc, 2 * sizeof(LONG_PTR));
    EXPECT_NE(RegisterClassW(&record), 0);
    return n;
  }();
  return name.c_str();
}

// The probe's address travels as the creation parameter and ends up in the window's slot, so the
// probe must outlive the window. Creation messages reach the probe before this function returns.
HWND CreateProbeWindow(Probe& probe) {
  return CreateWindowExW(WS_EX_TOOLWINDOW, ProbeClass(), u"", WS_POPUP, 0, 0, 0, 0, nullptr,
                         nullptr, GetModuleInstance(), &probe);
}

// A probe window of the calling thread, destroyed with the scope unless a
// test destroyed it already.
class TestWindow {
 public:
  explicit TestWindow(Probe& probe) : hwnd_(CreateProbeWindow(probe)) {
    EXPECT_NE(hwnd_, nullptr);
    // Written only after creation has returned, so messages recorded during creation carry mark 0
    // and later ones carry kMark.
    SetWindowLongW(hwnd_, kMarkSlot, kMark);
  }
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;
  ~TestWindow() {
    // A window can be destroyed only by the thread that made it, so a TestWindow must also go out
    // of scope on that thread; the tests with a peer thread keep the peer's window inside its
    // lambda.
    if (IsWindow(hwnd_)) DestroyWindow(hwnd_);
  }
  HWND get() const { return hwnd_; }

 private:
  HWND hwnd_;
};

// Waits up to five seconds for another thread's send to arrive, without serving it. With no
// handles in the wait, input is reported as WAIT_OBJECT_0 plus 0. On true the sender is still
// blocked, so a test can act at exactly that point.
bool WaitForSentMessage() {
  return MsgWaitForMultipleObjects(0, nullptr, FALSE, 5000, QS_SENDMESSAGE) == WAIT_OBJECT_0;
}

// ---- classes ----------------------------------------------------------------

TEST(WindowClassTest, RegisteredClassIsFoundByInstanceAndNameInAnyCase) {
  const std::u16string name = UniqueClassName();
  // The extra 4 make a size that is no multiple of a pointer (2 * 8 + 4 = 20 on a 64-bit build),
  // so a size rounded up on the way would show in cbWndExtra.
  constexpr int kExtraBytes = 2 * sizeof(LONG_PTR) + 4;
  const WNDCLASSW record = ClassRecord(name.c_str(), ProbeProc, kExtraBytes);
  SetLastError(kUntouched);
  const ATOM atom = RegisterClassW(&record);
  ASSERT_NE(atom, 0);

  std::u16string shouted = name;
  // Only a to z are changed, by 32, the distance between the two cases in ASCII; the capitals and
  // digits of the name stay as they are.
  for (char16_t& c : shouted) c = (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
  WNDCLASSW found;
  // Filled with ones so that a field which GetClassInfoW leaves unwritten cannot pass for the zero
  // or null expected below.
  std::memset(&found, 0xFF, sizeof found);
  EXPECT_EQ(GetClassInfoW(GetModuleInstance(), shouted.c_str(), &found), atom);
  EXPECT_EQ(found.lpfnWndProc, &ProbeProc);
  EXPECT_EQ(found.cbWndExtra, kExtraBytes);
  EXPECT_EQ(found.cbClsExtra, 0);
  EXPECT_EQ(found.hInstance, GetModuleInstance());
  // Both sides are char16_t pointers, so this compares addresses, not text: the result must be the
  // pointer passed to the query, not the one used for registering.
  EXPECT_EQ(found.lpszClassName, shouted.c_str()) << "Windows hands back the caller's name";
  EXPECT_EQ(found.lpszMenuName, nullptr);
  EXPECT_EQ(GetLastError(), kUntouched);

  // The atom names the class too (MAKEINTATOM).
  const auto* byAtom = reinterpret_cast<const char16_t*>(uintptr_t{atom});
  Probe probe;
  // The atom is a 16-bit number in the place of the name pointer. Passing a probe along shows that
  // the window really got this class's procedure: WM_CREATE is recorded only if ProbeProc ran.
  const HWND hwnd = CreateWindowExW(0, byAtom, u"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                    GetModuleInstance(), &probe);
  ASSERT_NE(hwnd, nullptr);
  EXPECT_EQ(probe.Count(WM_CREATE), 1u);
  EXPECT_TRUE(DestroyWindow(hwnd));
  EXPECT_EQ(GetLastError(), kUntouched);
}

TEST(WindowClassTest, SecondRegistrationOfANameFails) {
  const std::u16string name = UniqueClassName();
  const WNDCLASSW record = ClassRecord(name.c_str());
  ASSERT_NE(RegisterClassW(&record), 0);
  EXPECT_EQ(RegisterClassW(&record), 0);
  EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);

  std::u16string otherCase = name;
  // UniqueClassName starts every name with a capital K, so this changes nothing but the case of
  // one letter.
  otherCase[0] = u'k';
  const WNDCLASSW sameInOtherCase = ClassRecord(otherCase.c_str());
  // The registration before this one left the same error code behind. Without clearing it, the
  // check below would pass even if the next call set no error.
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(RegisterClassW(&sameInOtherCase), 0);
  EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);
}

TEST(WindowClassTest, ClassesBelongToTheirInstance) {
  const std::u16string name = UniqueClassName();
  const WNDCLASSW record = ClassRecord(name.c_str());
  ASSERT_NE(RegisterClassW(&record), 0);
  // The value only has to differ from GetModuleInstance(): the test uses it as the second half of
  // a class's identity.
  const auto otherInstance = reinterpret_cast<HINSTANCE>(0x4000);

  WNDCLASSW found{};
  EXPECT_FALSE(GetClassInfoW(otherInstance, name.c_str(), &found));
  EXPECT_EQ(GetLastError(), ERROR_CLASS_DOES_NOT_EXIST);
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(CreateWindowExW(0, name.c_str(), u"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                            otherInstance, nullptr),
            nullptr);
  EXPECT_EQ(GetLastError(), ERROR_CANNOT_FIND_WND_CLASS);

  // The same name may be registered again for another instance.
  WNDCLASSW forOther = record;
  // Everything else, the name included, equals the class registered above, so success here shows
  // that the instance takes part in the comparison.
  forOther.hInstance = otherInstance;
  EXPECT_NE(RegisterClassW(&forOther), 0);
}

TEST(WindowClassTest, UnknownClassMakesNoWindow) {
  // The last error keeps its value until something overwrites it, so it is cleared before a call
  // that must fail; the code read afterwards then belongs to that call.
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(CreateWindowExW(0, u"KepNoSuchClass", u"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                            GetModuleInstance(), nullptr),
            nullptr);
  EXPECT_EQ(GetLastError(), ERROR_CANNOT_FIND_WND_CLASS);
  WNDCLASSW found{};
  EXPECT_FALSE(GetClassInfoW(GetModuleInstance(), u"KepNoSuchClass", &found));
  EXPECT_EQ(GetLastError(), ERROR_CLASS_DOES_NOT_EXIST);
}

struct BadClassCase {
  const char* name;
  // Changes a single field of a record that would otherwise be accepted, so that the refusal can
  // be put down to that field.
  std::function<void(WNDCLASSW&)> spoil;
};

class BadClassTest : public ::testing::TestWithParam<BadClassCase> {};

TEST_P(BadClassTest, IsRefusedWithInvalidParameter) {
  // A fresh name for every row keeps a name that is already registered from being the cause of the
  // refusal.
  const std::u16string name = UniqueClassName();
  WNDCLASSW record = ClassRecord(name.c_str());
  GetParam().spoil(record);
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(RegisterClassW(&record), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// The huge size is 1 << 30, that is 1073741824, which still fits a positive int. That row
// therefore needs an upper limit to be refused, while the negative rows need a check of the sign.
INSTANTIATE_TEST_SUITE_P(
    Records, BadClassTest,
    ::testing::Values(BadClassCase{"NoProcedure", [](WNDCLASSW& c) { c.lpfnWndProc = nullptr; }},
                      BadClassCase{"NoName", [](WNDCLASSW& c) { c.lpszClassName = nullptr; }},
                      BadClassCase{"EmptyName", [](WNDCLASSW& c) { c.lpszClassName = u""; }},
                      BadClassCase{"NegativeWindowExtra", [](WNDCLASSW& c) { c.cbWndExtra = -4; }},
                      BadClassCase{"HugeWindowExtra", [](WNDCLASSW& c) { c.cbWndExtra = 1 << 30; }},
                      BadClassCase{"NegativeClassExtra", [](WNDCLASSW& c) { c.cbClsExtra = -1; }}),
    CaseName<BadClassCase>);

TEST(WindowClassTest, NullRecordIsRefused) {
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(RegisterClassW(nullptr), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// ---- creation and destruction -------------------------------------------------

TEST(WindowLifecycleTest, CreationMessagesComeBeforeTheCreatorWritesSlotZero) {
  // Empty until the WM_CREATE branch has run, so the comparison with 0 near the end also fails if
  // that branch was not reached.
  std::optional<LRESULT> answerDuringCreate;
  Probe probe([&](HWND hwnd, UINT message, WPARAM, LPARAM lParam) -> std::optional<LRESULT> {
    if (message == WM_CREATE) {
      const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lParam);
      EXPECT_EQ(std::u16string(create->lpszName), u"caption");
      EXPECT_EQ(create->style, static_cast<LONG>(WS_POPUP));
      EXPECT_EQ(create->dwExStyle, WS_EX_TOOLWINDOW);
      EXPECT_EQ(create->x, 1);
      EXPECT_EQ(create->cy, 4);
      // A message that reaches the window while it is being created.
      answerDuringCreate = SendMessageW(hwnd, kPing, 0, 0);
      // From WM_CREATE, 0 lets the creation go on, while -1 would refuse it.
      return 0;
    }
    return std::nullopt;
  });
  SetLastError(kUntouched);
  const HWND hwnd = CreateWindowExW(WS_EX_TOOLWINDOW, ProbeClass(), u"caption", WS_POPUP, 1, 2, 3,
                                    4, nullptr, nullptr, GetModuleInstance(), &probe);
  ASSERT_NE(hwnd, nullptr);
  EXPECT_TRUE(IsWindow(hwnd));
  EXPECT_EQ(GetLastError(), kUntouched);
  // This test creates the window directly, not through TestWindow, so nobody has written slot 0
  // yet; the write on the next line returns the old value, 0.
  EXPECT_EQ(GetWindowLongW(hwnd, kMarkSlot), 0) << "extra bytes start zeroed";
  EXPECT_EQ(SetWindowLongW(hwnd, kMarkSlot, kMark), 0);

  // user32's order for a window that is not shown.
  EXPECT_EQ(probe.Messages(),
            (std::vector<UINT>{WM_NCCREATE, WM_NCCALCSIZE, WM_CREATE, kPing, WM_SIZE, WM_MOVE}));
  const std::vector<Seen> seen = probe.All();
  // Ends the test on a different count, since the elements 4 and 5 are read right below.
  ASSERT_EQ(seen.size(), 6u);
  // Width in the low 16 bits, height in the high ones: 3 | 4 << 16 is 262147. The position below
  // is packed the same way, 1 | 2 << 16 being 131073.
  EXPECT_EQ(seen[4].lParam, 3 | 4 << 16) << "WM_SIZE carries the size";
  EXPECT_EQ(seen[5].lParam, 1 | 2 << 16) << "WM_MOVE carries the position";
  for (const Seen& s : seen) {
    EXPECT_EQ(s.mark, 0) << "message " << s.message << " came after slot 0 was written";
    EXPECT_EQ(s.thread, GetCurrentThreadId());
  }
  EXPECT_EQ(answerDuringCreate, 0) << "DefWindowProcW answers 0";
  EXPECT_EQ(SendMessageW(hwnd, kPing, 0, 0), 0);
  // The counterpart to the zero marks above: the first message after the write sees it, so a zero
  // in the loop really means that the message came earlier.
  EXPECT_EQ(probe.All().back().mark, kMark);
  EXPECT_TRUE(DestroyWindow(hwnd));
}

struct RefusalCase {
  const char* name;
  UINT refusedMessage;
  LRESULT refusal;
};

class RefusedCreationTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(RefusedCreationTest, ReturnsNullAndEndsTheWindow) {
  const RefusalCase& c = GetParam();
  HWND created = nullptr;
  Probe probe([&](HWND hwnd, UINT message, WPARAM, LPARAM) -> std::optional<LRESULT> {
    // Noted at every message, since the failed creation returns null and the procedure is the only
    // place where the test can learn the handle.
    created = hwnd;
    if (message == c.refusedMessage) return c.refusal;
    return std::nullopt;
  });
  EXPECT_EQ(CreateProbeWindow(probe), nullptr);
  ASSERT_NE(created, nullptr);
  EXPECT_FALSE(IsWindow(created));
  const std::vector<UINT> messages = probe.Messages();
  ASSERT_FALSE(messages.empty());
  // A refused window still gets its final WM_NCDESTROY, but no WM_DESTROY, which belongs to a
  // window whose creation had succeeded. Cleanup that must also run after a refusal has to hang on
  // WM_NCDESTROY.
  EXPECT_EQ(messages.back(), WM_NCDESTROY);
  EXPECT_EQ(probe.Count(WM_DESTROY), 0u);
  EXPECT_FALSE(PostMessageW(created, kPing, 0, 0));
}

// The two messages refuse in different ways: WM_NCCREATE with FALSE, WM_CREATE with -1. A 0 would
// refuse the first and accept the second.
INSTANTIATE_TEST_SUITE_P(Refusals, RefusedCreationTest,
                         ::testing::Values(RefusalCase{"NcCreateFalse", WM_NCCREATE, FALSE},
                                           RefusalCase{"CreateMinusOne", WM_CREATE, -1}),
                         CaseName<RefusalCase>);

TEST(WindowLifecycleTest, WindowDestroyedByItsOwnCreationIsNoWindow) {
  Probe probe([](HWND hwnd, UINT message, WPARAM, LPARAM) -> std::optional<LRESULT> {
    if (message == WM_CREATE) {
      EXPECT_TRUE(DestroyWindow(hwnd));
      // Reports success, so the null handle returned by the creation can come only from the window
      // having been destroyed meanwhile.
      return 0;
    }
    return std::nullopt;
  });
  EXPECT_EQ(CreateProbeWindow(probe), nullptr);
  // Once each: the creation that finds its window gone must not tear it down a second time.
  EXPECT_EQ(probe.Count(WM_DESTROY), 1u);
  EXPECT_EQ(probe.Count(WM_NCDESTROY), 1u);
}

TEST(WindowLifecycleTest, ParentsAndMenusAreNotSupported) {
  Probe probe;
  // A live window, so that the refusal below cannot be blamed on an invalid parent handle.
  TestWindow parent(probe);
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(CreateWindowExW(0, ProbeClass(), u"", WS_POPUP, 0, 0, 0, 0, parent.get(), nullptr,
                            GetModuleInstance(), &probe),
            nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
}

TEST(WindowLifecycleTest, DestroyedWindowGetsDestroyThenNcDestroyAndNothingAfterwards) {
  Probe probe;
  const HWND hwnd = CreateProbeWindow(probe);
  ASSERT_NE(hwnd, nullptr);
  // Still waiting when the window goes. It must neither reach the procedure, which the exact
  // message list checks, nor stay in the queue, which the peek below checks.
  ASSERT_TRUE(PostMessageW(hwnd, kPing, 0, 0));
  SetLastError(kUntouched);
  ASSERT_TRUE(DestroyWindow(hwnd));
  EXPECT_EQ(GetLastError(), kUntouched);
  EXPECT_EQ(probe.Messages(), (std::vector<UINT>{WM_NCCREATE, WM_NCCALCSIZE, WM_CREATE, WM_SIZE,
                                                 WM_MOVE, WM_DESTROY, WM_NCDESTROY}));
  EXPECT_FALSE(IsWindow(hwnd));

  MSG msg;
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) << "its posted message is dropped";
  EXPECT_FALSE(PostMessageW(hwnd, kPing, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(SendMessageW(hwnd, kPing, 0, 0), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  EXPECT_FALSE(DestroyWindow(hwnd));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  // Stands for a message that was retrieved before its window went and is dispatched only now. It
  // is answered with 0, and the ping count below shows that no procedure ran for it.
  const MSG stale{hwnd, kPing, 0, 0, 0, {0, 0}};
  EXPECT_EQ(DispatchMessageW(&stale), 0);
  EXPECT_EQ(probe.Count(kPing), 0u);
}

TEST(WindowLifecycleTest, DestroyWindowCalledFromWmDestroyFinishesOnce) {
  Probe probe([](HWND hwnd, UINT message, WPARAM, LPARAM) -> std::optional<LRESULT> {
    if (message == WM_DESTROY) {
      // The nested call reports success although the destruction is already under way. The answer
      // is then left to the default procedure, the outer call goes on, and each of the two
      // messages still comes once.
      EXPECT_TRUE(DestroyWindow(hwnd));
    }
    return std::nullopt;
  });
  const HWND hwnd = CreateProbeWindow(probe);
  ASSERT_TRUE(DestroyWindow(hwnd));
  EXPECT_EQ(probe.Count(WM_DESTROY), 1u);
  EXPECT_EQ(probe.Count(WM_NCDESTROY), 1u);
  EXPECT_FALSE(IsWindow(hwnd));
}

TEST(WindowLifecycleTest, OnlyTheOwnerThreadMayDestroyAWindow) {
  Probe probe;
  TestWindow window(probe);
  // Starts as the opposite of what is expected, so a thread that did not store its result would
  // show.
  BOOL destroyed = TRUE;
  DWORD error = 0;
  std::thread([&] {
    destroyed = DestroyWindow(window.get());
    // The last error is kept per thread, so it has to be read on the thread that made the call and
    // carried out in a variable. The join makes both variables readable here.
    error = GetLastError();
  }).join();
  EXPECT_FALSE(destroyed);
  EXPECT_EQ(error, ERROR_ACCESS_DENIED);
  EXPECT_TRUE(IsWindow(window.get()));
  EXPECT_EQ(probe.Count(WM_DESTROY), 0u);
}

TEST(WindowLifecycleTest, WindowsOfAnEndedThreadAreGone) {
  Probe probe;
  HWND hwnd = nullptr;
  DWORD threadId = 0;
  // Returns without destroying its window, so the end of the thread must do it. The probe is
  // declared outside and so outlives that window.
  std::thread([&] {
    hwnd = CreateProbeWindow(probe);
    threadId = GetCurrentThreadId();
  }).join();
  ASSERT_NE(hwnd, nullptr);
  EXPECT_NE(threadId, GetCurrentThreadId());
  EXPECT_FALSE(IsWindow(hwnd));
  EXPECT_FALSE(PostMessageW(hwnd, kPing, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  // The ended thread's queue is gone along with its window, so posting by thread id fails too,
  // with an error of its own.
  EXPECT_FALSE(PostThreadMessageW(threadId, kPing, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
}

// ---- window slots -------------------------------------------------------------

struct SlotCase {
  const char* name;
  int index;
  bool pointerSized;
  bool valid;
};

class WindowSlotTest : public ::testing::TestWithParam<SlotCase> {
 protected:
  // Twelve bytes hold three 32-bit slots but no whole number of 64-bit ones. On a 64-bit build the
  // last pointer slot therefore starts at 4 and is not aligned.
  static constexpr int kExtraBytes = 12;
  void SetUp() override {
    // The class is registered once for all rows, since a second registration of the name would
    // fail. The name must come before the atom, whose initializer reads it.
    static const std::u16string name = UniqueClassName();
    static const ATOM atom = [] {
      const WNDCLASSW record = ClassRecord(name.c_str(), DefWindowProcW, kExtraBytes);
      return RegisterClassW(&record);
    }();
    ASSERT_NE(atom, 0);
    hwnd_ = CreateWindowExW(0, name.c_str(), u"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                            GetModuleInstance(), nullptr);
    ASSERT_NE(hwnd_, nullptr);
  }
  void TearDown() override { DestroyWindow(hwnd_); }

  // Both widths go through one signature. A LONG result is sign-extended on its way to LONG_PTR,
  // so a stored -2 compares equal to -2 whichever width the row uses.
  LONG_PTR Set(const SlotCase& c, LONG_PTR value) {
    return c.pointerSized ? SetWindowLongPtrW(hwnd_, c.index, value)
                          : SetWindowLongW(hwnd_, c.index, static_cast<LONG>(value));
  }
  LONG_PTR Get(const SlotCase& c) {
    return c.pointerSized ? GetWindowLongPtrW(hwnd_, c.index) : GetWindowLongW(hwnd_, c.index);
  }

  HWND hwnd_ = nullptr;
};

TEST_P(WindowSlotTest, ReadsBackAsStoredInsideTheExtraBytesOnly) {
  const SlotCase& c = GetParam();
  SetLastError(kUntouched);
  if (c.valid) {
    // For a valid row the values run 0, 0x1234567, -2: each write must return the value before it
    // and the last read the final one. The first value fits 31 bits, so it reads the same in both
    // widths, while -2 tests the sign.
    EXPECT_EQ(Get(c), 0) << "extra bytes start zeroed";
    EXPECT_EQ(Set(c, 0x1234567), 0) << "returns the previous value";
    EXPECT_EQ(Set(c, -2), 0x1234567);
    EXPECT_EQ(Get(c), -2);
    EXPECT_EQ(GetLastError(), kUntouched);
  } else {
    EXPECT_EQ(Set(c, 0x1234567), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_INDEX);
    // The write above failed with the same code that the read must set, so the error is put back
    // in between.
    SetLastError(kUntouched);
    EXPECT_EQ(Get(c), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_INDEX);
  }
}

constexpr int kPtr = sizeof(LONG_PTR);

// A row is valid when its index is not negative and index plus width stays within the 12 bytes;
// alignment does not matter. LongLast ends at 8 + 4 = 12, LongOverTheEnd at 13. With 8-byte
// pointers PtrLast starts at 4 and ends at 12, and PtrOverTheEnd starts at 5 and ends at 13.
INSTANTIATE_TEST_SUITE_P(
    Slots, WindowSlotTest,
    ::testing::Values(SlotCase{"Long0", 0, false, true}, SlotCase{"Long4", 4, false, true},
                      SlotCase{"LongLast", 8, false, true},
                      SlotCase{"LongUnaligned", 3, false, true},
                      SlotCase{"LongOverTheEnd", 9, false, false},
                      SlotCase{"LongPastTheEnd", 12, false, false},
                      SlotCase{"LongNegative", -4, false, false},
                      SlotCase{"LongUserData", -21, false, false},
                      SlotCase{"Ptr0", 0, true, true},
                      SlotCase{"PtrLast", 12 - kPtr, true, true},
                      SlotCase{"PtrOverTheEnd", 13 - kPtr, true, false},
                      SlotCase{"PtrNegative", -kPtr, true, false}),
    CaseName<SlotCase>);

// The index 0 would be valid for this class, so the error must name the window and not the index.
TEST(WindowSlotsTest, SlotsOfAGoneWindowFail) {
  Probe probe;
  const HWND hwnd = CreateProbeWindow(probe);
  ASSERT_TRUE(DestroyWindow(hwnd));
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(GetWindowLongW(hwnd, 0), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(SetWindowLongPtrW(hwnd, 0, 1), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

// ---- posting and retrieving -----------------------------------------------------

class MessageQueueTest : public ::testing::Test {
 protected:
  // TearDown runs before the fixture's members are destroyed, so the queue is emptied while both
  // windows still exist.
  void TearDown() override { DiscardWaitingMessages(); }
  // Declared before the windows and therefore destroyed after them: their procedures still use the
  // probe for the messages of their destruction. Adding 100 keeps the answer apart from the
  // default 0 even when wParam is 0.
  Probe probe_{[](HWND, UINT message, WPARAM wParam, LPARAM) -> std::optional<LRESULT> {
    if (message == kPing) return static_cast<LRESULT>(wParam + 100);
    return std::nullopt;
  }};
  TestWindow first_{probe_};
  TestWindow second_{probe_};
};

TEST_F(MessageQueueTest, PostedMessagesComeInOrderAndHonourTheFilter) {
  SetLastError(kUntouched);
  ASSERT_TRUE(PostMessageW(first_.get(), kPing, 1, 11));
  ASSERT_TRUE(PostMessageW(second_.get(), kPong, 2, 0));
  ASSERT_TRUE(PostMessageW(nullptr, kPing, 3, 0));
  ASSERT_TRUE(PostMessageW(first_.get(), kPong, 4, 0));
  EXPECT_EQ(probe_.Count(kPing), 0u) << "posting does not call the window procedure";

  MSG msg{};
  // The queue holds 1, 2, 3 and 4 by wParam. The filter on the second window takes 2 from the
  // middle, the one on kPong then takes 4, and the unfiltered calls get 1 and 3 in the order of
  // posting.
  ASSERT_TRUE(PeekMessageW(&msg, second_.get(), 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.wParam, 2u);
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, kPong, kPong, PM_REMOVE));
  EXPECT_EQ(msg.wParam, 4u);
  ASSERT_TRUE(GetMessageW(&msg, nullptr, 0, 0));
  EXPECT_EQ(msg.hwnd, first_.get());
  EXPECT_EQ(msg.message, kPing);
  EXPECT_EQ(msg.wParam, 1u);
  EXPECT_EQ(msg.lParam, 11);
  // Only key messages are translated, so the result for a private message is FALSE.
  EXPECT_FALSE(TranslateMessage(&msg));
  // The procedure's answer comes back through the dispatch: wParam 1 plus 100.
  EXPECT_EQ(DispatchMessageW(&msg), 101);
  EXPECT_EQ(probe_.Count(kPing), 1u);
  ASSERT_TRUE(GetMessageW(&msg, nullptr, 0, 0));
  EXPECT_EQ(msg.hwnd, nullptr);
  EXPECT_EQ(msg.wParam, 3u);
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(GetLastError(), kUntouched);
}

TEST_F(MessageQueueTest, PeekWithoutRemoveLeavesTheMessage) {
  ASSERT_TRUE(PostMessageW(first_.get(), kPing, 7, 0));
  MSG msg{};
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE));
  EXPECT_EQ(msg.wParam, 7u);
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.wParam, 7u);
  // The second peek did remove the message; otherwise this one would find it a third time.
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE));
}

TEST_F(MessageQueueTest, ThreadMessagesHaveNoWindowAndAreNotDispatched) {
  ASSERT_TRUE(PostThreadMessageW(GetCurrentThreadId(), kPing, 5, 6));
  ASSERT_TRUE(PostMessageW(first_.get(), kPing, 1, 0));
  // A window handle of -1 as the filter selects messages that have no window. The message posted
  // to first_ must stay behind, as the second peek shows, and is left for TearDown.
  const auto threadOnly = reinterpret_cast<HWND>(~uintptr_t{0});
  MSG msg{};
  ASSERT_TRUE(PeekMessageW(&msg, threadOnly, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.hwnd, nullptr);
  EXPECT_EQ(msg.wParam, 5u);
  EXPECT_EQ(msg.lParam, 6);
  EXPECT_FALSE(PeekMessageW(&msg, threadOnly, 0, 0, PM_REMOVE));
  EXPECT_EQ(DispatchMessageW(&msg), 0);
  EXPECT_EQ(probe_.Count(kPing), 0u);
}

TEST_F(MessageQueueTest, MessageTimeIsTheMonotonicClockInMilliseconds) {
  // The cast to DWORD keeps the low 32 bits of the millisecond count, which start again from 0
  // after about 49.7 days.
  const auto Now = [] {
    return static_cast<DWORD>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
            .count());
  };
  const DWORD before = Now();
  ASSERT_TRUE(PostMessageW(first_.get(), kPing, 0, 0));
  const DWORD after = Now();
  MSG msg{};
  ASSERT_TRUE(GetMessageW(&msg, nullptr, 0, 0));
  // Unsigned differences hold across the wrap. With before = 0xFFFFFFFE, time = 1 and after = 2
  // this compares 3 with 4. A time earlier than before would give a huge difference and fail.
  EXPECT_LE(msg.time - before, after - before);
}

TEST_F(MessageQueueTest, QuitComesOncePostedMessagesAreGoneWhateverTheFilter) {
  ASSERT_TRUE(PostMessageW(first_.get(), kPing, 0, 0));
  PostQuitMessage(7);
  MSG msg{};
  // The filter leaves the waiting kPing out, so the quit is reported although a posted message is
  // still there. PM_NOREMOVE keeps it for the GetMessageW below.
  ASSERT_TRUE(PeekMessageW(&msg, second_.get(), kPong, kPong, PM_NOREMOVE));
  EXPECT_EQ(msg.message, WM_QUIT) << "no posted message matches this filter";
  EXPECT_EQ(msg.wParam, 7u);
  // Without a filter the posted message goes first; the quit comes only when no posted message
  // matches.
  ASSERT_EQ(GetMessageW(&msg, nullptr, 0, 0), TRUE);
  EXPECT_EQ(msg.message, kPing);
  EXPECT_EQ(GetMessageW(&msg, nullptr, 0, 0), FALSE);
  EXPECT_EQ(msg.message, WM_QUIT);
  EXPECT_EQ(msg.hwnd, nullptr);
  EXPECT_EQ(msg.wParam, 7u);
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) << "the quit is retrieved once";
}

TEST_F(MessageQueueTest, FilterOnAWindowThatIsNotThereFails) {
  Probe probe;
  const HWND gone = CreateProbeWindow(probe);
  ASSERT_TRUE(DestroyWindow(gone));
  MSG msg{};
  SetLastError(ERROR_SUCCESS);
  // GetMessageW has three outcomes: TRUE for a message, FALSE for WM_QUIT and -1 for an error. A
  // loop that tests only for nonzero would take the error for a message.
  EXPECT_EQ(GetMessageW(&msg, gone, 0, 0), -1);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  SetLastError(ERROR_SUCCESS);
  EXPECT_FALSE(PeekMessageW(&msg, gone, 0, 0, PM_REMOVE));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  SetLastError(ERROR_SUCCESS);
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, 0x0002));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED) << "PM_NOYIELD and PM_QS_* are not offered";
}

TEST_F(MessageQueueTest, PostingToAThreadWithoutQueueFails) {
  SetLastError(ERROR_SUCCESS);
  // No thread has the id 0, so no queue can be found for it.
  EXPECT_FALSE(PostThreadMessageW(0, kPing, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
}

TEST_F(MessageQueueTest, FullQueueRefusesFurtherPosts) {
  // Windows' limit of messages waiting in one queue.
  constexpr int kLimit = 10000;
  for (int i = 0; i < kLimit; ++i) ASSERT_TRUE(PostMessageW(first_.get(), kPing, 0, 0)) << i;
  SetLastError(ERROR_SUCCESS);
  const BOOL posted = PostMessageW(first_.get(), kPing, 0, 0);
  // Skips only if the extra post was really accepted; a Wine that refuses it goes through the
  // checks below like any other system.
  if (test::RunningUnderWine() && posted) GTEST_SKIP() << "Wine's message queues have no limit";
  EXPECT_FALSE(posted);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_QUOTA);
  MSG msg{};
  // The refusal is not lasting: taking one message out makes room for the next post.
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_TRUE(PostMessageW(first_.get(), kPing, 0, 0));
}

TEST_F(MessageQueueTest, DispatchRunsOnlyWindowsOfTheCallingThread) {
  // Built by hand and naming a window of this thread. Another thread that dispatches it must get
  // an error, and the procedure must not run there.
  const MSG msg{first_.get(), kPing, 1, 0, 0, {0, 0}};
  LRESULT result = -1;
  DWORD error = 0;
  std::thread([&] {
    result = DispatchMessageW(&msg);
    error = GetLastError();
  }).join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(error, ERROR_ACCESS_DENIED);
  EXPECT_EQ(probe_.Count(kPing), 0u);
}

TEST_F(MessageQueueTest, MessagePostedFromAnotherThreadWakesGetMessage) {
  // Taken here because the same call inside the lambda would give the poster's own id.
  const DWORD self = GetCurrentThreadId();
  const HWND target = first_.get();
  std::jthread poster([&] {
    // Whether the receiver is already blocked or not, it must get both.
    EXPECT_TRUE(PostMessageW(target, kPing, 1, 0));
    EXPECT_TRUE(PostThreadMessageW(self, kPong, 2, 0));
  });
  MSG msg{};
  ASSERT_EQ(GetMessageW(&msg, nullptr, 0, 0), TRUE);
  EXPECT_EQ(msg.message, kPing);
  ASSERT_EQ(GetMessageW(&msg, nullptr, 0, 0), TRUE);
  EXPECT_EQ(msg.message, kPong);
  EXPECT_EQ(msg.hwnd, nullptr);
}

// ---- sending --------------------------------------------------------------------

class SendMessageTest : public ::testing::Test {
 protected:
  // kPing gives a nonzero result that depends on wParam, so an answer can be matched to its send.
  // kPong throws and serves the one test about a failing procedure.
  Probe probe_{[](HWND, UINT message, WPARAM wParam, LPARAM) -> std::optional<LRESULT> {
    if (message == kPing) return static_cast<LRESULT>(wParam * 2);
    if (message == kPong) throw std::runtime_error("window procedure failed");
    return std::nullopt;
  }};
  TestWindow window_{probe_};
};

TEST_F(SendMessageTest, SameThreadSendIsADirectCall) {
  SetLastError(kUntouched);
  // Nobody retrieves messages here, so the procedure must have run within the call itself: 21 * 2
  // = 42.
  EXPECT_EQ(SendMessageW(window_.get(), kPing, 21, 0), 42);
  EXPECT_EQ(probe_.Count(kPing), 1u);
  EXPECT_EQ(GetLastError(), kUntouched);
}

TEST_F(SendMessageTest, CrossThreadSendBlocksUntilHandledAndReturnsTheResult) {
  std::atomic<bool> returned{false};
  LRESULT result = 0;
  std::jthread sender([&] {
    SetLastError(kUntouched);
    result = SendMessageW(window_.get(), kPing, 21, 0);
    EXPECT_EQ(GetLastError(), kUntouched);
    returned = true;
  });
  // Returns once the send has arrived but does not run it, so the two checks that follow see a
  // sender still blocked and a procedure not yet called.
  ASSERT_TRUE(WaitForSentMessage());
  EXPECT_FALSE(returned.load()) << "the sender waits until the message is handled";
  EXPECT_EQ(probe_.Count(kPing), 0u);
  MSG msg{};
  // A filter that matches nothing still serves the send; nothing is posted.
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, kPong, kPong, PM_NOREMOVE));
  // The result is a plain variable written by the sender's thread; the join must come before it is
  // read.
  sender.join();
  EXPECT_EQ(result, 42);
  const std::vector<Seen> seen = probe_.All();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().message, kPing);
  EXPECT_EQ(seen.back().thread, GetCurrentThreadId()) << "handled on the window's thread";
}

TEST_F(SendMessageTest, GetMessageServesSendsWhileItWaits) {
  std::jthread sender([&] {
    EXPECT_EQ(SendMessageW(window_.get(), kPing, 5, 0), 10);
    // Ends the receiver's GetMessageW only after the send was answered.
    EXPECT_TRUE(PostMessageW(window_.get(), WM_USER + 9, 0, 0));
  });
  MSG msg{};
  // The final post is made only after the send has returned, so this single call must have served
  // the send while it was waiting. Otherwise the sender would not get as far as posting.
  ASSERT_EQ(GetMessageW(&msg, nullptr, 0, 0), TRUE);
  EXPECT_EQ(msg.message, WM_USER + 9u);
  EXPECT_EQ(probe_.Count(kPing), 1u);
}

// Sends one after the other, while the receiver waits for its queue alone and
// for its queue and a handle by turns, so that they land while it sleeps,
// while it polls and while it is busy; the sender sleeps for every answer.
// Both waits are bounded: a lost wake-up shows as a wait that ran its time.
TEST_F(SendMessageTest, NoWakeUpIsLostOverManyRounds) {
  constexpr int kRounds = 10000;
  // Never signalled. It is there so that every other wait has a handle to watch besides the queue.
  const HANDLE idle = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(idle, nullptr);
  std::atomic<bool> finished{false};
  std::atomic<bool> stop{false};
  std::atomic<DWORD> senderThread{0};
  int answered = 0;
  std::jthread sender([&] {
    senderThread = GetCurrentThreadId();
    for (int i = 0; i < kRounds && !stop; ++i) {
      // Each answer must be twice its own round number, so an answer that belongs to another send
      // ends the loop and shows in the count.
      if (SendMessageW(window_.get(), kPing, static_cast<WPARAM>(i), 0) != 2 * i) break;
      ++answered;
    }
    // Set before the post, so that a receiver woken by the post finds it set and leaves its loop.
    finished = true;
    EXPECT_TRUE(PostMessageW(window_.get(), WM_USER + 9, 0, 0));  // ends the receiver's last wait
  });
  bool lost = false;
  for (int round = 0; !finished && !lost; ++round) {
    const auto start = Clock::now();
    if (round % 2 == 0) {
      MsgWaitForMultipleObjects(0, nullptr, FALSE, kPatienceMs, QS_ALLINPUT);
    } else {
      MsgWaitForMultipleObjects(1, &idle, FALSE, kPatienceMs, QS_ALLINPUT);
    }
    // A wait that took the full five seconds counts as lost only while the sender still has work;
    // after its last round there may be nothing left to wake the receiver.
    lost = Clock::now() - start >= std::chrono::milliseconds(kPatienceMs) && !finished;
    DiscardWaitingMessages();  // serves the sends
  }
  if (lost) {
    // A sender that missed its answer's wake-up looks again at this one.
    stop = true;
    PostThreadMessageW(senderThread, WM_USER + 9, 0, 0);
  }
  // answered is a plain int of the sender's thread, so it is read only after this join.
  sender.join();
  DiscardWaitingMessages();
  CloseHandle(idle);
  EXPECT_FALSE(lost) << "the receiver missed a send";
  EXPECT_EQ(answered, kRounds);
}

// Senders that keep sending (one communication thread per port) always have
// a message waiting while the receiver handles one that takes a while: each
// call serves what has come when it begins, so that the thread still gets to
// its posted messages and back to its own loop.
TEST(SendFairnessTest, SendersThatKeepSendingDoNotStarvePostedMessages) {
  // Wine's user32 serves every waiting sent message before a posted one, so
  // a flood of sends can starve the posted message there (seen once in a
  // few hundred runs): the fairness is the emulation's own.
  if (test::RunningUnderWine()) GTEST_SKIP() << "Wine serves sent messages first, however many come";
  constexpr int kSenders = 8;
  // Bounds the failing case. 8 senders times 20000 sends of at least 20 us each keep a starved
  // receiver busy for 3.2 s or more, after which the posted message does come and the check on
  // running fails, so the test does not hang.
  constexpr int kMostSends = 20000;  // each; only a starved receiver sees them all
  Probe busy{[](HWND, UINT message, WPARAM, LPARAM) -> std::optional<LRESULT> {
    // The creation messages must go to the default procedure: the window would still be made with
    // an answer of 1, but only pings are meant to take time.
    if (message != kPing) return std::nullopt;
    // Long enough for the other senders to send again meanwhile.
    const auto until = Clock::now() + std::chrono::microseconds(20);
    while (Clock::now() < until) {
    }
    return 1;
  }};
  TestWindow window{busy};
  std::atomic<bool> stop{false};
  std::atomic<int> running{kSenders};
  std::vector<std::jthread> senders;
  for (int i = 0; i < kSenders; ++i) {
    senders.emplace_back([&] {
      for (int n = 0; n < kMostSends && !stop; ++n) SendMessageW(window.get(), kPing, 0, 0);
      --running;
    });
  }
  // The flood must be under way before the message is posted, or the message could be retrieved
  // before there is any competition.
  ASSERT_TRUE(WaitForSentMessage());
  ASSERT_TRUE(PostMessageW(window.get(), WM_USER + 9, 0, 0));
  MSG msg{};
  ASSERT_EQ(GetMessageW(&msg, nullptr, 0, 0), TRUE);
  EXPECT_EQ(msg.message, WM_USER + 9u);
  // Every sender is still in its loop, so the message got through between sends and not after
  // them.
  EXPECT_EQ(running.load(), kSenders) << "the posted message came only once the senders had stopped";
  // The flag alone is not enough: a sender blocked in SendMessageW sees it only after its send is
  // answered, so the loop below goes on serving until all have left. Joining them before that
  // could block for ever.
  stop = true;
  while (running.load() > 0) DiscardWaitingMessages();
  senders.clear();
  DiscardWaitingMessages();
}

TEST_F(SendMessageTest, ThreadsSendingToEachOtherAtOnceDoNotDeadlock) {
  std::atomic<HWND> other{nullptr};
  std::atomic<bool> done{false};
  std::atomic<LRESULT> otherGot{0};
  std::jthread peer([&] {
    // Answers 7 to everything, the creation messages included. That is allowed there: WM_NCCREATE
    // asks for nonzero and WM_CREATE refuses only with -1.
    Probe peerProbe([](HWND, UINT, WPARAM, LPARAM) -> std::optional<LRESULT> { return 7; });
    TestWindow peerWindow(peerProbe);
    // Stored before the peer sends, so once the send has been seen to arrive, the handle is there
    // to be read.
    other = peerWindow.get();
    otherGot = SendMessageW(window_.get(), kPing, 1, 0);
    // Its own send may be answered before it served ours.
    EXPECT_TRUE(test::PumpUntil([&] { return done.load(); }));
  });
  // The peer is now blocked in its send to us; we send to it while it waits.
  ASSERT_TRUE(WaitForSentMessage());
  // Both threads are now senders and each window belongs to the one that waits. This ends only if
  // a thread blocked in its own send still serves the sends that reach it.
  EXPECT_EQ(SendMessageW(other.load(), kPing, 0, 0), 7);
  // Ours may likewise be answered before it served the peer's (user32 does
  // not promise that order).
  EXPECT_TRUE(test::PumpUntil([&] { return otherGot.load() != 0; }));
  // Released only now, when both answers are in; until then the peer goes on pumping and its
  // window stays alive.
  done = true;
  peer.join();
  EXPECT_EQ(otherGot.load(), 2);
}

TEST_F(SendMessageTest, AWindowProcedureMaySendBackToTheSender) {
  std::atomic<HWND> other{nullptr};
  std::atomic<bool> done{false};
  const HWND ours = window_.get();
  std::jthread peer([&] {
    Probe peerProbe([&](HWND, UINT message, WPARAM, LPARAM) -> std::optional<LRESULT> {
      if (message != kPing) return std::nullopt;
      // Runs while the other thread is blocked in the send that caused it, so that thread must
      // serve this one inside its wait. The inner answer is 10 * 2 = 20, and adding 1 gives the 21
      // expected below.
      return SendMessageW(ours, kPing, 10, 0) + 1;
    });
    TestWindow peerWindow(peerProbe);
    other = peerWindow.get();
    EXPECT_TRUE(test::PumpUntil([&] { return done.load(); }));
  });
  // The handle stays null until the peer has made its window. From then on the peer pumps, so it
  // can take the send.
  ASSERT_TRUE(test::PumpUntil([&] { return other.load() != nullptr; }));
  EXPECT_EQ(SendMessageW(other.load(), kPing, 0, 0), 21);
  done = true;
}

TEST_F(SendMessageTest, WindowDestroyedWhileASendWaitsReleasesTheSender) {
  LRESULT result = -1;
  std::jthread sender([&] { result = SendMessageW(window_.get(), kPing, 1, 0); });
  ASSERT_TRUE(WaitForSentMessage());
  // No message is retrieved between the wait and this call, so the pending send is not handled.
  // Destroying the window must answer it with 0, or the join below would block.
  ASSERT_TRUE(DestroyWindow(window_.get()));
  sender.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(probe_.Count(kPing), 0u);
}

TEST_F(SendMessageTest, SendToAGoneWindowReturnsZeroAtOnce) {
  ASSERT_TRUE(DestroyWindow(window_.get()));
  LRESULT result = -1;
  DWORD error = 0;
  // Sent from another thread on purpose: with the window gone there is nobody to handle the send,
  // and the sender must not start waiting for an answer.
  std::thread([&] {
    result = SendMessageW(window_.get(), kPing, 1, 0);
    error = GetLastError();
  }).join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(error, ERROR_INVALID_WINDOW_HANDLE);
}

TEST_F(SendMessageTest, ReceiverThreadEndingReleasesTheSender) {
  // Orders the plain peerWindow variable between the threads: it is written before the count goes
  // down and read after the wait.
  std::latch created(1);
  HWND peerWindow = nullptr;
  Probe peerProbe;
  std::jthread peer([&] {
    peerWindow = CreateProbeWindow(peerProbe);
    created.count_down();
    // Ends with the send pending and its window still there.
    EXPECT_TRUE(WaitForSentMessage());
  });
  created.wait();
  // The peer has seen this send arrive but returns without retrieving it, so the end of its thread
  // has to release the call with 0.
  EXPECT_EQ(SendMessageW(peerWindow, kPing, 1, 0), 0);
  peer.join();
  EXPECT_FALSE(IsWindow(peerWindow));
  EXPECT_EQ(peerProbe.Count(kPing), 0u);
}

TEST_F(SendMessageTest, ThrowingWindowProcedureStillReleasesTheSender) {
#ifdef _WIN32
  // A C++ exception cannot leave a window procedure through user32: 64-bit
  // Windows (and Wine) drop it where the kernel called the procedure, 32-bit
  // code cannot unwind through user32 at all. So the project's window
  // procedures catch everything themselves.
  GTEST_SKIP() << "user32 lets no exception out of a window procedure";
#endif
  LRESULT result = -1;
  std::jthread sender([&] { result = SendMessageW(window_.get(), kPong, 0, 0); });
  ASSERT_TRUE(WaitForSentMessage());
  MSG msg{};
  // The pending send is served inside this peek, so the exception comes out here, on the window's
  // thread. The sender sees nothing of it and gets 0, as the check after the join confirms.
  EXPECT_THROW(PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE), std::runtime_error);
  sender.join();
  EXPECT_EQ(result, 0);
}

// ---- waiting for messages and objects -------------------------------------------

TEST(MsgWaitTest, TimesOutWhenNothingArrives) {
  // Taken before the wait, so the measured span covers at least the whole timeout. The lower bound
  // is exact, the upper one leaves room for a busy machine.
  const auto start = Clock::now();
  EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT), WAIT_TIMEOUT);
  const auto waited = Clock::now() - start;
  EXPECT_GE(waited, 20ms);
  EXPECT_LT(waited, 1s);
}

TEST(MsgWaitTest, PostedMessageWakesOnlyAWaitThatAsksForIt) {
  ASSERT_TRUE(PostMessageW(nullptr, kPing, 0, 0));
  // The message is already there, but the mask asks for sends only, so the wait runs its 10 ms.
  // The waits after it poll with a timeout of 0 and do not take the message, so all of them see
  // the same one.
  EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_SENDMESSAGE), WAIT_TIMEOUT);
  EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 0, QS_POSTMESSAGE), WAIT_OBJECT_0);
  EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 0, QS_ALLPOSTMESSAGE), WAIT_OBJECT_0);
  MSG msg{};
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 0, QS_ALLINPUT), WAIT_TIMEOUT);
}

TEST(MsgWaitTest, QuitCountsAsPostedInput) {
  PostQuitMessage(0);
  EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 0, QS_POSTMESSAGE), WAIT_OBJECT_0);
  MSG msg{};
  // Besides checking the result, this retrieves the quit, which would otherwise reach the next
  // test that reads the queue of this thread.
  EXPECT_EQ(GetMessageW(&msg, nullptr, 0, 0), FALSE);
}

class MsgWaitObjectsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (HANDLE& event : events_) {
      // Manual reset and not signalled: once set, an event stays so until ResetEvent, whatever
      // waits have seen it.
      event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
      ASSERT_NE(event, nullptr);
    }
  }
  void TearDown() override {
    for (HANDLE event : events_) CloseHandle(event);
    DiscardWaitingMessages();
  }
  HANDLE events_[2] = {};
};

TEST_F(MsgWaitObjectsTest, SignalledHandleIsReportedByIndexBeforeWaitingInput) {
  ASSERT_TRUE(SetEvent(events_[1]));
  ASSERT_TRUE(PostMessageW(nullptr, kPing, 0, 0));
  // Handles are reported by index and input by the number of handles. With both ready the result
  // is 0 + 1 for the second event; once that is reset, the waiting message gives 0 + 2.
  EXPECT_EQ(MsgWaitForMultipleObjects(2, events_, FALSE, 0, QS_ALLINPUT), WAIT_OBJECT_0 + 1);
  ASSERT_TRUE(ResetEvent(events_[1]));
  EXPECT_EQ(MsgWaitForMultipleObjects(2, events_, FALSE, 0, QS_ALLINPUT), WAIT_OBJECT_0 + 2);
}

TEST_F(MsgWaitObjectsTest, HandleSignalledByAnotherThreadEndsTheWait) {
  std::jthread signaller([&] { EXPECT_TRUE(SetEvent(events_[0])); });
  EXPECT_EQ(MsgWaitForMultipleObjects(2, events_, FALSE, 5000, QS_SENDMESSAGE), WAIT_OBJECT_0);
}

TEST_F(MsgWaitObjectsTest, SendFromAnotherThreadEndsTheWaitAndPeekServesIt) {
  Probe probe([](HWND, UINT, WPARAM, LPARAM) -> std::optional<LRESULT> { return 3; });
  TestWindow window(probe);
  LRESULT result = 0;
  std::jthread sender([&] { result = SendMessageW(window.get(), kPing, 0, 0); });
  EXPECT_EQ(MsgWaitForMultipleObjects(2, events_, FALSE, 5000, QS_SENDMESSAGE), WAIT_OBJECT_0 + 2);
  MSG msg{};
  // FALSE because a sent message is not handed out like a posted one. The call has nevertheless
  // run the procedure, and that releases the sender.
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE));
  sender.join();
  EXPECT_EQ(result, 3);
}

TEST_F(MsgWaitObjectsTest, TimesOutWithHandlesToo) {
  const auto start = Clock::now();
  EXPECT_EQ(MsgWaitForMultipleObjects(2, events_, FALSE, 15, QS_ALLINPUT), WAIT_TIMEOUT);
  EXPECT_GE(Clock::now() - start, 15ms);
}

TEST(MsgWaitTest, UnsupportedOrMalformedWaitsFail) {
  HANDLE handle = nullptr;
  SetLastError(ERROR_SUCCESS);
  // The third argument asks to wait for all objects at once, which is not offered even when there
  // are no handles.
  EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, TRUE, 0, QS_ALLINPUT), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  SetLastError(ERROR_SUCCESS);
  EXPECT_EQ(MsgWaitForMultipleObjects(1, nullptr, FALSE, 0, QS_ALLINPUT), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  SetLastError(ERROR_SUCCESS);
  // The queue takes up one of the 64 places, so 63 handles are the most and a count of 64 is
  // refused.
  EXPECT_EQ(MsgWaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS, &handle, FALSE, 0, QS_ALLINPUT),
            WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// ---- timers ---------------------------------------------------------------------

class WindowTimerTest : public ::testing::Test {
 protected:
  void TearDown() override { DiscardWaitingMessages(); }

  // Waits for the next WM_TIMER of the window; its time of arrival.
  std::optional<Clock::time_point> NextTimer(HWND hwnd, Clock::duration limit = 2s) {
    const auto deadline = Clock::now() + limit;
    MSG msg{};
    while (Clock::now() < deadline) {
      // Rounded up: 0.4 ms left becomes a wait of 1 ms. Rounding down would give 0 and make the
      // loop spin through the last fraction of a millisecond.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(left.count()),
                                    QS_TIMER) != WAIT_OBJECT_0) {
        continue;
      }
      // The wait ends for a due timer of any window of the thread, but the filter takes only this
      // window's. If there is none, the loop goes on until the deadline.
      if (PeekMessageW(&msg, hwnd, WM_TIMER, WM_TIMER, PM_REMOVE)) {
        EXPECT_EQ(msg.hwnd, hwnd);
        EXPECT_EQ(msg.lParam, 0);
        lastId_ = msg.wParam;
        return Clock::now();
      }
    }
    return std::nullopt;
  }

  // Lets time pass without retrieving anything.
  static void LetPass(Clock::duration span) {
    const auto until = Clock::now() + span;
    while (Clock::now() < until) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
      // No handles and an empty wake mask: only the timeout ends this wait, so timers that fall
      // due meanwhile stay unretrieved, as the callers need.
      MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(left.count()), 0);
    }
  }

  Probe probe_;
  TestWindow window_{probe_};
  WPARAM lastId_ = 0;
};

TEST_F(WindowTimerTest, FiresAfterItsIntervalWithTheWindowAndId) {
  SetLastError(kUntouched);
  const auto start = Clock::now();
  ASSERT_EQ(SetTimer(window_.get(), 5, 20, nullptr), 5u);
  EXPECT_EQ(GetLastError(), kUntouched);
  MSG msg{};
  ASSERT_EQ(GetMessageW(&msg, nullptr, 0, 0), TRUE) << "GetMessageW waits for the timer";
  // How far past the 20 ms the message came. The clock was read before SetTimer, so a negative
  // value would mean that the timer fired early.
  const auto late = Clock::now() - start - 20ms;
  EXPECT_EQ(msg.message, WM_TIMER);
  EXPECT_EQ(msg.hwnd, window_.get());
  EXPECT_EQ(msg.wParam, 5u);
  EXPECT_EQ(msg.lParam, 0);
  EXPECT_GE(late, 0ms);
  // Generous: the point is that it fires, not how well the machine is doing.
  EXPECT_LT(late, 200ms);
  ::testing::Test::RecordProperty(
      "late_us", std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(late).count()));
  EXPECT_EQ(DispatchMessageW(&msg), 0);
  EXPECT_EQ(probe_.Count(WM_TIMER), 1u);
  EXPECT_TRUE(KillTimer(window_.get(), 5));
  EXPECT_EQ(GetLastError(), kUntouched);
}

TEST_F(WindowTimerTest, KeepsFiringEveryInterval) {
  // Taken before the timer starts: its first period begins inside SetTimer.
  const auto start = Clock::now();
  ASSERT_NE(SetTimer(window_.get(), 1, 10, nullptr), 0u);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(NextTimer(window_.get()));
  // Three firings 10 ms apart cannot come in less than 30 ms. Due times alone would not show this
  // if the clock had been read after the timer was set.
  EXPECT_GE(Clock::now() - start, 30ms);
  EXPECT_TRUE(KillTimer(window_.get(), 1));
}

TEST_F(WindowTimerTest, AtMostOneWmTimerIsPendingPerTimer) {
  // Three periods and more pass unretrieved; the next one is still far off
  // while the queue is emptied.
  ASSERT_NE(SetTimer(window_.get(), 1, 40, nullptr), 0u);
  ASSERT_NE(SetTimer(window_.get(), 2, 40, nullptr), 0u);
  // With a period of 40 ms the timers fall due at 40, 80 and 120 ms, and next at 160. That leaves
  // about 30 ms to empty the queue before a new message could add a second entry.
  LetPass(130ms);
  MSG msg{};
  std::vector<WPARAM> ids;
  while (PeekMessageW(&msg, nullptr, WM_TIMER, WM_TIMER, PM_REMOVE)) ids.push_back(msg.wParam);
  // The test asks how many messages there are per timer, not which of two equally due timers comes
  // first.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<WPARAM>{1, 2}));
}

TEST_F(WindowTimerTest, KilledTimerLeavesNoWmTimerBehind) {
  ASSERT_NE(SetTimer(window_.get(), 1, 10, nullptr), 0u);
  // Shows that the timer has fallen due but leaves its message unretrieved, so that KillTimer has
  // something to withdraw.
  ASSERT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 2000, QS_TIMER), WAIT_OBJECT_0)
      << "the timer is due";
  EXPECT_TRUE(KillTimer(window_.get(), 1));
  MSG msg{};
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  SetLastError(ERROR_SUCCESS);
  EXPECT_FALSE(KillTimer(window_.get(), 1));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(WindowTimerTest, SettingAgainReplacesTheTimerAndRestartsItsCountdown) {
  ASSERT_NE(SetTimer(window_.get(), 1, 100000, nullptr), 0u);
  ASSERT_NE(SetTimer(window_.get(), 1, 60, nullptr), 0u);
  LetPass(30ms);
  // About 30 ms into the second countdown. If setting the timer again did not restart it, it would
  // fire some 30 ms from here and miss the 60 ms checked below.
  const auto restarted = Clock::now();
  ASSERT_NE(SetTimer(window_.get(), 1, 60, nullptr), 0u);
  const auto fired = NextTimer(window_.get());
  ASSERT_TRUE(fired);
  EXPECT_GE(*fired - restarted, 60ms);
  EXPECT_TRUE(KillTimer(window_.get(), 1));
  EXPECT_FALSE(KillTimer(window_.get(), 1)) << "replacing must not have left a second timer";
}

TEST_F(WindowTimerTest, ShortIntervalsAreRaisedToTheMinimum) {
  const auto start = Clock::now();
  ASSERT_NE(SetTimer(window_.get(), 1, 0, nullptr), 0u);
  ASSERT_TRUE(NextTimer(window_.get()));
  // An interval of 0 was asked for, so any shorter time would mean that it was not raised to 10
  // ms.
  EXPECT_GE(Clock::now() - start, 10ms);
}

TEST_F(WindowTimerTest, TimerIdZeroIsReportedAsOne) {
  // 0 is SetTimer's sign of failure, so success for id 0 has to be reported as 1. The timer keeps
  // its real id: the message carries 0, and KillTimer takes 0.
  EXPECT_EQ(SetTimer(window_.get(), 0, 10, nullptr), 1u);
  ASSERT_TRUE(NextTimer(window_.get()));
  EXPECT_EQ(lastId_, 0u);
  EXPECT_TRUE(KillTimer(window_.get(), 0));
}

TEST_F(WindowTimerTest, DestroyingTheWindowKillsItsTimers) {
  Probe probe;
  const HWND hwnd = CreateProbeWindow(probe);
  ASSERT_NE(SetTimer(hwnd, 1, 10, nullptr), 0u);
  ASSERT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 2000, QS_TIMER), WAIT_OBJECT_0);
  ASSERT_TRUE(DestroyWindow(hwnd));
  MSG msg{};
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  SetLastError(ERROR_SUCCESS);
  // The error names the window, not the timer id: ERROR_INVALID_WINDOW_HANDLE here against
  // ERROR_INVALID_PARAMETER for an unknown timer of a living window.
  EXPECT_FALSE(KillTimer(hwnd, 1));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

TEST_F(WindowTimerTest, TimersThatCannotWorkAreRefused) {
  Probe probe;
  const HWND gone = CreateProbeWindow(probe);
  ASSERT_TRUE(DestroyWindow(gone));
  // Only its address is used, as a timer procedure that is not null; the refusal means that
  // nothing calls it.
  int callback = 0;
  struct Case {
    const char* name;
    HWND hwnd;
    void* callback;
    DWORD error;
  };
  for (const Case& c : {Case{"no window", nullptr, nullptr, ERROR_NOT_SUPPORTED},
                        Case{"gone window", gone, nullptr, ERROR_INVALID_WINDOW_HANDLE},
                        Case{"timer procedure", window_.get(), &callback, ERROR_NOT_SUPPORTED}}) {
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(SetTimer(c.hwnd, 1, 10, c.callback), 0u) << c.name;
    EXPECT_EQ(GetLastError(), c.error) << c.name;
  }
  UINT_PTR set = 1;
  BOOL killed = TRUE;
  DWORD setError = 0;
  DWORD killError = 0;
  // The id is free and the window alive, so being on another thread is the one thing wrong with
  // these calls. Each error is read right after its call, before the next one can replace it.
  std::thread([&] {
    set = SetTimer(window_.get(), 1, 10, nullptr);
    setError = GetLastError();
    killed = KillTimer(window_.get(), 1);
    killError = GetLastError();
  }).join();
  EXPECT_EQ(set, 0u);
  EXPECT_EQ(setError, ERROR_ACCESS_DENIED) << "a window's timers are its thread's";
  EXPECT_FALSE(killed);
  EXPECT_EQ(killError, ERROR_ACCESS_DENIED);
}

// ---- utility windows ------------------------------------------------------------

TEST(AllocateHWndTest, MessagesReachTheMethodAsTMessage) {
  std::vector<TMessage> got;
  const HWND wnd = AllocateHWnd([&](TMessage& message) {
    // Copied before Result is set, so the copy shows what the method was given (0), while the -5
    // goes back to the sender.
    got.push_back(message);
    message.Result = -5;
  });
  ASSERT_NE(wnd, nullptr);
  EXPECT_TRUE(got.empty()) << "creation messages come before the method is attached";
  // Wider than 32 bits on a 64-bit build. TMessage carries the low 32 bits only, so 0x1234567890
  // arrives as 0x34567890; on a 32-bit build the cast has already cut it.
  const WPARAM wide = static_cast<WPARAM>(0x1234567890ull & ~WPARAM{0});
  EXPECT_EQ(SendMessageW(wnd, kPing, wide, -2), -5);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Msg, kPing);
  EXPECT_EQ(got[0].WParam, static_cast<uint32_t>(wide));
  EXPECT_EQ(got[0].LParam, -2);
  EXPECT_EQ(got[0].Result, 0);
  DeallocateHWnd(wnd);
  EXPECT_FALSE(IsWindow(wnd));
  EXPECT_EQ(got.size(), 1u) << "DeallocateHWnd passes no destruction message to the method";
}

TEST(AllocateHWndTest, PostedAndTimerMessagesReachTheMethod) {
  int posted = 0;
  int timers = 0;
  const HWND wnd = AllocateHWnd([&](TMessage& message) {
    posted += message.Msg == kPing ? 1 : 0;
    timers += message.Msg == WM_TIMER ? 1 : 0;
  });
  ASSERT_TRUE(PostMessageW(wnd, kPing, 0, 0));
  ASSERT_TRUE(PostMessageW(wnd, WM_TIMER, 0, 0));
  ASSERT_NE(SetTimer(wnd, 1, 10, nullptr), 0u);
  // The WM_TIMER posted by hand counts as one of the three, so the running timer must have fired
  // at least twice.
  EXPECT_TRUE(test::PumpUntil([&] { return posted == 1 && timers >= 3; }));
  DeallocateHWnd(wnd);
}

TEST(AllocateHWndTest, DestroyWindowPassesTheLastMessagesToTheMethod) {
  std::vector<uint32_t> got;
  const HWND wnd = AllocateHWnd([&](TMessage& message) { got.push_back(message.Msg); });
  ASSERT_TRUE(DestroyWindow(wnd));
  // Unlike DeallocateHWnd, a plain DestroyWindow leaves the method attached, so it must be ready
  // for these two messages.
  EXPECT_EQ(got, (std::vector<uint32_t>{WM_DESTROY, WM_NCDESTROY}));
}

TEST(AllocateHWndTest, MethodMayDeallocateItsOwnWindow) {
  // Declared first because the method captures it by reference. It gets its value when
  // AllocateHWnd returns, and the ping that uses it is sent only after that.
  HWND wnd = nullptr;
  std::vector<uint32_t> got;
  wnd = AllocateHWnd([&](TMessage& message) {
    got.push_back(message.Msg);
    if (message.Msg == kPing) {
      DeallocateHWnd(wnd);
      // The message and the running method must outlive the window they belong to: what is written
      // after the deallocation still reaches the sender.
      message.Result = 7;
    }
  });
  EXPECT_EQ(SendMessageW(wnd, kPing, 0, 0), 7);
  EXPECT_FALSE(IsWindow(wnd));
  EXPECT_EQ(got, (std::vector<uint32_t>{kPing}));
}

TEST(AllocateHWndTest, WindowWithoutMethodAnswersLikeDefWindowProc) {
  // An empty method is allowed; messages then get the default answer.
  const HWND wnd = AllocateHWnd(nullptr);
  ASSERT_NE(wnd, nullptr);
  EXPECT_EQ(SendMessageW(wnd, kPing, 1, 2), 0);
  DeallocateHWnd(wnd);
  EXPECT_FALSE(IsWindow(wnd));
}

#ifndef _WIN32
// A thread's queue is a descriptor on POSIX only; user32's queues have no
// limit that a test could reach without harming the machine.

// Runs Attempt on a fresh thread, whose queue needs a descriptor, while the
// process has room for none; then runs Afterwards on that thread with the
// room given back.
void OnThreadWithoutRoomForAQueue(const std::function<void()>& Attempt,
                                  const std::function<void()>& Afterwards) {
  // A new thread is needed because a thread that already has its queue would need no further
  // descriptor. The limit itself holds for the whole process.
  std::thread([&] {
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // open returns the lowest free descriptor, and closing it frees that number again. As a limit
    // it allows only the numbers below it, all of them in use: with 7 returned, 0 to 6 are taken
    // and nothing can be opened.
    const int lowestFree = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lowestFree, 0);
    close(lowestFree);
    // Only the soft limit changes. The hard one is kept as it was, so the process may raise the
    // soft limit again without special rights.
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    Attempt();
    // Given back before Afterwards runs, which may then create the queue that was refused, and
    // before other tests need descriptors.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    Afterwards();
  }).join();
}

TEST(WindowLifecycleTest, ThreadWithoutRoomForAQueueGetsNoWindowUntilThereIsRoom) {
  Probe probe;
  // Not null to begin with, so the null expected at the end must have come from the failed
  // creation.
  HWND refused = reinterpret_cast<HWND>(1);
  DWORD error = 0;
  OnThreadWithoutRoomForAQueue(
      [&] {
        refused = CreateProbeWindow(probe);
        error = GetLastError();
      },
      [&] {
        const HWND later = CreateProbeWindow(probe);
        EXPECT_NE(later, nullptr) << "a failed queue is not remembered";
        EXPECT_TRUE(DestroyWindow(later));
      });
  EXPECT_EQ(refused, nullptr);
  EXPECT_EQ(error, ERROR_TOO_MANY_OPEN_FILES);
}

TEST(AllocateHWndTest, NoWindowRaisesEOutOfResources) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizers' own checks of the exception need descriptors too.
  GTEST_SKIP() << "cannot starve descriptors under the address sanitizer";
#endif
  bool raised = false;
  DWORD error = 0;
  OnThreadWithoutRoomForAQueue(
      [&] {
        try {
          // Should the allocation succeed after all, the window is released again at once and the
          // test fails on raised without leaving a window behind.
          DeallocateHWnd(AllocateHWnd([](TMessage&) {}));
        } catch (const EOutOfResources&) {
          raised = true;
          // Read inside the handler, so it also shows that the error code outlasts the throw and
          // is there for whoever catches the exception.
          error = GetLastError();
        }
      },
      [] {});
  EXPECT_TRUE(raised);
  EXPECT_EQ(error, ERROR_TOO_MANY_OPEN_FILES);
}
#endif

}  // namespace
}  // namespace kep::os
