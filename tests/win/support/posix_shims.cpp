/*
 * Builds setenv, unsetenv and mallinfo2 on the C runtime's _putenv_s and heap walk.
 */
#include "posix_shims.h"

#include <malloc.h>

#include <cstdlib>

extern "C" {

int setenv(const char* name, const char* value, int overwrite) {
  if (!overwrite && std::getenv(name) != nullptr) return 0;
  return _putenv_s(name, value) == 0 ? 0 : -1;
}

int unsetenv(const char* name) {
  // An empty value removes the variable from the C runtime's environment.
  return _putenv_s(name, "") == 0 ? 0 : -1;
}

struct mallinfo2 mallinfo2(void) {
  struct mallinfo2 info{};
  _HEAPINFO entry{};
  // Visits the whole heap on each call, adding up used blocks and passing over free ones.
  while (_heapwalk(&entry) == _HEAPOK) {
    if (entry._useflag == _USEDENTRY) info.uordblks += entry._size;
  }
  return info;
}

}
