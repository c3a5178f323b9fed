// The executable's own rounding-mode functions, linked into this test as into
// vorn, so the calls below reach them rather than libm's.
#include <gtest/gtest.h>

#include <cfenv>

namespace {

// 1/3 under the current mode, in the SSE unit and in the x87 unit (long double),
// from operands the compiler cannot fold.
struct Thirds {
  double sse;
  long double x87;
};

Thirds thirds() {
  volatile double one = 1.0, three = 3.0;
  volatile long double one_l = 1.0L, three_l = 3.0L;
  return {one / three, one_l / three_l};
}

TEST(Rounding, EachModeIsReadBackAndRulesBothUnits) {
  ASSERT_EQ(fegetround(), FE_TONEAREST);
  const Thirds nearest = thirds();
  ASSERT_EQ(fesetround(FE_UPWARD), 0);
  EXPECT_EQ(fegetround(), FE_UPWARD);
  const Thirds up = thirds();
  ASSERT_EQ(fesetround(FE_DOWNWARD), 0);
  EXPECT_EQ(fegetround(), FE_DOWNWARD);
  const Thirds down = thirds();
  ASSERT_EQ(fesetround(FE_TOWARDZERO), 0);
  EXPECT_EQ(fegetround(), FE_TOWARDZERO);
  const Thirds zero = thirds();
  ASSERT_EQ(fesetround(FE_TONEAREST), 0);
  EXPECT_EQ(fegetround(), FE_TONEAREST);

  // 1/3 is not exact in either format: up and down are neighbours, toward zero
  // is down for a positive quotient, and nearest is one of the two.
  EXPECT_LT(down.sse, up.sse);
  EXPECT_LT(down.x87, up.x87);
  EXPECT_EQ(zero.sse, down.sse);
  EXPECT_EQ(zero.x87, down.x87);
  EXPECT_TRUE(nearest.sse == up.sse || nearest.sse == down.sse);
  EXPECT_TRUE(nearest.x87 == up.x87 || nearest.x87 == down.x87);
  EXPECT_EQ(thirds().sse, nearest.sse);
  EXPECT_EQ(thirds().x87, nearest.x87);
}

TEST(Rounding, AnUnknownModeIsRefusedAndChangesNothing) {
  ASSERT_EQ(fesetround(FE_UPWARD), 0);
  for (int bad : {1, 0x400 | 1, 0x1000, -1}) {
    EXPECT_NE(fesetround(bad), 0) << bad;
    EXPECT_EQ(fegetround(), FE_UPWARD) << bad;
  }
  ASSERT_EQ(fesetround(FE_TONEAREST), 0);
}

}  // namespace
