/*
 * Carries POSIX environment and temporary-directory calls and a heap total over to the C runtime,
 * turning its error codes into 0, -1 or null.
 */
#include "posix_shims.h"

#include <direct.h>
#include <io.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>

extern "C" {

int setenv(const char* name, const char* value, int overwrite) {
  if (!overwrite && std::getenv(name) != nullptr) return 0;
  return _putenv_s(name, value) == 0 ? 0 : -1;
}

int unsetenv(const char* name) {
  // An empty value removes the variable from the C runtime's environment.
  return _putenv_s(name, "") == 0 ? 0 : -1;
}

char* mkdtemp(char* pattern) {
  if (_mktemp_s(pattern, std::strlen(pattern) + 1) != 0) return nullptr;
  return _mkdir(pattern) == 0 ? pattern : nullptr;
}

struct mallinfo2 mallinfo2(void) {
  struct mallinfo2 info{};
  _HEAPINFO entry{};
  // The zeroed entry starts the walk at the first block; any status but _HEAPOK ends it.
  while (_heapwalk(&entry) == _HEAPOK) {
    if (entry._useflag == _USEDENTRY) info.uordblks += entry._size;
  }
  return info;
}

}
