/*
 * Runs queued tasks one at a time on a dedicated thread. Post appends under lock_ and notifies;
 * Run pops a task, executes it without holding the lock, then updates the counters and signals
 * wake_.
 */
#include "demo_peer.h"

#include <utility>

namespace kepcom {

DemoPeer::DemoPeer(DemoCable& Cable) : cable_(Cable) {
  // Queued before the thread starts, so opening the peer end runs first and its failure is
  // recorded like a later task's.
  Post([](DemoCable& cable) { cable.OpenPeerEnd(); });
  thread_ = std::thread([this] { Run(); });
}

DemoPeer::~DemoPeer() {
  {
    std::lock_guard lock(lock_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void DemoPeer::Post(Task Work) {
  {
    std::lock_guard lock(lock_);
    tasks_.push_back(std::move(Work));
    ++posted_;
  }
  changed_.notify_all();
}

bool DemoPeer::Idle() const {
  std::lock_guard lock(lock_);
  return finished_ == posted_;
}

std::optional<std::string> DemoPeer::Failure() const {
  std::lock_guard lock(lock_);
  return failure_;
}

void DemoPeer::Run() {
  for (;;) {
    Task task;
    {
      std::unique_lock lock(lock_);
      changed_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      if (stopping_) break;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    std::optional<std::string> failure;
    try {
      task(cable_);
    } catch (const std::exception& error) {
      failure = error.what();
    }
    {
      std::lock_guard lock(lock_);
      // Failed tasks count too; otherwise Idle would stay false after one.
      ++finished_;
      if (failure && !failure_) failure_ = std::move(failure);
    }
    wake_.Signal();
  }
  cable_.ClosePeerEnd();
}

}  // namespace kepcom
