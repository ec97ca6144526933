// The POSIX and glibc calls that the shared test files use, over the C
// runtime's own. Included into every test file of the Windows build.
#pragma once

#include <cstddef>

extern "C" {
int setenv(const char* name, const char* value, int overwrite);
int unsetenv(const char* name);
char* mkdtemp(char* pattern);

// glibc's heap statistics; only the in-use total (uordblks) is filled in.
struct mallinfo2 {
  size_t arena, ordblks, smblks, hblks, hblkhd, usmblks, fsmblks, uordblks, fordblks, keepcost;
};
// glibc names the function after its struct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
struct mallinfo2 mallinfo2(void);
#pragma GCC diagnostic pop
}
