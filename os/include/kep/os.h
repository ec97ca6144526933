// The operating-system boundary of kepcomport.
//
// Runtime code talks to serial devices and to the window-message services only
// through the functions below. They carry the Windows names and semantics
// (kernel32 and user32), so that the component reads the same on every
// backend: on Linux they are emulated over termios, ioctls, poll and threads;
// simulated devices (kep/sim.h) live in the same handle table; a native
// Windows build forwards to the real services.
//
// Every function sets the calling thread's last error (GetLastError) when it
// fails and leaves it untouched when it succeeds.
//
// Include this header before <windows.h> when both are needed: the constants
// here are plain C++ constants and would be clobbered by the Windows macros.
#pragma once

#include "kep/export.h"
#include "kep/os_types.h"
#include "kep/port_description.h"

namespace kep::os {

// ---- constants --------------------------------------------------------------

inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;

inline const HANDLE INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(~uintptr_t{0});
inline constexpr DWORD INFINITE = 0xFFFFFFFF;

// CreateFileW
inline constexpr DWORD GENERIC_READ = 0x80000000;
inline constexpr DWORD GENERIC_WRITE = 0x40000000;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000;

// Error codes (GetLastError)
inline constexpr DWORD ERROR_SUCCESS = 0;
inline constexpr DWORD ERROR_INVALID_FUNCTION = 1;
inline constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
inline constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
inline constexpr DWORD ERROR_TOO_MANY_OPEN_FILES = 4;
inline constexpr DWORD ERROR_ACCESS_DENIED = 5;
inline constexpr DWORD ERROR_INVALID_HANDLE = 6;
inline constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr DWORD ERROR_BAD_COMMAND = 22;
inline constexpr DWORD ERROR_GEN_FAILURE = 31;
inline constexpr DWORD ERROR_NOT_SUPPORTED = 50;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_BROKEN_PIPE = 109;
inline constexpr DWORD ERROR_INVALID_ADDRESS = 487;
inline constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;
inline constexpr DWORD ERROR_CLASS_ALREADY_EXISTS = 1410;
inline constexpr DWORD ERROR_CANNOT_FIND_WND_CLASS = 1407;
inline constexpr DWORD ERROR_CLASS_DOES_NOT_EXIST = 1411;
inline constexpr DWORD ERROR_INVALID_INDEX = 1413;
inline constexpr DWORD ERROR_INVALID_THREAD_ID = 1444;
inline constexpr DWORD ERROR_NOT_ENOUGH_QUOTA = 1816;
inline constexpr DWORD ERROR_NO_SYSTEM_RESOURCES = 1450;
inline constexpr DWORD ERROR_OPERATION_ABORTED = 995;
inline constexpr DWORD ERROR_IO_INCOMPLETE = 996;
inline constexpr DWORD ERROR_IO_PENDING = 997;
inline constexpr DWORD ERROR_DEVICE_NOT_CONNECTED = 1167;
inline constexpr DWORD ERROR_NOT_FOUND = 1168;
inline constexpr DWORD ERROR_PRIVILEGE_NOT_HELD = 1314;

// Comm events (SetCommMask, WaitCommEvent)
inline constexpr DWORD EV_RXCHAR = 0x0001;
inline constexpr DWORD EV_RXFLAG = 0x0002;
inline constexpr DWORD EV_TXEMPTY = 0x0004;
inline constexpr DWORD EV_CTS = 0x0008;
inline constexpr DWORD EV_DSR = 0x0010;
inline constexpr DWORD EV_RLSD = 0x0020;
inline constexpr DWORD EV_BREAK = 0x0040;
inline constexpr DWORD EV_ERR = 0x0080;
inline constexpr DWORD EV_RING = 0x0100;

// Line errors (ClearCommError)
inline constexpr DWORD CE_RXOVER = 0x0001;
inline constexpr DWORD CE_OVERRUN = 0x0002;
inline constexpr DWORD CE_RXPARITY = 0x0004;
inline constexpr DWORD CE_FRAME = 0x0008;
inline constexpr DWORD CE_BREAK = 0x0010;
inline constexpr DWORD CE_TXFULL = 0x0100;
inline constexpr DWORD CE_IOE = 0x0400;
inline constexpr DWORD CE_MODE = 0x8000;

// Modem status (GetCommModemStatus)
inline constexpr DWORD MS_CTS_ON = 0x0010;
inline constexpr DWORD MS_DSR_ON = 0x0020;
inline constexpr DWORD MS_RING_ON = 0x0040;
inline constexpr DWORD MS_RLSD_ON = 0x0080;

// VirtualAlloc, VirtualFree
inline constexpr DWORD MEM_COMMIT = 0x1000;
inline constexpr DWORD MEM_RESERVE = 0x2000;
inline constexpr DWORD MEM_RELEASE = 0x8000;
inline constexpr DWORD PAGE_READWRITE = 0x04;

// PurgeComm
inline constexpr DWORD PURGE_TXABORT = 0x0001;
inline constexpr DWORD PURGE_RXABORT = 0x0002;
inline constexpr DWORD PURGE_TXCLEAR = 0x0004;
inline constexpr DWORD PURGE_RXCLEAR = 0x0008;

// EscapeCommFunction
inline constexpr DWORD SETXOFF = 1;
inline constexpr DWORD SETXON = 2;
inline constexpr DWORD SETRTS = 3;
inline constexpr DWORD CLRRTS = 4;
inline constexpr DWORD SETDTR = 5;
inline constexpr DWORD CLRDTR = 6;
inline constexpr DWORD RESETDEV = 7;
inline constexpr DWORD SETBREAK = 8;
inline constexpr DWORD CLRBREAK = 9;

// DCB values
inline constexpr BYTE NOPARITY = 0;
inline constexpr BYTE ODDPARITY = 1;
inline constexpr BYTE EVENPARITY = 2;
inline constexpr BYTE MARKPARITY = 3;
inline constexpr BYTE SPACEPARITY = 4;
inline constexpr BYTE ONESTOPBIT = 0;
inline constexpr BYTE ONE5STOPBITS = 1;
inline constexpr BYTE TWOSTOPBITS = 2;

// DCB flags word (DCB::Flags), laid out as the Windows bit fields
inline constexpr DWORD DCB_fBinary = 0x0001;
inline constexpr DWORD DCB_fParity = 0x0002;
inline constexpr DWORD DCB_fOutxCtsFlow = 0x0004;
inline constexpr DWORD DCB_fOutxDsrFlow = 0x0008;
inline constexpr DWORD DCB_fDtrControlMask = 0x0030;
inline constexpr DWORD DCB_fDtrControlShift = 4;
inline constexpr DWORD DCB_fDsrSensitivity = 0x0040;
inline constexpr DWORD DCB_fTXContinueOnXoff = 0x0080;
inline constexpr DWORD DCB_fOutX = 0x0100;
inline constexpr DWORD DCB_fInX = 0x0200;
inline constexpr DWORD DCB_fErrorChar = 0x0400;
inline constexpr DWORD DCB_fNull = 0x0800;
inline constexpr DWORD DCB_fRtsControlMask = 0x3000;
inline constexpr DWORD DCB_fRtsControlShift = 12;
inline constexpr DWORD DCB_fAbortOnError = 0x4000;
inline constexpr DWORD DTR_CONTROL_DISABLE = 0;
inline constexpr DWORD DTR_CONTROL_ENABLE = 1;
inline constexpr DWORD DTR_CONTROL_HANDSHAKE = 2;
inline constexpr DWORD RTS_CONTROL_DISABLE = 0;
inline constexpr DWORD RTS_CONTROL_ENABLE = 1;
inline constexpr DWORD RTS_CONTROL_HANDSHAKE = 2;
inline constexpr DWORD RTS_CONTROL_TOGGLE = 3;

// Waits
inline constexpr DWORD WAIT_OBJECT_0 = 0;
inline constexpr DWORD WAIT_ABANDONED_0 = 0x80;
inline constexpr DWORD WAIT_TIMEOUT = 258;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
inline constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;

// Messages
inline constexpr UINT WM_NULL = 0x0000;
inline constexpr UINT WM_CREATE = 0x0001;
inline constexpr UINT WM_DESTROY = 0x0002;
inline constexpr UINT WM_MOVE = 0x0003;
inline constexpr UINT WM_SIZE = 0x0005;
inline constexpr UINT WM_NCCREATE = 0x0081;
inline constexpr UINT WM_NCDESTROY = 0x0082;
inline constexpr UINT WM_NCCALCSIZE = 0x0083;
inline constexpr UINT WM_QUIT = 0x0012;
inline constexpr UINT WM_TIMER = 0x0113;
inline constexpr UINT WM_USER = 0x0400;
inline constexpr UINT PM_NOREMOVE = 0x0000;
inline constexpr UINT PM_REMOVE = 0x0001;
inline constexpr DWORD QS_POSTMESSAGE = 0x0008;
inline constexpr DWORD QS_TIMER = 0x0010;
inline constexpr DWORD QS_SENDMESSAGE = 0x0040;
inline constexpr DWORD QS_ALLPOSTMESSAGE = 0x0100;
inline constexpr DWORD QS_ALLINPUT = 0x04FF;
inline constexpr DWORD WS_POPUP = 0x80000000;
inline constexpr DWORD WS_EX_TOOLWINDOW = 0x00000080;

// GetVersionEx platform ids (Win32Platform)
inline constexpr DWORD VER_PLATFORM_WIN32s = 0;
inline constexpr DWORD VER_PLATFORM_WIN32_WINDOWS = 1;
inline constexpr DWORD VER_PLATFORM_WIN32_NT = 2;

// ---- records ----------------------------------------------------------------

// Device control block. Same members, order and size as the Windows DCB; the
// bit fields fBinary..fAbortOnError and the reserved bits above them are the
// one 32-bit word Flags (masks DCB_f* above).
struct DCB {
  DWORD DCBlength;
  DWORD BaudRate;
  DWORD Flags;
  WORD wReserved;
  WORD XonLim;
  WORD XoffLim;
  BYTE ByteSize;
  BYTE Parity;
  BYTE StopBits;
  char XonChar;
  char XoffChar;
  char ErrorChar;
  char EofChar;
  char EvtChar;
  WORD wReserved1;
};

// Queue status (ClearCommError). Flags holds the fCtsHold..fTxim bit fields.
struct COMSTAT {
  DWORD Flags;
  DWORD cbInQue;
  DWORD cbOutQue;
};

// Overlapped I/O record. Internal holds the completion status (0 when done,
// ERROR_IO_PENDING while under way), InternalHigh the byte count.
struct OVERLAPPED {
  ULONG_PTR Internal;
  ULONG_PTR InternalHigh;
  DWORD Offset;
  DWORD OffsetHigh;
  HANDLE hEvent;
};

struct POINT {
  LONG x;
  LONG y;
};

// What WM_NCCALCSIZE with wParam FALSE points to: the window's rectangle.
struct RECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
};

struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
};

struct WNDCLASSW {
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra;
  int cbWndExtra;
  HINSTANCE hInstance;
  void* hIcon;
  void* hCursor;
  void* hbrBackground;
  const char16_t* lpszMenuName;
  const char16_t* lpszClassName;
};

// What WM_NCCREATE and WM_CREATE carry in lParam: CreateWindowExW's arguments.
struct CREATESTRUCTW {
  void* lpCreateParams;
  HINSTANCE hInstance;
  void* hMenu;
  HWND hwndParent;
  int cy;
  int cx;
  int y;
  int x;
  LONG style;
  const char16_t* lpszName;
  const char16_t* lpszClass;
  DWORD dwExStyle;
};

// ---- errors -----------------------------------------------------------------

KEP_API DWORD GetLastError();
KEP_API void SetLastError(DWORD code);

// ---- kernel objects and waits -----------------------------------------------

KEP_API HANDLE CreateEventW(void* lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                            const char16_t* lpName);
KEP_API BOOL SetEvent(HANDLE hEvent);
KEP_API BOOL ResetEvent(HANDLE hEvent);
KEP_API BOOL CloseHandle(HANDLE hObject);
KEP_API DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
// bWaitAll TRUE is not supported: WAIT_FAILED with ERROR_NOT_SUPPORTED.
KEP_API DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
                                     DWORD dwMilliseconds);

// ---- memory -----------------------------------------------------------------

// Whole pages for a large block that is filled at once, zeroed, given back to
// the system by VirtualFree. Only what the component needs: lpAddress null,
// MEM_COMMIT | MEM_RESERVE and PAGE_READWRITE, and for VirtualFree dwSize 0
// and MEM_RELEASE, as on Windows; anything else fails with
// ERROR_INVALID_PARAMETER. On Linux the pages are made present by the call
// (MADV_POPULATE_WRITE where the kernel has it): one system call instead of a
// page fault per 4 KiB when the block is filled.
KEP_API void* VirtualAlloc(void* lpAddress, SIZE_T dwSize, DWORD flAllocationType, DWORD flProtect);
KEP_API BOOL VirtualFree(void* lpAddress, SIZE_T dwSize, DWORD dwFreeType);

// ---- serial devices ---------------------------------------------------------

// lpFileName "\\.\COMn" (or "COMn") names port n; see PortPath for the mapping.
// Exclusive: a second open of the same device fails with ERROR_ACCESS_DENIED,
// as on Windows. The other failures a user can act on have codes of their
// own: ERROR_FILE_NOT_FOUND (no such device), ERROR_PRIVILEGE_NOT_HELD (no
// permission for the device), ERROR_DEVICE_NOT_CONNECTED (a name without
// hardware behind it, such as a serial node without a UART);
// DescribeOpenError says each in words.
KEP_API HANDLE CreateFileW(const char16_t* lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                           void* lpSecurityAttributes, DWORD dwCreationDisposition,
                           DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
KEP_API BOOL GetCommState(HANDLE hFile, DCB* lpDCB);
KEP_API BOOL SetCommState(HANDLE hFile, DCB* lpDCB);
KEP_API BOOL SetupComm(HANDLE hFile, DWORD dwInQueue, DWORD dwOutQueue);
KEP_API BOOL SetCommMask(HANDLE hFile, DWORD dwEvtMask);
KEP_API BOOL GetCommMask(HANDLE hFile, DWORD* lpEvtMask);
// Overlapped: returns FALSE with ERROR_IO_PENDING and later writes *lpEvtMask,
// completes lpOverlapped and signals its hEvent; TRUE when an event is ready.
// Changing the mask or closing the handle completes a pending wait with mask 0.
KEP_API BOOL WaitCommEvent(HANDLE hFile, DWORD* lpEvtMask, OVERLAPPED* lpOverlapped);
KEP_API BOOL GetCommModemStatus(HANDLE hFile, DWORD* lpModemStat);
KEP_API BOOL ClearCommError(HANDLE hFile, DWORD* lpErrors, COMSTAT* lpStat);
KEP_API BOOL ReadFile(HANDLE hFile, void* lpBuffer, DWORD nNumberOfBytesToRead,
                      DWORD* lpNumberOfBytesRead, OVERLAPPED* lpOverlapped);
// Overlapped: the bytes must stay valid until the write completes; EV_TXEMPTY
// is reported once the device's output has drained.
KEP_API BOOL WriteFile(HANDLE hFile, const void* lpBuffer, DWORD nNumberOfBytesToWrite,
                       DWORD* lpNumberOfBytesWritten, OVERLAPPED* lpOverlapped);
KEP_API BOOL GetOverlappedResult(HANDLE hFile, OVERLAPPED* lpOverlapped,
                                 DWORD* lpNumberOfBytesTransferred, BOOL bWait);
// Ends the calling thread's pending requests on the handle.
KEP_API BOOL CancelIo(HANDLE hFile);
// Ends the pending request of lpOverlapped (any thread's), or every pending
// request of the handle when it is null.
KEP_API BOOL CancelIoEx(HANDLE hFile, OVERLAPPED* lpOverlapped);
KEP_API BOOL PurgeComm(HANDLE hFile, DWORD dwFlags);
KEP_API BOOL EscapeCommFunction(HANDLE hFile, DWORD dwFunc);

// ---- windows, messages, timers ----------------------------------------------

// The module that holds kepcomport (on POSIX: the load address of the shared
// object or program it is linked into).
KEP_API HINSTANCE GetModuleInstance();
KEP_API BOOL GetClassInfoW(HINSTANCE hInstance, const char16_t* lpClassName, WNDCLASSW* lpWndClass);
// Classes are registered per (hInstance, name), names compared without regard
// to case, until the process ends.
KEP_API ATOM RegisterClassW(const WNDCLASSW* lpWndClass);
// The window belongs to the calling thread: its messages are handled there.
// WM_NCCREATE, WM_NCCALCSIZE, WM_CREATE, WM_SIZE and WM_MOVE reach the
// class's procedure, in this order, before it returns.
// Windows receive messages only: hWndParent and hMenu must be null
// (ERROR_NOT_SUPPORTED otherwise).
KEP_API HWND CreateWindowExW(DWORD dwExStyle, const char16_t* lpClassName,
                             const char16_t* lpWindowName, DWORD dwStyle, int X, int Y, int nWidth,
                             int nHeight, HWND hWndParent, void* hMenu, HINSTANCE hInstance,
                             void* lpParam);
// Owner thread only. Nothing reaches a destroyed window: its timers and posted
// messages are dropped, and a send to it returns 0 at once.
KEP_API BOOL DestroyWindow(HWND hWnd);
KEP_API BOOL IsWindow(HWND hWnd);
// nIndex is a byte offset into the class's cbWndExtra bytes (ERROR_INVALID_INDEX
// outside them).
KEP_API LONG SetWindowLongW(HWND hWnd, int nIndex, LONG dwNewLong);
KEP_API LONG GetWindowLongW(HWND hWnd, int nIndex);
KEP_API LONG_PTR SetWindowLongPtrW(HWND hWnd, int nIndex, LONG_PTR dwNewLong);
KEP_API LONG_PTR GetWindowLongPtrW(HWND hWnd, int nIndex);
// A window procedure itself (a class may name it as its WNDPROC).
KEP_API LRESULT KEP_WINAPI DefWindowProcW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
// hWnd null posts a thread message to the calling thread. A queue takes 10000
// messages (ERROR_NOT_ENOUGH_QUOTA beyond).
KEP_API BOOL PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
KEP_API BOOL PostThreadMessageW(DWORD idThread, UINT Msg, WPARAM wParam, LPARAM lParam);
// Same thread: a direct call. Another thread: blocks until the window's thread
// has handled the message, which it does inside GetMessageW, PeekMessageW and
// MsgWaitForMultipleObjects callers' PeekMessageW.
KEP_API LRESULT SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
// Handles the messages sent from other threads first, then returns the first
// posted message that matches, then WM_QUIT, then a due WM_TIMER. hWnd null
// takes every window of the thread and the thread messages, (HWND)-1 the
// thread messages only. wRemoveMsg is PM_REMOVE or PM_NOREMOVE.
KEP_API BOOL PeekMessageW(MSG* lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax,
                          UINT wRemoveMsg);
// Waits as needed; 0 for WM_QUIT, -1 when hWnd is no window.
KEP_API BOOL GetMessageW(MSG* lpMsg, HWND hWnd, UINT wMsgFilterMin, UINT wMsgFilterMax);
// There is no keyboard input to translate: always FALSE.
KEP_API BOOL TranslateMessage(const MSG* lpMsg);
KEP_API LRESULT DispatchMessageW(const MSG* lpMsg);
KEP_API void PostQuitMessage(int nExitCode);
KEP_API DWORD GetCurrentThreadId();
// Returns WAIT_OBJECT_0 + nCount when input of dwWakeMask (QS_*) is waiting for
// the calling thread; QS_SENDMESSAGE wakes for messages sent from other threads.
// A signalled handle comes before waiting input. fWaitAll TRUE is not supported.
KEP_API DWORD MsgWaitForMultipleObjects(DWORD nCount, const HANDLE* pHandles, BOOL fWaitAll,
                                        DWORD dwMilliseconds, DWORD dwWakeMask);
// WM_TIMER is generated when due and never more than one is pending per timer;
// a late one is not made up for. hWnd must be a window of the calling thread
// and lpTimerFunc null (ERROR_NOT_SUPPORTED). uElapse is held to 10 ms at least.
// Setting an existing timer again restarts its countdown.
KEP_API UINT_PTR SetTimer(HWND hWnd, UINT_PTR nIDEvent, UINT uElapse, void* lpTimerFunc);
KEP_API BOOL KillTimer(HWND hWnd, UINT_PTR uIDEvent);

// ---- floating point ---------------------------------------------------------

// The x87 control word on processors that have one; 0 and a no-op elsewhere.
KEP_API WORD Get8087CW();
KEP_API void Set8087CW(WORD cw);

// ---- port names -------------------------------------------------------------

// Where port n ("\\.\COMn") lives on this system, in order of precedence:
// the environment variable KEP_COM<n>, a path set with SetPortPath, a
// simulated device registered under n (kep/sim.h), the default table (unless
// KEP_COM_DEFAULTS=0). Empty when n names nothing.
KEP_API std::string PortPath(int32_t n);
// Maps port n to a device path for this process; an empty path removes the mapping.
KEP_API void SetPortPath(int32_t n, const std::string& path);
// The port numbers that currently resolve to something, ascending.
KEP_API std::vector<int32_t> MappedPorts();

// ---- port descriptions ------------------------------------------------------

// PortDescription and PortState: kep/port_description.h.

// Every present port among MappedPorts, ascending, described without opening
// it: the device sees no open and its lines do not change. A name without
// hardware behind it (a serial node without a UART) is left out.
KEP_API std::vector<PortDescription> DescribePorts();

// Why opening port n failed with error (GetLastError after CreateFileW, or
// after SetCommState refused the first settings), in words a user can act
// on: "permission denied (the device belongs to group dialout)", "in use by
// process 4711 (minicom)". Leaves the last error as it is.
KEP_API std::string DescribeOpenError(int32_t n, DWORD error);

}  // namespace kep::os
