#include "window_table.h"

#include <cstring>
#include <unordered_map>

#include "window_queue.h"

namespace kep::os::detail {

namespace {

struct WindowTable {
  std::mutex lock;
  std::unordered_map<HWND, std::shared_ptr<Window>> windows;
  // Handles step by 4 from here, looking like Windows' and never 0, -1 or
  // any other value that Windows gives a meaning.
  uintptr_t lastHandle = 0x10000;
};

// Never destroyed, since threads may still end while the process exits.
WindowTable& Table() {
  static auto* table = new WindowTable;
  return *table;
}

}  // namespace

Window::Window(WNDPROC windowProcedure, size_t extraBytes, std::shared_ptr<ThreadQueue> ownerQueue)
    : procedure(windowProcedure), owner(std::move(ownerQueue)), extra_(extraBytes, 0) {}

bool Window::OwnedByCallingThread() const { return owner->ThreadId() == GetCurrentThreadId(); }

bool Window::ExchangeSlot(int offset, size_t size, const void* value, void* previous) {
  std::lock_guard guard(extraLock_);
  if (offset < 0 || static_cast<size_t>(offset) > extra_.size() ||
      extra_.size() - static_cast<size_t>(offset) < size) {
    return false;
  }
  BYTE* slot = extra_.data() + offset;
  if (previous != nullptr) std::memcpy(previous, slot, size);
  if (value != nullptr) std::memcpy(slot, value, size);
  return true;
}

HWND InsertWindow(std::shared_ptr<Window> window) {
  auto& table = Table();
  std::lock_guard guard(table.lock);
  table.lastHandle += 4;
  const auto hwnd = reinterpret_cast<HWND>(table.lastHandle);
  table.windows.emplace(hwnd, std::move(window));
  return hwnd;
}

std::shared_ptr<Window> LookupWindow(HWND hwnd) {
  auto& table = Table();
  std::lock_guard guard(table.lock);
  const auto found = table.windows.find(hwnd);
  if (found == table.windows.end()) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return nullptr;
  }
  return found->second;
}

bool WindowExists(HWND hwnd) {
  auto& table = Table();
  std::lock_guard guard(table.lock);
  return table.windows.contains(hwnd);
}

void RemoveWindow(HWND hwnd) {
  std::shared_ptr<Window> removed;
  auto& table = Table();
  {
    std::lock_guard guard(table.lock);
    const auto found = table.windows.find(hwnd);
    if (found == table.windows.end()) return;
    removed = std::move(found->second);
    table.windows.erase(found);
  }
  // The window, and with it perhaps the last hold on its queue, goes outside
  // the table's lock.
}

}  // namespace kep::os::detail

namespace kep::os {

BOOL IsWindow(HWND hWnd) { return detail::WindowExists(hWnd) ? TRUE : FALSE; }

}  // namespace kep::os
