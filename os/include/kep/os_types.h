// Basic types of the operating-system boundary (kep/os.h). Kept apart so that
// public headers can name handles without pulling in the constants.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#if defined(_WIN32) && !defined(_WIN64)
#define KEP_WINAPI __stdcall
#else
#define KEP_WINAPI
#endif

namespace kep::os {

using BYTE = uint8_t;
using WORD = uint16_t;
using DWORD = uint32_t;
using BOOL = int32_t;
using UINT = uint32_t;
using LONG = int32_t;
using ATOM = uint16_t;
using ULONG_PTR = uintptr_t;
using SIZE_T = size_t;
using UINT_PTR = uintptr_t;
using LONG_PTR = intptr_t;
using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;

using HANDLE = void*;
struct HWND__;
using HWND = HWND__*;
struct HINSTANCE__;
using HINSTANCE = HINSTANCE__*;

struct DCB;
struct OVERLAPPED;

using WNDPROC = LRESULT(KEP_WINAPI*)(HWND, UINT, WPARAM, LPARAM);

}  // namespace kep::os
