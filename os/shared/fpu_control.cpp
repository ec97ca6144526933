// The x87 floating-point control word (precision, rounding, exception masks).
//
// The component saves and restores it around calls that may change it. Only
// x86 processors have one. GCC and Clang reach it with inline assembly, as
// does MSVC for 32-bit code; MSVC's 64-bit code has no inline assembly and
// does its floating point with SSE, whose control word (MXCSR) the C
// runtime's _controlfp reads and writes in the same terms, less the
// precision, which SSE does not have. Elsewhere the word reads as 0 and
// setting it does nothing.
#include "kep/os.h"

#if (defined(__i386__) || defined(__x86_64__)) && defined(__GNUC__)
#define KEP_HAVE_X87_ASM 1
#elif defined(_MSC_VER) && defined(_M_X64)
#include <float.h>
#define KEP_HAVE_CONTROLFP 1
#endif

namespace kep::os {

#ifdef KEP_HAVE_CONTROLFP
namespace {

// x87 exception-mask bits and the C runtime's names for them.
constexpr struct {
  WORD x87;
  unsigned int runtime;
} kMasks[] = {{0x01, _EM_INVALID},  {0x02, _EM_DENORMAL}, {0x04, _EM_ZERODIVIDE},
              {0x08, _EM_OVERFLOW}, {0x10, _EM_UNDERFLOW}, {0x20, _EM_INEXACT}};
constexpr WORD kX87Reserved = 0x0040;        // reads as 1
constexpr WORD kX87FullPrecision = 0x0300;   // what SSE computes in, near enough
constexpr int kX87RoundingShift = 10;        // bits 10 and 11; the runtime's are 8 and 9

}  // namespace
#endif

WORD Get8087CW() {
#if defined(KEP_HAVE_X87_ASM)
  WORD cw = 0;
  __asm__ __volatile__("fnstcw %0" : "=m"(cw));
  return cw;
#elif defined(_MSC_VER) && defined(_M_IX86)
  WORD cw = 0;
  __asm fnstcw cw
  return cw;
#elif defined(KEP_HAVE_CONTROLFP)
  const unsigned int runtime = _controlfp(0, 0);
  WORD cw = kX87Reserved | kX87FullPrecision;
  for (const auto& mask : kMasks) {
    if (runtime & mask.runtime) cw |= mask.x87;
  }
  cw |= static_cast<WORD>(((runtime & _MCW_RC) >> 8) << kX87RoundingShift);
  return cw;
#else
  return 0;
#endif
}

void Set8087CW(WORD cw) {
#if defined(KEP_HAVE_X87_ASM)
  __asm__ __volatile__("fldcw %0" : : "m"(cw));
#elif defined(_MSC_VER) && defined(_M_IX86)
  __asm fldcw cw
#elif defined(KEP_HAVE_CONTROLFP)
  unsigned int runtime = ((cw >> kX87RoundingShift) & 0x3u) << 8;
  for (const auto& mask : kMasks) {
    if (cw & mask.x87) runtime |= mask.runtime;
  }
  (void)_controlfp(runtime, _MCW_EM | _MCW_RC);
#else
  (void)cw;
#endif
}

}  // namespace kep::os
