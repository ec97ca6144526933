// The component framework: the few classes the component builds on.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kep/export.h"
#include "kep/os_types.h"
#include "kep/sysutils.h"
#include "kep/unique_handle.h"

namespace kep {

// A set of enumeration values, one bit per ordinal (ordinals 0 to 31).
template <class E>
class TSet {
 public:
  constexpr TSet() = default;
  constexpr TSet(std::initializer_list<E> elements) {
    for (E e : elements) bits_ |= Bit(e);
  }
  constexpr bool Contains(E e) const { return (bits_ & Bit(e)) != 0; }
  constexpr TSet& Include(E e) {
    bits_ |= Bit(e);
    return *this;
  }
  constexpr TSet& Exclude(E e) {
    bits_ &= ~Bit(e);
    return *this;
  }
  constexpr bool Empty() const { return bits_ == 0; }
  constexpr uint32_t Bits() const { return bits_; }
  static constexpr TSet FromBits(uint32_t bits) {
    TSet s;
    s.bits_ = bits;
    return s;
  }
  friend constexpr bool operator==(TSet a, TSet b) { return a.bits_ == b.bits_; }
  friend constexpr TSet operator+(TSet a, TSet b) { return FromBits(a.bits_ | b.bits_); }
  friend constexpr TSet operator-(TSet a, TSet b) { return FromBits(a.bits_ & ~b.bits_); }
  friend constexpr TSet operator*(TSet a, TSet b) { return FromBits(a.bits_ & b.bits_); }

 private:
  static constexpr uint32_t Bit(E e) { return uint32_t{1} << static_cast<uint32_t>(e); }
  uint32_t bits_ = 0;
};

class KEP_API TObject {
 public:
  TObject() = default;
  TObject(const TObject&) = delete;
  TObject& operator=(const TObject&) = delete;
  virtual ~TObject() = default;
};

class KEP_API TPersistent : public TObject {};

enum TComponentStateElement {
  csLoading,
  csReading,
  csWriting,
  csDestroying,
  csDesigning,
  csAncestor,
  csUpdating,
  csFixups,
  csFreeNotification,
  csInline,
  csDesignInstance
};
using TComponentState = TSet<TComponentStateElement>;

// A component owns the components created with it as owner and frees them,
// newest first, when it is destroyed; a component destroyed on its own leaves
// its owner's list.
class KEP_API TComponent : public TPersistent {
 public:
  explicit TComponent(TComponent* AOwner);
  ~TComponent() override;

  TComponent* Owner() const { return owner_; }
  const std::u16string& Name() const { return name_; }
  void SetName(const std::u16string& name) { name_ = name; }
  TComponentState ComponentState() const { return state_; }
  // For tests and the design side: marks the component (and what it owns) as
  // being designed.
  void SetDesigning(bool designing);
  int32_t ComponentCount() const { return static_cast<int32_t>(components_.size()); }
  TComponent* Components(int32_t index) const;

 protected:
  void SetComponentState(TComponentStateElement element, bool on);

 private:
  // Sets or clears element on this component and on everything it owns.
  void SetStateOfTree(TComponentStateElement element, bool on);

  TComponent* owner_;
  std::u16string name_;
  TComponentState state_;
  std::vector<TComponent*> components_;
};

// A list of untyped pointers.
class KEP_API TList : public TObject {
 public:
  int32_t Add(void* item);
  void Insert(int32_t index, void* item);
  void Delete(int32_t index);
  int32_t Remove(void* item);
  int32_t IndexOf(void* item) const;
  void* Items(int32_t index) const;
  void SetItems(int32_t index, void* item);
  void* First() const { return Items(0); }
  void* Last() const { return Items(Count() - 1); }
  int32_t Count() const { return static_cast<int32_t>(items_.size()); }
  void Clear() { items_.clear(); }

 private:
  std::vector<void*> items_;
};

enum TDuplicates { dupIgnore, dupAccept, dupError };

class KEP_API TStrings : public TPersistent {
 public:
  // Appends (or, in a sorted list, inserts) S; returns its index.
  virtual int32_t Add(const std::u16string& S) = 0;
  virtual int32_t Count() const = 0;
  virtual std::u16string Strings(int32_t index) const = 0;
  virtual void Delete(int32_t index) = 0;
  virtual void Clear() = 0;
  virtual int32_t IndexOf(const std::u16string& S) const;
  // The lines joined, each followed by CR LF.
  std::u16string Text() const;
};

// Sorted lists compare case-insensitively (ASCII letters folded), like the
// framework's default; Duplicates applies to sorted lists only.
class KEP_API TStringList : public TStrings {
 public:
  int32_t Add(const std::u16string& S) override;
  int32_t Count() const override { return static_cast<int32_t>(items_.size()); }
  std::u16string Strings(int32_t index) const override;
  void Delete(int32_t index) override;
  void Clear() override { items_.clear(); }
  int32_t IndexOf(const std::u16string& S) const override;
  bool Sorted() const { return sorted_; }
  void SetSorted(bool sorted);
  TDuplicates Duplicates() const { return duplicates_; }
  void SetDuplicates(TDuplicates duplicates) { duplicates_ = duplicates; }
  // Binary search of a sorted list: true and the index when found, else false
  // and the index where S would go.
  bool Find(const std::u16string& S, int32_t& index) const;

 private:
  std::vector<std::u16string> items_;
  bool sorted_ = false;
  TDuplicates duplicates_ = dupIgnore;
};

// A thread of the framework. It is never freed when it ends: its creator waits
// for it (WaitFor) and deletes it.
//
// Threads are created suspended and resumed once constructed: a thread started
// inside this constructor would run Execute before the derived class that
// overrides it exists. For the same reason a derived class whose Execute uses
// its own members stops the thread in its own destructor.
class KEP_API TThread : public TObject {
 public:
  // Raises Exception unless CreateSuspended, and EOutOfResources when the
  // thread's event cannot be created.
  explicit TThread(bool CreateSuspended);
  // Terminates and waits for a running thread; a thread never resumed is not started.
  ~TThread() override;

  // Starts the thread; no effect afterwards. Raises EOutOfResources when no
  // thread can be created.
  void Resume();
  void Terminate();
  bool Terminated() const { return terminated_.load(std::memory_order_acquire); }
  bool Finished() const { return finished_.load(std::memory_order_acquire); }
  // Waits until Execute has returned; returns ReturnValue. Raises Exception
  // when called by the thread itself or for a thread never started.
  uint32_t WaitFor();
  // A manual-reset event (kep::os) that is signalled once Execute has returned,
  // for waits that must go on serving messages meanwhile.
  os::HANDLE Handle() const { return doneEvent_.Get(); }
  uint32_t ThreadID() const { return threadId_.load(std::memory_order_acquire); }
  // An exception that left Execute, if any; null until the thread has finished.
  std::exception_ptr FatalException() const;
  // When set, the thread frees its object itself once Execute has returned,
  // for a thread that nobody waits for; WaitFor and delete are then not to be
  // used. Set it after Resume, while Execute cannot have returned yet.
  bool FreeOnTerminate() const { return freeOnTerminate_.load(std::memory_order_acquire); }
  void SetFreeOnTerminate(bool Value) { freeOnTerminate_.store(Value, std::memory_order_release); }

 protected:
  virtual void Execute() = 0;
  void SetReturnValue(uint32_t value) { returnValue_ = value; }
  // Blocks until Terminate is called, for an Execute with nothing else to wait for.
  void WaitForTerminate() const;

 private:
  void Start();
  void Run();

  std::thread thread_;
  os::UniqueHandle doneEvent_;
  std::atomic<bool> terminated_{false};
  std::atomic<bool> finished_{false};
  std::atomic<uint32_t> threadId_{0};
  std::atomic<bool> freeOnTerminate_{false};
  uint32_t returnValue_ = 0;
  std::exception_ptr fatal_;
  std::once_flag started_;
  // Wakes the waits for the start and for Terminate (a condition variable:
  // atomic waits lose wake-ups with some toolchains' runtimes).
  mutable std::mutex stateLock_;
  mutable std::condition_variable stateChanged_;
  // Guards thread_ between Resume, WaitFor and the destructor, which may run
  // on different threads.
  std::mutex threadLock_;
};

// The framework's window-message record: every field 32 bits wide.
struct TMessage {
  uint32_t Msg;
  uint32_t WParam;
  int32_t LParam;
  int32_t Result;
};

// A hidden window on the calling thread whose messages go to Method; the
// message result is Message.Result. Raises EOutOfResources when no window can
// be made.
using TWndMethod = std::function<void(TMessage& Message)>;
KEP_API os::HWND AllocateHWnd(TWndMethod Method);
KEP_API void DeallocateHWnd(os::HWND Wnd);

// C++ exceptions cannot unwind through user32, so what a window method raises
// stops at the window procedure and goes to the handler set here, on the
// window's thread, as an Exception (see HandleCurrentException); with no
// handler it is discarded, and so is what the handler itself raises. Any thread.
using TWndExceptionHandler = std::function<void(Exception& E)>;
KEP_API void SetWndExceptionHandler(TWndExceptionHandler Handler);

}  // namespace kep
