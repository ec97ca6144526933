#include <system_error>

#include "kep/classes.h"
#include "kep/os.h"

namespace kep {

TThread::TThread(bool CreateSuspended) {
  // Checked first, so that nothing is left to clean up.
  if (!CreateSuspended) {
    throw Exception(u"TThread: create the thread suspended and Resume it once constructed");
  }
  doneEvent_.Reset(os::CreateEventW(nullptr, os::TRUE, os::FALSE, nullptr));
  if (!doneEvent_.Valid()) throw EOutOfResources(u"Cannot create the thread's event");
}

TThread::~TThread() {
  {
    std::lock_guard lock(threadLock_);
    if (thread_.joinable()) {
      if (!Finished()) Terminate();
      thread_.join();
    }
  }
}

void TThread::Resume() {
  std::call_once(started_, [this] { Start(); });
}

void TThread::Start() {
  {
    std::lock_guard lock(threadLock_);
    try {
      thread_ = std::thread(&TThread::Run, this);
    } catch (const std::system_error&) {
      throw EOutOfResources(u"Cannot create a thread");
    }
  }
  // ThreadID is the running thread's own id: let the thread publish it, so
  // that it is known once Resume returns.
  std::unique_lock lock(stateLock_);
  stateChanged_.wait(lock, [this] { return ThreadID() != 0; });
}

void TThread::Terminate() {
  {
    std::lock_guard lock(stateLock_);
    terminated_.store(true, std::memory_order_release);
  }
  stateChanged_.notify_all();
}

void TThread::WaitForTerminate() const {
  std::unique_lock lock(stateLock_);
  stateChanged_.wait(lock, [this] { return Terminated(); });
}

void TThread::Run() {
  {
    std::lock_guard lock(stateLock_);
    threadId_.store(os::GetCurrentThreadId(), std::memory_order_release);
  }
  stateChanged_.notify_all();
  try {
    Execute();
  } catch (...) {
    fatal_ = std::current_exception();
  }
  if (FreeOnTerminate()) {
    {
      std::lock_guard lock(threadLock_);
      thread_.detach();
    }
    delete this;
    return;
  }
  // fatal_ and returnValue_ are published by this release store.
  finished_.store(true, std::memory_order_release);
  (void)os::SetEvent(doneEvent_.Get());  // open until the destructor: cannot fail
}

uint32_t TThread::WaitFor() {
  // Checked before the lock: a waiter on another thread holds it while joining.
  if (ThreadID() == os::GetCurrentThreadId()) throw Exception(u"Thread cannot wait for itself");
  std::lock_guard lock(threadLock_);
  if (thread_.joinable()) {
    thread_.join();
  } else if (!Finished()) {
    throw Exception(u"Thread was never started");
  }
  return returnValue_;
}

std::exception_ptr TThread::FatalException() const {
  return Finished() ? fatal_ : nullptr;
}

}  // namespace kep
