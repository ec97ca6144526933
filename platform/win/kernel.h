// Internal: the kernel objects behind kep/os.h on Windows.
//
// Events, waits and windows are the real kernel32 and user32 ones. Serial
// ports are entries of a process-wide handle table of our own, so that a
// simulated device (kep/sim.h) and a real port live side by side: a table
// value has the low bits 01, which kernel32 never gives (its handles are
// multiples of 4, and the low two bits are left to applications), so every
// call tells the two kinds apart before it reaches kernel32. A table handle
// in a wait or an event call fails with ERROR_INVALID_HANDLE, as a device
// handle does on POSIX.
//
// Include this header before <windows.h>: see kep/os.h.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kep/os.h"

namespace kep::os::detail {

class KernelObject {
 public:
  virtual ~KernelObject() = default;
  // Called once by CloseHandle, before the table drops its reference.
  virtual void OnClose() {}
};

// One open serial device handle. Backends implement every operation with the
// Windows semantics of kep/os.h and set the last error when they fail.
class SerialDevice : public KernelObject {
 public:
  virtual BOOL GetCommState(DCB* dcb) = 0;
  virtual BOOL SetCommState(const DCB* dcb) = 0;
  virtual BOOL SetupComm(DWORD inQueue, DWORD outQueue) = 0;
  virtual BOOL SetCommMask(DWORD mask) = 0;
  virtual BOOL GetCommMask(DWORD* mask) = 0;
  virtual BOOL WaitCommEvent(DWORD* mask, OVERLAPPED* ov) = 0;
  virtual BOOL GetCommModemStatus(DWORD* status) = 0;
  virtual BOOL ClearCommError(DWORD* errors, COMSTAT* stat) = 0;
  virtual BOOL ReadFile(void* buffer, DWORD toRead, DWORD* read, OVERLAPPED* ov) = 0;
  virtual BOOL WriteFile(const void* buffer, DWORD toWrite, DWORD* written, OVERLAPPED* ov) = 0;
  virtual BOOL GetOverlappedResult(OVERLAPPED* ov, DWORD* transferred, BOOL wait) = 0;
  virtual BOOL CancelIo() = 0;
  virtual BOOL CancelIoEx(OVERLAPPED* ov) = 0;
  virtual BOOL PurgeComm(DWORD flags) = 0;
  virtual BOOL EscapeCommFunction(DWORD func) = 0;
};

// Handle table (see above).
bool IsTableHandle(HANDLE h);
HANDLE InsertObject(std::shared_ptr<KernelObject> object);
// The object behind h, or null (no last error set).
std::shared_ptr<KernelObject> LookupObject(HANDLE h);
template <class T>
std::shared_ptr<T> Lookup(HANDLE h) {
  auto object = std::dynamic_pointer_cast<T>(LookupObject(h));
  if (!object) SetLastError(ERROR_INVALID_HANDLE);
  return object;
}
std::shared_ptr<KernelObject> RemoveObject(HANDLE h);

BOOL Fail(DWORD error);

// Overlapped records as kep/os.h describes them: Internal is ERROR_IO_PENDING
// while a request is under way, then 0 or a Windows error code, never the
// kernel's status values.
//
// Completes a record: status, count, then signals its event (if any). Safe to
// call from any thread.
void CompleteOverlapped(OVERLAPPED* ov, DWORD status, DWORD transferred);
// Marks a record as pending and resets its event, before the device looks at
// the request: a request that then fails at once leaves the event unsignalled.
void StartOverlapped(OVERLAPPED* ov);
// Whether a record is still pending (acquire: a record seen complete has its
// count and the request's output visible).
bool IsOverlappedPending(const OVERLAPPED* ov);
// TRUE with the count, FALSE with the stored error (the count still written);
// FALSE with ERROR_IO_INCOMPLETE while pending.
BOOL OverlappedResult(const OVERLAPPED* ov, DWORD* transferred);

// A port number written in decimal: 1..2147483647, no sign, no leading zeros.
std::optional<int32_t> ParsePortNumber(std::string_view digits);

// Opening a device path: "sim:<n>" paths are simulated devices, everything
// else a Windows device path such as \\.\COM3.
// access and flags are CreateFileW's dwDesiredAccess and dwFlagsAndAttributes.
std::shared_ptr<SerialDevice> OpenSimDevice(const std::string& path, DWORD access, DWORD flags);
std::shared_ptr<SerialDevice> OpenNativeDevice(const std::string& path, DWORD access, DWORD flags);

}  // namespace kep::os::detail
