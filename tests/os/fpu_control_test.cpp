// The x87 control word: read, written, and kept across calls.
#include <gtest/gtest.h>

#include "kep/classes.h"
#include "kep/os.h"

namespace kep::os {
namespace {

#if defined(__i386__) || defined(__x86_64__) || defined(_M_IX86) || defined(_M_X64)
constexpr bool kHasX87 = true;
#else
constexpr bool kHasX87 = false;
#endif
// MSVC's 64-bit code computes long double in SSE's double precision, and the
// word kept there is SSE's (see fpu_control.cpp).
#if defined(_MSC_VER) && defined(_M_X64)
constexpr bool kX87Arithmetic = false;
#else
constexpr bool kX87Arithmetic = kHasX87;
#endif
// 32-bit x86 code without SSE arithmetic computes double on the x87 too, so
// there a word another module leaves behind changes every double result.
#if (defined(__i386__) && !defined(__SSE2_MATH__)) || (defined(_M_IX86) && _M_IX86_FP == 0)
constexpr bool kX87Doubles = true;
#else
constexpr bool kX87Doubles = false;
#endif

// Precision control, bits 8 and 9: 00 rounds significands to 24 bits.
constexpr WORD kPrecisionMask = 0x0300;
constexpr WORD kSinglePrecision = 0x0000;

// Gives the thread its control word back whatever a test did to it.
class ControlWordTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = Get8087CW(); }
  void TearDown() override { Set8087CW(saved_); }
  WORD saved_ = 0;
};

TEST_F(ControlWordTest, ReadsTheProcessorsWordOrZeroWithoutOne) {
  if (kHasX87) {
    // The System V default: every exception masked, round to nearest,
    // 64-bit precision.
    EXPECT_EQ(saved_, 0x037F);
  } else {
    Set8087CW(0x027F);
    EXPECT_EQ(Get8087CW(), 0);
  }
}

TEST_F(ControlWordTest, ChangedWordSurvivesACallAndRulesX87Arithmetic) {
  if (!kX87Arithmetic) GTEST_SKIP() << "no x87 arithmetic here";
  const auto single = static_cast<WORD>((saved_ & ~kPrecisionMask) | kSinglePrecision);
  Set8087CW(single);
  // Something substantial in between: a window made and destroyed.
  DeallocateHWnd(AllocateHWnd([](TMessage&) {}));
  EXPECT_EQ(Get8087CW(), single);

  volatile long double one = 1;
  volatile long double three = 3;
  const long double singleThird = one / three;
  volatile double oneDouble = 1;
  volatile double threeDouble = 3;
  const double singleThirdDouble = oneDouble / threeDouble;
  Set8087CW(saved_);
  const long double fullThird = one / three;
  EXPECT_NE(singleThird, fullThird);
  EXPECT_EQ(singleThird, static_cast<long double>(static_cast<float>(fullThird)))
      << "the quotient was rounded to 24 bits";
  const double fullThirdDouble = oneDouble / threeDouble;
  if (kX87Doubles) {
    EXPECT_NE(singleThirdDouble, fullThirdDouble);
    EXPECT_EQ(singleThirdDouble, static_cast<double>(static_cast<float>(fullThirdDouble)))
        << "the double quotient was rounded to 24 bits";
  } else {
    EXPECT_EQ(singleThirdDouble, fullThirdDouble) << "double arithmetic is SSE's here";
  }
}

}  // namespace
}  // namespace kep::os
