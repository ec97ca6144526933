// Window classes: user32's, registered for the module that holds kepcomport.
#include "win32.h"

namespace kep::os {

using detail::Forwarded;
using detail::Native;

namespace {

// kep::os::WNDPROC has the Windows calling convention (KEP_WINAPI) and
// parameter types of the same representation; the cast goes through the
// generic function pointer type, which converts to and from any other.
using AnyFunction = void (*)();

::WNDPROC NativeProcedure(WNDPROC procedure) {
  return reinterpret_cast<::WNDPROC>(reinterpret_cast<AnyFunction>(procedure));
}

}  // namespace

HINSTANCE GetModuleInstance() {
  // The module whose code this is: the library itself when it is a DLL,
  // else the program it is linked into.
  static const HINSTANCE instance = [] {
    ::HMODULE module = nullptr;
    const auto self = reinterpret_cast<const wchar_t*>(reinterpret_cast<AnyFunction>(&GetModuleInstance));
    Forwarded(::GetModuleHandleExW(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, self,
        &module));
    return detail::FromNative(module);
  }();
  return instance;
}

ATOM RegisterClassW(const WNDCLASSW* lpWndClass) {
  // user32 fails a record without a name without saying why.
  if (lpWndClass == nullptr || lpWndClass->lpfnWndProc == nullptr ||
      lpWndClass->lpszClassName == nullptr || *lpWndClass->lpszClassName == u'\0') {
    detail::Fail(ERROR_INVALID_PARAMETER);
    return 0;
  }
  ::WNDCLASSW native{};
  native.style = lpWndClass->style;
  native.lpfnWndProc = NativeProcedure(lpWndClass->lpfnWndProc);
  native.cbClsExtra = lpWndClass->cbClsExtra;
  native.cbWndExtra = lpWndClass->cbWndExtra;
  native.hInstance = Native(lpWndClass->hInstance);
  native.hIcon = static_cast<::HICON>(lpWndClass->hIcon);
  native.hCursor = static_cast<::HCURSOR>(lpWndClass->hCursor);
  native.hbrBackground = static_cast<::HBRUSH>(lpWndClass->hbrBackground);
  native.lpszMenuName = Native(lpWndClass->lpszMenuName);
  native.lpszClassName = Native(lpWndClass->lpszClassName);
  const ::ATOM atom = ::RegisterClassW(&native);
  return Forwarded(atom, atom == 0);
}

BOOL GetClassInfoW(HINSTANCE hInstance, const char16_t* lpClassName, WNDCLASSW* lpWndClass) {
  if (lpWndClass == nullptr) return detail::Fail(ERROR_INVALID_PARAMETER);
  ::WNDCLASSW native{};
  // Returns the class atom as the BOOL, as kep/os.h's other backends do.
  const BOOL found = ::GetClassInfoW(Native(hInstance), Native(lpClassName), &native);
  if (!Forwarded(found)) return FALSE;
  lpWndClass->style = native.style;
  lpWndClass->lpfnWndProc =
      reinterpret_cast<WNDPROC>(reinterpret_cast<AnyFunction>(native.lpfnWndProc));
  lpWndClass->cbClsExtra = native.cbClsExtra;
  lpWndClass->cbWndExtra = native.cbWndExtra;
  lpWndClass->hInstance = detail::FromNative(native.hInstance);
  lpWndClass->hIcon = native.hIcon;
  lpWndClass->hCursor = native.hCursor;
  lpWndClass->hbrBackground = native.hbrBackground;
  lpWndClass->lpszMenuName = reinterpret_cast<const char16_t*>(native.lpszMenuName);
  lpWndClass->lpszClassName = reinterpret_cast<const char16_t*>(native.lpszClassName);
  return found;
}

}  // namespace kep::os
