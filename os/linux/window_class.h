// Window classes, registered per module instance and name for the whole
// process. Names compare without regard to ASCII case, as in Windows; a class
// stays registered until the process ends.
#pragma once

#include <cstddef>

#include "kep/os.h"

namespace kep::os::detail {

// What a window of a class is made from.
struct ClassTemplate {
  WNDPROC procedure;
  size_t extraBytes;
};

// The class named by name (or by its atom, passed as MAKEINTATOM does) for
// instance; false with ERROR_CANNOT_FIND_WND_CLASS when there is none.
bool FindClassTemplate(HINSTANCE instance, const char16_t* name, ClassTemplate* found);

}  // namespace kep::os::detail
