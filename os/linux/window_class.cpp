#include "window_class.h"

#include <dlfcn.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kernel.h"

namespace kep::os::detail {

namespace {

// The range of atoms that Windows gives registered classes.
constexpr ATOM kFirstAtom = 0xC000;
constexpr ATOM kLastAtom = 0xFFFF;
// Far more extra bytes than any window needs; a bigger request is a mistake.
constexpr int kMaxExtraBytes = 0x10000;

struct WindowClass {
  ATOM atom;
  std::u16string name;
  std::u16string menuName;
  bool hasMenuName;
  WNDCLASSW info;  // its name pointers point into this record
};

struct ClassTable {
  std::mutex lock;
  // Records never move or go away, so their name strings stay put.
  std::vector<std::unique_ptr<WindowClass>> classes;
};

// Never destroyed: classes live as long as the process.
ClassTable& Classes() {
  static auto* table = new ClassTable;
  return *table;
}

// MAKEINTATOM: an atom in the low word of a pointer.
bool IsAtom(const char16_t* name) { return reinterpret_cast<uintptr_t>(name) <= 0xFFFF; }

char16_t FoldAscii(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }

bool SameName(const std::u16string& registered, const char16_t* name) {
  size_t i = 0;
  for (; name[i] != 0; ++i) {
    if (i == registered.size() || FoldAscii(registered[i]) != FoldAscii(name[i])) return false;
  }
  return i == registered.size();
}

// The class of instance named by name or atom; the table's lock is held.
const WindowClass* FindLocked(ClassTable& table, HINSTANCE instance, const char16_t* name) {
  if (name == nullptr) return nullptr;
  for (const auto& cls : table.classes) {
    if (cls->info.hInstance != instance) continue;
    if (IsAtom(name) ? cls->atom == reinterpret_cast<uintptr_t>(name) : SameName(cls->name, name)) {
      return cls.get();
    }
  }
  return nullptr;
}

}  // namespace

bool FindClassTemplate(HINSTANCE instance, const char16_t* name, ClassTemplate* found) {
  auto& table = Classes();
  std::lock_guard guard(table.lock);
  const WindowClass* cls = FindLocked(table, instance, name);
  if (cls == nullptr) return Fail(ERROR_CANNOT_FIND_WND_CLASS);
  *found = ClassTemplate{cls->info.lpfnWndProc, static_cast<size_t>(cls->info.cbWndExtra)};
  return true;
}

}  // namespace kep::os::detail

namespace kep::os {

HINSTANCE GetModuleInstance() {
  // The load address of the binary that holds this code: the library itself
  // when it is a shared object, else the program it is linked into.
  static const HINSTANCE instance = [] {
    Dl_info info{};
    const auto self = reinterpret_cast<const void*>(&GetModuleInstance);
    return dladdr(self, &info) != 0 ? static_cast<HINSTANCE>(info.dli_fbase) : nullptr;
  }();
  return instance;
}

ATOM RegisterClassW(const WNDCLASSW* lpWndClass) {
  if (lpWndClass == nullptr || lpWndClass->lpfnWndProc == nullptr ||
      lpWndClass->lpszClassName == nullptr || detail::IsAtom(lpWndClass->lpszClassName) ||
      lpWndClass->lpszClassName[0] == 0 || lpWndClass->cbClsExtra < 0 ||
      lpWndClass->cbWndExtra < 0 || lpWndClass->cbWndExtra > detail::kMaxExtraBytes) {
    detail::Fail(ERROR_INVALID_PARAMETER);
    return 0;
  }
  auto& table = detail::Classes();
  std::lock_guard guard(table.lock);
  if (detail::FindLocked(table, lpWndClass->hInstance, lpWndClass->lpszClassName) != nullptr) {
    detail::Fail(ERROR_CLASS_ALREADY_EXISTS);
    return 0;
  }
  const size_t atomIndex = table.classes.size() + detail::kFirstAtom;
  if (atomIndex > detail::kLastAtom) {
    detail::Fail(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
  auto cls = std::make_unique<detail::WindowClass>();
  cls->atom = static_cast<ATOM>(atomIndex);
  cls->name = lpWndClass->lpszClassName;
  cls->hasMenuName = lpWndClass->lpszMenuName != nullptr;
  if (cls->hasMenuName) cls->menuName = lpWndClass->lpszMenuName;
  cls->info = *lpWndClass;
  cls->info.lpszClassName = cls->name.c_str();
  cls->info.lpszMenuName = cls->hasMenuName ? cls->menuName.c_str() : nullptr;
  table.classes.push_back(std::move(cls));
  return static_cast<ATOM>(atomIndex);
}

BOOL GetClassInfoW(HINSTANCE hInstance, const char16_t* lpClassName, WNDCLASSW* lpWndClass) {
  if (lpWndClass == nullptr) return detail::Fail(ERROR_INVALID_PARAMETER);
  auto& table = detail::Classes();
  std::lock_guard guard(table.lock);
  const detail::WindowClass* cls = detail::FindLocked(table, hInstance, lpClassName);
  if (cls == nullptr) return detail::Fail(ERROR_CLASS_DOES_NOT_EXIST);
  *lpWndClass = cls->info;
  // Windows hands back the caller's own name pointer.
  lpWndClass->lpszClassName = lpClassName;
  // Windows returns the class atom as the BOOL.
  return cls->atom;
}

}  // namespace kep::os
