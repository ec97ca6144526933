// The x87 floating-point control word (precision, rounding, exception masks).
//
// The component saves and restores it around calls that may change it. Only
// x86 processors have one; elsewhere, and with compilers without GNU inline
// assembly, the word reads as 0 and setting it does nothing.
#include "kep/os.h"

#if (defined(__i386__) || defined(__x86_64__)) && defined(__GNUC__)
#define KEP_HAVE_X87_ASM 1
#endif

namespace kep::os {

WORD Get8087CW() {
#ifdef KEP_HAVE_X87_ASM
  WORD cw = 0;
  __asm__ __volatile__("fnstcw %0" : "=m"(cw));
  return cw;
#else
  return 0;
#endif
}

void Set8087CW(WORD cw) {
#ifdef KEP_HAVE_X87_ASM
  __asm__ __volatile__("fldcw %0" : : "m"(cw));
#else
  (void)cw;
#endif
}

}  // namespace kep::os
