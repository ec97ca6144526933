// The component framework: ownership, lists, threads, exceptions and text.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kep/classes.h"
#include "kep/os.h"
#include "kep/sysutils.h"

namespace kep {
namespace {

// The UTF-8 message of the E that call raises; fails the test when none does.
template <class E, class Call>
std::string MessageOf(Call&& call) {
  // A type derived from E is caught too, since the handler takes a reference. Anything else passes
  // through to the test runner, which fails the test.
  try {
    call();
  } catch (const E& e) {
    return e.what();
  }
  // ADD_FAILURE rather than FAIL, which returns void and so does not compile in a function that
  // returns a string. The caller then goes on with an empty message.
  ADD_FAILURE() << "nothing raised";
  return {};
}

// ---- TComponent --------------------------------------------------------------

// Logs its id when destroyed, with whether csDestroying was already set, which
// it is only when an owner frees it.
class LoggingComponent : public TComponent {
 public:
  // Only a reference to the log is kept, so the vector has to outlive every component that writes
  // to it.
  LoggingComponent(TComponent* owner, std::string id, std::vector<std::string>& log)
      : TComponent(owner), id_(std::move(id)), log_(log) {}
  // This body runs before the TComponent destructor that frees what the component owns, so an
  // owner appears in the log ahead of its children.
  ~LoggingComponent() override {
    log_.push_back(id_ + (ComponentState().Contains(csDestroying) ? "*" : ""));
  }

 private:
  std::string id_;
  std::vector<std::string>& log_;
};

// Deleting second logs "second", then its own child as "grandchild*". Deleting owner logs "owner",
// then the two components it still has, the newer one first: "third*", "first*".
TEST(ComponentTest, OwnerFreesOwnedNewestFirstAndNotTheOnesFreedByHand) {
  std::vector<std::string> log;
  auto* owner = new LoggingComponent(nullptr, "owner", log);
  auto* first = new LoggingComponent(owner, "first", log);
  auto* second = new LoggingComponent(owner, "second", log);
  new LoggingComponent(second, "grandchild", log);
  new LoggingComponent(owner, "third", log);
  EXPECT_EQ(first->Owner(), owner);
  ASSERT_EQ(owner->ComponentCount(), 3);

  // A component freed by hand leaves its owner's list, so the count drops from 3 to 2 and the
  // owner does not free it a second time.
  delete second;
  ASSERT_EQ(owner->ComponentCount(), 2);
  EXPECT_EQ(owner->Components(0), first);
  EXPECT_EQ(MessageOf<EListError>([&] { owner->Components(2); }), "List index out of bounds (2)");
  EXPECT_EQ(MessageOf<EListError>([&] { owner->Components(-1); }), "List index out of bounds (-1)");

  delete owner;
  EXPECT_EQ(log, (std::vector<std::string>{"second", "grandchild*", "owner", "third*", "first*"}));
}

TEST(ComponentTest, DesigningReachesEverythingOwned) {
  TComponent root(nullptr);
  auto* child = new TComponent(&root);
  auto* grandchild = new TComponent(child);

  root.SetDesigning(true);
  // Created after the flag was set, so it can only have it from its owner, child.
  auto* bornDesigned = new TComponent(child);
  for (TComponent* c : {&root, child, grandchild, bornDesigned}) {
    EXPECT_TRUE(c->ComponentState().Contains(csDesigning));
  }

  // Clearing the flag goes down the tree like setting it, but not up: root stays in design mode.
  child->SetDesigning(false);
  EXPECT_TRUE(root.ComponentState().Contains(csDesigning));
  for (TComponent* c : {child, grandchild, bornDesigned}) {
    EXPECT_FALSE(c->ComponentState().Contains(csDesigning));
  }
}

// ---- TList -------------------------------------------------------------------

TEST(ListTest, KeepsOrderAndRejectsIndexesOutOfBounds) {
  // The list stores addresses, so the values of these integers do not matter.
  int a = 0, b = 0, c = 0;
  TList list;
  EXPECT_EQ(MessageOf<EListError>([&] { list.First(); }), "List index out of bounds (0)");
  // Last asks for index Count - 1, which is -1 on an empty list, and the message shows that index.
  EXPECT_EQ(MessageOf<EListError>([&] { list.Last(); }), "List index out of bounds (-1)");
  EXPECT_EQ(list.Add(&a), 0);
  EXPECT_EQ(list.Add(&c), 1);
  // The list goes from a, c to a, b, c, and the next insert makes it a, b, c, a.
  list.Insert(1, &b);
  list.Insert(3, &a);  // at the end
  EXPECT_EQ(list.Items(1), &b);
  EXPECT_EQ(list.Last(), &a);
  EXPECT_EQ(list.Remove(&a), 0);  // the first of two
  // Removing the first a left b, c, a, so the other one is now at index 2.
  EXPECT_EQ(list.Remove(&a), 2);
  EXPECT_EQ(list.Remove(&a), -1);
  // Replaces c in b, c and leaves the count at 2.
  list.SetItems(1, &a);
  EXPECT_EQ(list.IndexOf(&a), 1);
  EXPECT_EQ(list.First(), &b);

  // With two items Insert takes 0 to 2, where 2 appends, while Items, SetItems and Delete stop at
  // 1.
  EXPECT_EQ(MessageOf<EListError>([&] { list.Insert(3, &a); }), "List index out of bounds (3)");
  EXPECT_EQ(MessageOf<EListError>([&] { list.Items(2); }), "List index out of bounds (2)");
  EXPECT_EQ(MessageOf<EListError>([&] { list.SetItems(-1, &a); }), "List index out of bounds (-1)");
  EXPECT_EQ(MessageOf<EListError>([&] { list.Delete(2); }), "List index out of bounds (2)");
  list.Delete(0);
  EXPECT_EQ(list.Count(), 1);
  list.Clear();
  EXPECT_EQ(list.Count(), 0);
}

// ---- TStrings, TStringList ---------------------------------------------------

std::vector<std::string> Contents(const TStrings& list) {
  // UTF-8 lets a failed comparison print readable text instead of UTF-16 code units.
  std::vector<std::string> lines;
  for (int32_t i = 0; i < list.Count(); ++i) lines.push_back(ToUtf8(list.Strings(i)));
  return lines;
}

// When raisesOnLast is set, the last Add returns nothing, so indexes has one entry fewer than
// added.
struct AddCase {
  const char* name;
  bool sorted;
  TDuplicates duplicates;
  std::vector<std::string> added;
  std::vector<int32_t> indexes;  // what each Add returned
  std::vector<std::string> contents;
  bool raisesOnLast;
};

// In the dupIgnore row b goes to 0, a goes to 0 and moves b to 1, B is not stored but returns 1,
// the index of the b it equals, and c goes to 2.
TEST(StringListTest, AddFollowsSortingAndDuplicates) {
  // The last row also fixes the direction of folding. As upper case, b compares as 0x42 and sorts
  // before the underscore, 0x5F; as lower case it would be 0x62 and sort after it.
  const AddCase cases[] = {
      {"unsorted appends, duplicates or not", false, dupError, {"b", "a", "B", "b"},
       {0, 1, 2, 3}, {"b", "a", "B", "b"}, false},
      {"sorted ignores a duplicate, any case", true, dupIgnore, {"b", "a", "B", "c"},
       {0, 0, 1, 2}, {"a", "b", "c"}, false},
      {"sorted accepts a duplicate in front of its equal", true, dupAccept, {"b", "a", "B"},
       {0, 0, 1}, {"a", "B", "b"}, false},
      {"sorted refuses a duplicate", true, dupError, {"b", "a", "A"}, {0, 0}, {"a", "b"}, true},
      {"ASCII letters fold, the rest is ordinal", true, dupIgnore,
       {"\u00e9", "_x", "b", "Z", "ab", "A"}, {0, 0, 0, 1, 0, 0},
       {"A", "ab", "b", "Z", "_x", "\u00e9"}, false},
  };
  for (const AddCase& c : cases) {
    SCOPED_TRACE(c.name);
    TStringList list;
    list.SetDuplicates(c.duplicates);
    // Sorting is switched on while the list is empty, so each Add has to find the place itself.
    list.SetSorted(c.sorted);
    std::vector<int32_t> indexes;
    for (size_t i = 0; i < c.added.size(); ++i) {
      const std::u16string line = FromUtf8(c.added[i]);
      // The contents are compared after the refused Add as well, which shows that it left the list
      // unchanged.
      if (c.raisesOnLast && i + 1 == c.added.size()) {
        EXPECT_EQ(MessageOf<EStringListError>([&] { list.Add(line); }), "Duplicates not allowed");
      } else {
        indexes.push_back(list.Add(line));
      }
    }
    EXPECT_EQ(indexes, c.indexes);
    EXPECT_EQ(Contents(list), c.contents);
  }
}

TEST(StringListTest, SortingKeepsEqualItemsInOrderAndFindsThem) {
  TStringList list;
  for (const char16_t* line : {u"b", u"B", u"a"}) list.Add(line);
  EXPECT_EQ(list.IndexOf(u"A"), 2);  // unsorted: linear, without case
  // Each line ends with CR LF, the last one included.
  EXPECT_EQ(list.Text(), u"b\r\nB\r\na\r\n");

  // Sorting b, B, a gives a, b, B: b and B compare equal and keep the order in which they were
  // added.
  list.SetSorted(true);
  EXPECT_EQ(Contents(list), (std::vector<std::string>{"a", "b", "B"}));
  int32_t index = -1;
  EXPECT_TRUE(list.Find(u"B", index));
  // Find returns the first of a run of equal items, here b at 1 and not the B at 2.
  EXPECT_EQ(index, 1);
  // The index is written even when nothing is found: aa belongs between a at 0 and b at 1.
  EXPECT_FALSE(list.Find(u"aa", index));
  EXPECT_EQ(index, 1);  // where it would go
  EXPECT_EQ(list.IndexOf(u"C"), -1);

  // TStringList raises EStringListError where TList raises EListError, with the same wording.
  EXPECT_EQ(MessageOf<EStringListError>([&] { list.Strings(3); }), "List index out of bounds (3)");
  EXPECT_EQ(MessageOf<EStringListError>([&] { list.Delete(-1); }), "List index out of bounds (-1)");
  list.Delete(0);
  EXPECT_EQ(Contents(list), (std::vector<std::string>{"b", "B"}));
  list.Clear();
  EXPECT_EQ(list.Text(), u"");
}

// ---- TThread -----------------------------------------------------------------

// Set once by a thread, awaited by the test. A condition variable rather
// than std::atomic::wait, which loses wake-ups in GCC 12's runtime where
// there is no futex (Windows).
class StartFlag {
 public:
  // The lock is released before notifying, so a woken waiter does not at once block on the mutex.
  void Set() {
    {
      std::lock_guard lock(mutex_);
      set_ = true;
    }
    changed_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mutex_);
    // The predicate is tested before sleeping and after each wake-up, so a Set that came before
    // Wait is not missed and a spurious wake-up does not end the wait.
    changed_.wait(lock, [this] { return set_; });
  }
  bool IsSet() {
    std::lock_guard lock(mutex_);
    return set_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool set_ = false;
};

// Reports through started that Execute runs, then waits for Terminate. After
// the report it touches only TThread's own state, so it may be destroyed
// while it runs.
class TerminableThread : public TThread {
 public:
  // The suspended argument exists so that a test can pass false and see the base class refuse it.
  explicit TerminableThread(StartFlag& started, bool suspended = true)
      : TThread(suspended), started_(started) {}
  static constexpr uint32_t kResult = 7;

 protected:
  void Execute() override {
    started_.Set();
    WaitForTerminate();
    // Becomes the result of WaitFor, which shows that Execute ran to its end after Terminate.
    SetReturnValue(kResult);
  }

 private:
  StartFlag& started_;
};

TEST(ThreadTest, StartsOnResumeOnceAndEndsOnTerminate) {
  // Declared before the thread and so destroyed after it, because the thread holds a reference to
  // the flag.
  StartFlag started;
  TerminableThread thread(started);
  EXPECT_EQ(thread.ThreadID(), 0u);
  // A timeout of 0 only polls: the handle exists before the thread has started and is not
  // signalled yet.
  EXPECT_EQ(os::WaitForSingleObject(thread.Handle(), 0), os::WAIT_TIMEOUT);
  // WaitFor raises here, since a thread that never runs would keep it waiting forever.
  EXPECT_EQ(MessageOf<Exception>([&] { thread.WaitFor(); }), "Thread was never started");

  thread.Resume();
  // A second Resume must have no effect.
  thread.Resume();
  // Once the flag is set, Execute is known to be running and blocked until Terminate, so the
  // checks below do not depend on timing.
  started.Wait();
  EXPECT_NE(thread.ThreadID(), 0u);
  EXPECT_NE(thread.ThreadID(), os::GetCurrentThreadId());
  EXPECT_FALSE(thread.Terminated());
  EXPECT_FALSE(thread.Finished());

  thread.Terminate();
  EXPECT_TRUE(thread.Terminated());
  // The bounded wait comes first, so a thread that ignores Terminate fails this check after ten
  // seconds.
  EXPECT_EQ(os::WaitForSingleObject(thread.Handle(), 10000), os::WAIT_OBJECT_0);
  EXPECT_TRUE(thread.Finished());
  EXPECT_EQ(thread.WaitFor(), TerminableThread::kResult);
  // The result stays available after the thread has ended, so WaitFor can be repeated.
  EXPECT_EQ(thread.WaitFor(), TerminableThread::kResult);
  EXPECT_EQ(thread.FatalException(), nullptr);
}

TEST(ThreadTest, IsCreatedSuspendedOnly) {
  StartFlag started;
  // The base constructor runs before started_ is bound, and a thread started there could enter
  // Execute on a half-built object.
  EXPECT_EQ(MessageOf<Exception>([&] { TerminableThread thread(started, false); }),
            "TThread: create the thread suspended and Resume it once constructed");
  EXPECT_FALSE(started.IsSet());
}

TEST(ThreadTest, DestroyingARunningThreadTerminatesAndJoinsIt) {
  StartFlag started;
  auto thread = std::make_unique<TerminableThread>(started);
  thread->Resume();
  started.Wait();
  // Nothing else calls Terminate, so if the destructor joined without it, Execute would wait on
  // and the test would hang.
  thread.reset();
}

TEST(ThreadTest, DestroyingAThreadNeverResumedDoesNotStartIt) {
  StartFlag started;
  auto thread = std::make_unique<TerminableThread>(started);
  thread.reset();
  EXPECT_FALSE(started.IsSet());
}

class ThrowingThread : public TThread {
 public:
  ThrowingThread() : TThread(true) {}

 protected:
  void Execute() override { throw EListError(std::string_view("lost")); }
};

TEST(ThreadTest, KeepsTheExceptionThatLeftExecute) {
  ThrowingThread thread;
  EXPECT_EQ(thread.FatalException(), nullptr);
  thread.Resume();
  // Returns normally: the exception is kept for FatalException and not thrown at the waiting
  // thread.
  thread.WaitFor();
  EXPECT_TRUE(thread.Finished());
  EXPECT_EQ(os::WaitForSingleObject(thread.Handle(), 0), os::WAIT_OBJECT_0);
  ASSERT_NE(thread.FatalException(), nullptr);
  // Rethrowing keeps the original type, so it can be caught as EListError.
  EXPECT_EQ(MessageOf<EListError>([&] { std::rethrow_exception(thread.FatalException()); }),
            "lost");
}

// The worker writes both public fields and the test reads them only after WaitFor, which gives the
// order without a lock.
class SelfWaitingThread : public TThread {
 public:
  SelfWaitingThread() : TThread(true) {}
  std::string message;
  uint32_t ownId = 0;

 protected:
  void Execute() override {
    ownId = os::GetCurrentThreadId();
    message = MessageOf<Exception>([this] { WaitFor(); });
  }
};

TEST(ThreadTest, CannotWaitForItself) {
  SelfWaitingThread thread;
  thread.Resume();
  thread.WaitFor();
  EXPECT_EQ(thread.message, "Thread cannot wait for itself");
  EXPECT_EQ(thread.ownId, thread.ThreadID());
}

// Runs until released; its destructor tells that the object was freed.
class SelfFreeingThread : public TThread {
 public:
  // The flag is shared because it is read after the object that sets it is gone.
  SelfFreeingThread(std::shared_ptr<std::atomic<bool>> Freed, std::future<void> Go)
      : TThread(true), freed_(std::move(Freed)), go_(std::move(Go)) {}
  ~SelfFreeingThread() override { freed_->store(true); }

 protected:
  void Execute() override { go_.wait(); }

 private:
  std::shared_ptr<std::atomic<bool>> freed_;
  std::future<void> go_;
};

TEST(ThreadTest, FreeOnTerminateFreesTheObjectOnceExecuteHasReturned) {
  auto freed = std::make_shared<std::atomic<bool>>(false);
  std::promise<void> go;
  auto* thread = new SelfFreeingThread(freed, go.get_future());
  thread->Resume();
  // Setting this after Resume works because Execute is held on go_ until the promise is fulfilled.
  thread->SetFreeOnTerminate(true);
  EXPECT_TRUE(thread->FreeOnTerminate());
  // From here on the object may be freed at any moment, so the pointer must not be used again.
  go.set_value();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!freed->load() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(freed->load());
}

// ---- Exception, text ---------------------------------------------------------

TEST(ExceptionTest, MessageAndWhatStayInStep) {
  Exception e(std::string_view("caf\xc3\xa9"));
  EXPECT_EQ(e.Message(), u"caf\u00e9");
  // U+1F600 takes two UTF-16 units and four UTF-8 bytes, so what() has to be converted anew from
  // the whole pair.
  e.SetMessage(u"\U0001F600 x");
  EXPECT_STREQ(e.what(), "\xf0\x9f\x98\x80 x");
  EXPECT_STREQ(EOutOfResources(u"none").what(), "none");
  EXPECT_EQ(Win32Platform, 2);
}

struct Utf8Case {
  std::string utf8;
  std::u16string utf16;
};

TEST(TextTest, WellFormedTextRoundTrips) {
  // The rows sit on the limits of each encoded length: U+007F, U+0080 to U+07FF, U+0800 to U+FFFF,
  // and U+10000 to U+10FFFF. The last row gives its length explicitly, because a plain literal
  // would end at the embedded zero.
  const Utf8Case cases[] = {
      {"", u""},
      {"plain", u"plain"},
      {"\x7f\xc2\x80\xdf\xbf", u"\u007f\u0080\u07ff"},
      {"\xe0\xa0\x80\xef\xbf\xbf", u"\u0800\uffff"},
      {"\xf0\x90\x80\x80\xf4\x8f\xbf\xbf", u"\U00010000\U0010FFFF"},
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
  };
  for (const Utf8Case& c : cases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(FromUtf8(c.utf8), c.utf16);
    EXPECT_EQ(ToUtf8(c.utf16), c.utf8);
  }
}

// E2 82 is a valid beginning of a three-byte sequence, so the two bytes share one replacement.
// After E0 the byte 80 is not allowed, so E0 80 AF gives three.
TEST(TextTest, IllFormedUtf8BecomesOneReplacementPerMaximalSubpart) {
  const Utf8Case cases[] = {
      {"\x80", u"\ufffd"},                             // stray continuation
      {"\xc0\xaf", u"\ufffd\ufffd"},                   // overlong
      {"\xe0\x80\xaf", u"\ufffd\ufffd\ufffd"},         // overlong
      {"\xed\xa0\x80", u"\ufffd\ufffd\ufffd"},         // encoded surrogate
      {"\xf4\x90\x80\x80", u"\ufffd\ufffd\ufffd\ufffd"},  // above U+10FFFF
      {"\xf5\xff", u"\ufffd\ufffd"},                   // never a lead byte
      {"a\xe2\x82z", u"a\ufffdz"},                     // truncated inside
      {"\xf0\x9f\x98", u"\ufffd"},                     // truncated at the end
  };
  for (const Utf8Case& c : cases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(FromUtf8(c.utf8), c.utf16);
  }
}

TEST(TextTest, UnpairedSurrogatesBecomeReplacements) {
  // The literals before "a" are split because a is a hexadecimal digit and would otherwise become
  // part of the escape.
  const Utf8Case cases[] = {
      {"\xef\xbf\xbd", u"\xd800"},
      {"\xef\xbf\xbd" "a", u"\xdc00" u"a"},
      {"\xef\xbf\xbd\xef\xbf\xbd", u"\xde00\xd83d"},  // pair in the wrong order
      {"x\xef\xbf\xbd", u"x\xd83d"},                 // high surrogate at the end
  };
  for (const Utf8Case& c : cases) {
    SCOPED_TRACE(c.utf8);
    EXPECT_EQ(ToUtf8(c.utf16), c.utf8);
  }
}

TEST(TextTest, IntToStrCoversTheWholeRange) {
  // INT64_MIN has no positive counterpart in int64_t, so a conversion that simply negates the
  // value would overflow on it.
  const std::pair<int64_t, std::u16string> cases[] = {
      {0, u"0"},
      {42, u"42"},
      {-7, u"-7"},
      {INT64_MAX, u"9223372036854775807"},
      {INT64_MIN, u"-9223372036854775808"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(IntToStr(value), text) << value;
}

}  // namespace
}  // namespace kep
