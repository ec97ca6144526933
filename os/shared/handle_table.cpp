// The process-wide handle table and CloseHandle, which works on every kind.
//
// Handle values come from a counter that only grows, so a value is never
// handed out twice while the counter has not wrapped (not within a process
// lifetime on 64-bit): a stale handle fails with ERROR_INVALID_HANDLE instead
// of reaching whatever object was created after it. Values are multiples of 4
// plus the backend's tag, like Windows handles, and never null or
// INVALID_HANDLE_VALUE.
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "kernel_objects.h"

namespace kep::os::detail {

namespace {

constexpr uintptr_t kTagMask = 3;

class HandleTable {
 public:
  HANDLE Insert(std::shared_ptr<KernelObject> object) {
    std::unique_lock lock(mutex_);
    uintptr_t value;
    do {
      value = (nextGeneration_++ << 2) | kTableHandleTag;
    } while (value == 0 || value == reinterpret_cast<uintptr_t>(INVALID_HANDLE_VALUE) ||
             objects_.contains(value));
    objects_.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
  }

  std::shared_ptr<KernelObject> Find(HANDLE h) const {
    std::shared_lock lock(mutex_);
    const auto it = objects_.find(reinterpret_cast<uintptr_t>(h));
    return it == objects_.end() ? nullptr : it->second;
  }

  std::shared_ptr<KernelObject> Remove(HANDLE h) {
    std::unique_lock lock(mutex_);
    const auto it = objects_.find(reinterpret_cast<uintptr_t>(h));
    if (it == objects_.end()) return nullptr;
    auto object = std::move(it->second);
    objects_.erase(it);
    return object;
  }

 private:
  mutable std::shared_mutex mutex_;
  uintptr_t nextGeneration_ = 1;
  std::unordered_map<uintptr_t, std::shared_ptr<KernelObject>> objects_;
};

HandleTable& Table() {
  // Never destroyed: handles may still be closed from static destructors.
  static auto* table = new HandleTable;
  return *table;
}

}  // namespace

bool IsTableHandle(HANDLE h) {
  return h != nullptr && h != INVALID_HANDLE_VALUE &&
         (reinterpret_cast<uintptr_t>(h) & kTagMask) == kTableHandleTag;
}

HANDLE InsertObject(std::shared_ptr<KernelObject> object) { return Table().Insert(std::move(object)); }

std::shared_ptr<KernelObject> LookupObject(HANDLE h) {
  return IsTableHandle(h) ? Table().Find(h) : nullptr;
}

std::shared_ptr<KernelObject> RemoveObject(HANDLE h) {
  return IsTableHandle(h) ? Table().Remove(h) : nullptr;
}

}  // namespace kep::os::detail

namespace kep::os {

BOOL CloseHandle(HANDLE hObject) {
  if (!detail::IsTableHandle(hObject)) return detail::CloseOtherHandle(hObject);
  // Out of the table first, so that no new call reaches the object while it
  // shuts down; calls already under way keep their own reference.
  const auto object = detail::RemoveObject(hObject);
  if (!object) return detail::Fail(ERROR_INVALID_HANDLE);
  object->OnClose();
  return TRUE;
}

}  // namespace kep::os
