// Internal: the kernel objects of kep::os that every backend shares, and the
// hooks each backend answers. The handle table holds the kernel objects that
// kep::os keeps itself (every one on Linux, the serial ports on Windows);
// serial devices, overlapped records and the port table's defaults work the
// same way on each. The shared code and the simulated device include only
// this header; a backend's own internal headers add its kinds of objects.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// Handle table. Its values are multiples of 4 plus the backend's
// kTableHandleTag, never null or INVALID_HANDLE_VALUE.
//
// Backend hook: the low two bits of every table handle (0 to 3).
extern const uintptr_t kTableHandleTag;
bool IsTableHandle(HANDLE h);
HANDLE InsertObject(std::shared_ptr<KernelObject> object);
// The object behind h, or null (no last error set).
std::shared_ptr<KernelObject> LookupObject(HANDLE h);
// The object of kind T behind h, or null with ERROR_INVALID_HANDLE.
template <class T>
std::shared_ptr<T> Lookup(HANDLE h) {
  auto object = std::dynamic_pointer_cast<T>(LookupObject(h));
  if (!object) SetLastError(ERROR_INVALID_HANDLE);
  return object;
}
std::shared_ptr<KernelObject> RemoveObject(HANDLE h);
// Backend hook: CloseHandle of a handle that is no table handle.
BOOL CloseOtherHandle(HANDLE h);

// Sets the last error and returns FALSE, for `return Fail(...);`.
BOOL Fail(DWORD error);

// Overlapped records as kep/os.h describes them: Internal is ERROR_IO_PENDING
// while a request is under way, then 0 or a Windows error code.
//
// Completes a record: status, count, then signals its event (if any). Safe to
// call from any thread.
void CompleteOverlapped(OVERLAPPED* ov, DWORD status, DWORD transferred);
// Marks a record as pending and resets its event. Backends call it before the
// device looks at a request, as Windows does: a request that the device then
// fails at once leaves the event unsignalled, so that a loop waiting for it
// blocks instead of spinning.
void StartOverlapped(OVERLAPPED* ov);
// Whether a record is still pending (acquire: a record seen complete has its
// count and the request's output visible).
bool IsOverlappedPending(const OVERLAPPED* ov);
// The result of a record for GetOverlappedResult: TRUE with the count, FALSE
// with the stored error (the count still written); FALSE with
// ERROR_IO_INCOMPLETE while pending.
BOOL OverlappedResult(const OVERLAPPED* ov, DWORD* transferred);
// Backend hooks: set and reset a record's event. A record's event that is no
// event is the caller's error, ignored as Windows does; neither touches the
// last error, since they run on whichever thread completes a request.
void SetRecordEvent(HANDLE event);
void ResetRecordEvent(HANDLE event);

// A port number written in decimal: 1..2147483647, no sign, no leading zeros.
std::optional<int32_t> ParsePortNumber(std::string_view digits);

// Backend hooks of the port table (kep::os::PortPath): the device path of
// port n in the default table, empty where it has none, and the ports of the
// default table that this machine has.
std::string DefaultPortPath(int32_t n);
std::vector<int32_t> PresentDefaultPorts();

// Backend hooks for the paths that no port source owns (port_sources.h):
// the backend's own kind of device (a tty, a Windows device path).
//
// Opening one; access and flags are CreateFileW's dwDesiredAccess and
// dwFlagsAndAttributes.
std::shared_ptr<SerialDevice> OpenNativeDevice(const std::string& path, DWORD access, DWORD flags);
// The port at path described without opening it; nothing when no port is there.
std::optional<PortDescription> DescribeNativePort(const std::string& path);
// Why opening path failed with error, in words; empty for the usual words.
std::string ExplainNativeOpenError(const std::string& path, DWORD error);

}  // namespace kep::os::detail
