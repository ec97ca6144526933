// The windows of the process, by handle.
//
// A window belongs to the thread that created it: its messages go to that
// thread's queue and its procedure runs there. Handles are never handed out
// twice, so a stale handle is simply not found.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "kep/os.h"

namespace kep::os::detail {

class ThreadQueue;

class Window {
 public:
  Window(WNDPROC procedure, size_t extraBytes, std::shared_ptr<ThreadQueue> owner);

  const WNDPROC procedure;
  const std::shared_ptr<ThreadQueue> owner;
  // Set once DestroyWindow has begun; owner thread only.
  bool destroying = false;

  bool OwnedByCallingThread() const;
  LRESULT Call(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) const {
    return procedure(hwnd, message, wParam, lParam);
  }

  // The extra bytes (cbWndExtra), zeroed at creation, any thread. Copies the
  // slot of `size` bytes at offset out to previous (if not null), then value
  // into it (if not null); false when the slot lies outside the extra bytes.
  bool ExchangeSlot(int offset, size_t size, const void* value, void* previous);

 private:
  std::mutex extraLock_;
  std::vector<BYTE> extra_;
};

// Enters a window into the table and returns its new handle.
HWND InsertWindow(std::shared_ptr<Window> window);
// The live window behind hwnd; null with ERROR_INVALID_WINDOW_HANDLE.
std::shared_ptr<Window> LookupWindow(HWND hwnd);
bool WindowExists(HWND hwnd);
void RemoveWindow(HWND hwnd);

}  // namespace kep::os::detail
