// The serial functions of kep/os.h: CreateFileW resolves a port name to a
// device of a port source (a simulated device) or one of the backend's own
// (a tty, a native Windows port); every other call looks up the handle's
// device and forwards.
#include <new>

#include "kernel_objects.h"
#include "port_sources.h"

namespace kep::os {

using detail::Fail;
using detail::SerialDevice;

namespace {

constexpr std::u16string_view kDevicePrefix = u"\\\\.\\";

// "\\.\COMn" or "COMn" (any case, as Windows device names), else nothing.
std::optional<int32_t> PortFromName(std::u16string_view name) {
  // The prefix is optional, so both spellings of COM12 reach the same check as "COM12" and yield
  // the digits "12".
  if (name.starts_with(kDevicePrefix)) name.remove_prefix(kDevicePrefix.size());
  // Keeps name[i] below within bounds; "CO" ends here.
  if (name.size() < 3) return std::nullopt;
  constexpr std::u16string_view kCom = u"COM";
  for (size_t i = 0; i < kCom.size(); ++i) {
    // Folds only a to z by hand, so the result does not depend on the process locale: "cOm3"
    // matches as "COM3".
    const char16_t upper = name[i] >= u'a' && name[i] <= u'z' ? name[i] - (u'a' - u'A') : name[i];
    if (upper != kCom[i]) return std::nullopt;
  }
  std::string digits;
  for (const char16_t c : name.substr(kCom.size())) {
    // The cast below would cut a wide character down to its low byte: U+0131 would turn into 0x31,
    // the digit 1. Refusing everything above 0x7F keeps such a name from passing as a port number.
    if (c > 0x7F) return std::nullopt;
    digits.push_back(static_cast<char>(c));
  }
  // "COM" alone arrives here as an empty string, and signs or letters are still in the text;
  // ParsePortNumber decides on all of these.
  return detail::ParsePortNumber(digits);
}

// Runs operation on the device behind h. A failed lookup gives FALSE without setting an error
// here, so the error the caller sees is whatever Lookup left. The result of Lookup stays in a
// local until operation has returned.
template <class Operation>
BOOL WithDevice(HANDLE h, Operation&& operation) {
  const auto device = detail::Lookup<SerialDevice>(h);
  if (!device) return FALSE;
  return operation(*device);
}

}  // namespace

// Works in three steps: name to port number, number to device path, path to an open device, which
// is then entered as an object to get its handle. A failure in any step returns
// INVALID_HANDLE_VALUE, not null, so callers must compare with that.
HANDLE CreateFileW(const char16_t* lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   void* lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
  // Security attributes only govern inheritance, which has no meaning here.
  (void)lpSecurityAttributes;
  // Serial devices are opened exclusively and only as existing devices.
  if (lpFileName == nullptr || dwShareMode != 0 || dwCreationDisposition != OPEN_EXISTING ||
      hTemplateFile != nullptr) {
    Fail(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  const auto port = PortFromName(lpFileName);
  // A name that is no port name and a port without a path both end as an empty path, and so as the
  // same ERROR_FILE_NOT_FOUND.
  const std::string path = port ? PortPath(*port) : "";
  if (path.empty()) {
    Fail(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  detail::PortSource* source = detail::SourceOwning(path);
  auto device = source ? source->Open(path, dwDesiredAccess, dwFlagsAndAttributes)
                       : detail::OpenNativeDevice(path, dwDesiredAccess, dwFlagsAndAttributes);
  // No Fail here: a source's Open has already set the last error, and another code would hide the
  // reason.
  if (!device) return INVALID_HANDLE_VALUE;
  try {
    return detail::InsertObject(device);
  } catch (const std::bad_alloc&) {
    // The device is open but has no handle, so no CloseHandle could ever reach it; it has to be
    // closed here. Fail comes afterwards so that nothing OnClose does can replace the error code.
    device->OnClose();
    Fail(ERROR_NOT_ENOUGH_MEMORY);
    return INVALID_HANDLE_VALUE;
  }
}

// Like the calls below, this checks only the handle; null pointers and bad values are left for the
// device to judge.
BOOL GetCommState(HANDLE hFile, DCB* lpDCB) {
  return WithDevice(hFile, [&](SerialDevice& d) { return d.GetCommState(lpDCB); });
}

BOOL SetCommState(HANDLE hFile, DCB* lpDCB) {
  return WithDevice(hFile, [&](SerialDevice& d) { return d.SetCommState(lpDCB); });
}

BOOL SetupComm(HANDLE hFile, DWORD dwInQueue, DWORD dwOutQueue) {
  return WithDevice(hFile, [&](SerialDevice& d) { return d.SetupComm(dwInQueue, dwOutQueue); });
}

BOOL SetCommMask(HANDLE hFile, DWORD dwEvtMask) {
  return WithDevice(hFile, [&](SerialDevice& d) { return d.SetCommMask(dwEvtMask); });
}

BOOL GetCommMask(HANDLE hFile, DWORD* lpEvtMask) {
  return WithDevice(hFile, [&](SerialDevice& d) { return d.GetCommMask(lpEvtMask); });
}

// The device may keep both pointers after this returns with ERROR_IO_PENDING, so they must stay
// valid until the wait has ended.
BOOL WaitCommEvent(HANDLE hFile, DWORD* lpEvtMask, OVERLAPPED* lpOverlapped) {
  return WithDevice(hFile, [&](SerialDevice& d) { return d.WaitCommEvent(lpEvtMask, lpOverlapped); });
}

BOOL GetCommModemStatus(HANDLE hFile, DWORD* lpModemStat) {
  return WithDevice(hFile, [&](SerialDevice& d) { return d.GetCommModemStatus(lpModemStat); });
}

BOOL ClearCommError(HANDLE hFile, DWORD* lpErrors, COMSTAT* lpStat) {
  return WithDevice(hFile, [&](SerialDevice& d) { return d.ClearCommError(lpErrors, lpStat); });
}

BOOL ReadFile(HANDLE hFile, void* lpBuffer, DWORD nNumberOfBytesToRead,
              DWORD* lpNumberOfBytesRead, OVERLAPPED* lpOverlapped) {
  return WithDevice(hFile, [&](SerialDevice& d) {
    return d.ReadFile(lpBuffer, nNumberOfBytesToRead, lpNumberOfBytesRead, lpOverlapped);
  });
}

BOOL WriteFile(HANDLE hFile, const void* lpBuffer, DWORD nNumberOfBytesToWrite,
               DWORD* lpNumberOfBytesWritten, OVERLAPPED* lpOverlapped) {
  return WithDevice(hFile, [&](SerialDevice& d) {
    return d.WriteFile(lpBuffer, nNumberOfBytesToWrite, lpNumberOfBytesWritten, lpOverlapped);
  });
}

// The record is looked up by nobody here: hFile alone picks the device, so it must be the handle
// the request was started on.
BOOL GetOverlappedResult(HANDLE hFile, OVERLAPPED* lpOverlapped,
                         DWORD* lpNumberOfBytesTransferred, BOOL bWait) {
  return WithDevice(hFile, [&](SerialDevice& d) {
    return d.GetOverlappedResult(lpOverlapped, lpNumberOfBytesTransferred, bWait);
  });
}

BOOL CancelIo(HANDLE hFile) {
  return WithDevice(hFile, [&](SerialDevice& d) { return d.CancelIo(); });
}

BOOL CancelIoEx(HANDLE hFile, OVERLAPPED* lpOverlapped) {
  return WithDevice(hFile, [&](SerialDevice& d) { return d.CancelIoEx(lpOverlapped); });
}

BOOL PurgeComm(HANDLE hFile, DWORD dwFlags) {
  return WithDevice(hFile, [&](SerialDevice& d) { return d.PurgeComm(dwFlags); });
}

BOOL EscapeCommFunction(HANDLE hFile, DWORD dwFunc) {
  return WithDevice(hFile, [&](SerialDevice& d) { return d.EscapeCommFunction(dwFunc); });
}

}  // namespace kep::os
