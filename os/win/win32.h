// Internal: <windows.h> for the files that forward to kernel32 and user32,
// and the conversions between kep::os types and the Windows ones.
//
// kep::os records have the Windows layout (checked below), so pointers to
// them pass straight through. Inside namespace kep::os the kep names win;
// the Windows ones are reached with a leading ::. The Windows macros of the
// same names as kep constants have the same values.
#pragma once

#include "kernel_objects.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstddef>

namespace kep::os::detail {

#define KEP_SAME_LAYOUT(kep, win, member) \
  static_assert(offsetof(kep, member) == offsetof(win, member), #kep "::" #member)
static_assert(sizeof(DCB) == sizeof(::DCB));
KEP_SAME_LAYOUT(DCB, ::DCB, BaudRate);
KEP_SAME_LAYOUT(DCB, ::DCB, wReserved);
KEP_SAME_LAYOUT(DCB, ::DCB, XonLim);
KEP_SAME_LAYOUT(DCB, ::DCB, ByteSize);
KEP_SAME_LAYOUT(DCB, ::DCB, XonChar);
KEP_SAME_LAYOUT(DCB, ::DCB, EvtChar);
KEP_SAME_LAYOUT(DCB, ::DCB, wReserved1);
static_assert(sizeof(COMSTAT) == sizeof(::COMSTAT));
KEP_SAME_LAYOUT(COMSTAT, ::COMSTAT, cbInQue);
KEP_SAME_LAYOUT(COMSTAT, ::COMSTAT, cbOutQue);
static_assert(sizeof(OVERLAPPED) == sizeof(::OVERLAPPED));
KEP_SAME_LAYOUT(OVERLAPPED, ::OVERLAPPED, InternalHigh);
KEP_SAME_LAYOUT(OVERLAPPED, ::OVERLAPPED, hEvent);
static_assert(sizeof(MSG) == sizeof(::MSG));
KEP_SAME_LAYOUT(MSG, ::MSG, lParam);
KEP_SAME_LAYOUT(MSG, ::MSG, time);
KEP_SAME_LAYOUT(MSG, ::MSG, pt);
static_assert(sizeof(WNDCLASSW) == sizeof(::WNDCLASSW));
KEP_SAME_LAYOUT(WNDCLASSW, ::WNDCLASSW, lpfnWndProc);
KEP_SAME_LAYOUT(WNDCLASSW, ::WNDCLASSW, hInstance);
KEP_SAME_LAYOUT(WNDCLASSW, ::WNDCLASSW, lpszClassName);
static_assert(sizeof(RECT) == sizeof(::RECT));
KEP_SAME_LAYOUT(RECT, ::RECT, bottom);
static_assert(sizeof(CREATESTRUCTW) == sizeof(::CREATESTRUCTW));
KEP_SAME_LAYOUT(CREATESTRUCTW, ::CREATESTRUCTW, hwndParent);
KEP_SAME_LAYOUT(CREATESTRUCTW, ::CREATESTRUCTW, style);
KEP_SAME_LAYOUT(CREATESTRUCTW, ::CREATESTRUCTW, dwExStyle);
#undef KEP_SAME_LAYOUT
static_assert(sizeof(DWORD) == sizeof(::DWORD) && sizeof(char16_t) == sizeof(wchar_t));

inline ::HWND Native(HWND h) { return reinterpret_cast<::HWND>(h); }
inline HWND FromNative(::HWND h) { return reinterpret_cast<HWND>(h); }
inline ::HINSTANCE Native(HINSTANCE h) { return reinterpret_cast<::HINSTANCE>(h); }
inline HINSTANCE FromNative(::HINSTANCE h) { return reinterpret_cast<HINSTANCE>(h); }
inline const wchar_t* Native(const char16_t* s) { return reinterpret_cast<const wchar_t*>(s); }
inline ::MSG* Native(MSG* m) { return reinterpret_cast<::MSG*>(m); }
inline const ::MSG* Native(const MSG* m) { return reinterpret_cast<const ::MSG*>(m); }
inline ::DCB* Native(DCB* d) { return reinterpret_cast<::DCB*>(d); }
inline ::COMSTAT* Native(COMSTAT* s) { return reinterpret_cast<::COMSTAT*>(s); }
inline ::OVERLAPPED* Native(OVERLAPPED* ov) { return reinterpret_cast<::OVERLAPPED*>(ov); }
// DWORD is unsigned int here and unsigned long in <windows.h>: same size and
// representation, distinct types.
inline ::DWORD* Native(DWORD* d) { return reinterpret_cast<::DWORD*>(d); }

// Whether this process runs under Wine, whose serial functions differ from
// Windows' in ways the native ports make up for.
bool RunningUnderWine();

// A kernel32 handle; table handles (handle_table.cpp) are none.
inline bool IsKernelHandle(HANDLE h) { return !IsTableHandle(h); }

// The last error of kep::os is a per-thread value of its own, as on POSIX:
// the mingw C++ runtime clears kernel32's on every thread-local access
// (TlsGetValue), which any C++ code between a failing call and the caller's
// GetLastError may make. A forwarded call that fails copies kernel32's error
// over at once, before anything else runs.
//
// Takes kernel32's error of the call that has just failed; returns FALSE.
BOOL FailFromKernel();
// Passes a forwarded call's result on, taking its error when it failed.
inline BOOL Forwarded(BOOL ok) { return ok ? ok : FailFromKernel(); }
template <class T>
T Forwarded(T result, bool failed) {
  if (failed) FailFromKernel();
  return result;
}

}  // namespace kep::os::detail
