// The floating-point state routines on a processor without an x87 unit,
// where the <cfenv> environment stands for the unit's state.
#include "fpu/fpu_state.h"

#include <gtest/gtest.h>

#include <cfenv>
#include <cstring>

#if defined(__i386__) || defined(__x86_64__)
#error "the x87 routines are tested by fpu_state_test.cpp"
#endif

namespace
{

// Operands read through volatile so that the division happens at run time,
// under whatever rounding mode and with whatever flags it leaves.
double divide(double numerator, double denominator)
{
    volatile double n = numerator;
    volatile double d = denominator;
    volatile double quotient = n / d;
    return quotient;
}

// A third, rounded under the current mode.
double third()
{
    return divide(1.0, 3.0);
}

int flags()
{
    return std::fetestexcept(FE_ALL_EXCEPT);
}

class FpuStateCfenv : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        std::fesetenv(FE_DFL_ENV);
        nearest_third_ = third();
        std::fesetround(FE_UPWARD);
        upward_third_ = third();
        std::fesetround(FE_DOWNWARD);
        downward_third_ = third();
        std::fesetenv(FE_DFL_ENV);
    }
    void TearDown() override { std::fesetenv(FE_DFL_ENV); }

    // Which mode the processor rounds in, seen from a division rather than
    // from fegetround alone. The division sets the inexact flag.
    bool rounds_upward() const { return third() == upward_third_; }
    bool rounds_downward() const { return third() == downward_third_; }
    bool rounds_to_nearest() const { return third() == nearest_third_; }

    double nearest_third_ = 0;
    double upward_third_ = 0;
    double downward_third_ = 0;
};

TEST_F(FpuStateCfenv, DivisionsTellTheRoundingModesApart)
{
    EXPECT_NE(upward_third_, downward_third_);
    EXPECT_EQ(nearest_third_, downward_third_) << "a third in binary rounds down to nearest";
}

TEST_F(FpuStateCfenv, SaveGivesTheDefaultEnvironmentAndRestoreBringsTheCallersBack)
{
    ASSERT_EQ(std::fesetround(FE_UPWARD), 0);
    (void)divide(1.0, 0.0);
    (void)third();
    ASSERT_EQ(flags(), FE_DIVBYZERO | FE_INEXACT);

    fpu_state_image image;
    save_fpu_state(&image);
    EXPECT_EQ(flags(), 0);
    EXPECT_EQ(std::fegetround(), FE_TONEAREST);
    EXPECT_TRUE(rounds_to_nearest());

    restore_fpu_state(&image);
    EXPECT_EQ(flags(), FE_DIVBYZERO | FE_INEXACT);
    EXPECT_EQ(std::fegetround(), FE_UPWARD);
    EXPECT_TRUE(rounds_upward());
}

TEST_F(FpuStateCfenv, WhatTheBracketedCodeDoesIsUndone)
{
    ASSERT_EQ(std::fesetround(FE_DOWNWARD), 0);
    ASSERT_EQ(std::feraiseexcept(FE_UNDERFLOW | FE_INEXACT), 0);

    fpu_state_image image;
    save_fpu_state(&image);
    // The foreign code: another rounding mode and other flags left set.
    ASSERT_EQ(std::fesetround(FE_TOWARDZERO), 0);
    (void)divide(1e308, 1e-308);
    (void)divide(0.0, 0.0);
    ASSERT_EQ(flags(), FE_OVERFLOW | FE_INEXACT | FE_INVALID);

    restore_fpu_state(&image);
    EXPECT_EQ(std::fegetround(), FE_DOWNWARD);
    EXPECT_EQ(flags(), FE_UNDERFLOW | FE_INEXACT) << "the caller's flags, and only those";
    EXPECT_TRUE(rounds_downward());
}

TEST_F(FpuStateCfenv, ACleanCallerGetsACleanEnvironmentBack)
{
    ASSERT_EQ(flags(), 0);
    fpu_state_image image;
    save_fpu_state(&image);
    ASSERT_EQ(std::fesetround(FE_UPWARD), 0);
    ASSERT_EQ(std::feraiseexcept(FE_ALL_EXCEPT), 0);

    restore_fpu_state(&image);
    EXPECT_EQ(std::fegetround(), FE_TONEAREST);
    EXPECT_EQ(flags(), 0);
}

TEST_F(FpuStateCfenv, ImageIs128BytesAndTheBlockBeyondIsLeftAlone)
{
    static_assert(sizeof(fpu_state_image) == 128, "the image is 128 bytes");
    unsigned char block[160];
    std::memset(block, 0xAA, sizeof block);
    auto* image = reinterpret_cast<fpu_state_image*>(block);

    ASSERT_EQ(std::fesetround(FE_UPWARD), 0);
    ASSERT_EQ(std::feraiseexcept(FE_OVERFLOW), 0);
    save_fpu_state(image);
    for (std::size_t i = 128; i < sizeof block; ++i) {
        EXPECT_EQ(block[i], 0xAA) << "byte " << i << " lies beyond the image";
    }

    // Only the first 128 bytes carry the state: a copy of them with other
    // bytes after restores the same.
    unsigned char copy[160];
    std::memset(copy, 0x55, sizeof copy);
    std::memcpy(copy, block, 128);
    unsigned char before[160];
    std::memcpy(before, copy, sizeof copy);
    restore_fpu_state(reinterpret_cast<const fpu_state_image*>(copy));
    EXPECT_EQ(std::fegetround(), FE_UPWARD);
    EXPECT_EQ(flags(), FE_OVERFLOW);
    EXPECT_EQ(std::memcmp(before, copy, sizeof copy), 0) << "the restore only reads the block";
}

TEST_F(FpuStateCfenv, OneImageCanBeRestoredTwice)
{
    ASSERT_EQ(std::fesetround(FE_TOWARDZERO), 0);
    ASSERT_EQ(std::feraiseexcept(FE_INVALID), 0);
    fpu_state_image image;
    save_fpu_state(&image);
    restore_fpu_state(&image);
    EXPECT_EQ(std::fegetround(), FE_TOWARDZERO);
    EXPECT_EQ(flags(), FE_INVALID);

    // Another pair in between goes through the same transit area.
    std::fesetround(FE_UPWARD);
    std::feclearexcept(FE_ALL_EXCEPT);
    std::feraiseexcept(FE_DIVBYZERO);
    fpu_state_image other;
    save_fpu_state(&other);
    restore_fpu_state(&other);
    ASSERT_EQ(std::fegetround(), FE_UPWARD);

    restore_fpu_state(&image);
    EXPECT_EQ(std::fegetround(), FE_TOWARDZERO);
    EXPECT_EQ(flags(), FE_INVALID);
}

TEST_F(FpuStateCfenv, NestedPairsEndInTheOuterState)
{
    ASSERT_EQ(std::fesetround(FE_UPWARD), 0);
    ASSERT_EQ(std::feraiseexcept(FE_INEXACT), 0);
    fpu_state_image outer;
    save_fpu_state(&outer);

    ASSERT_EQ(std::fesetround(FE_DOWNWARD), 0);
    ASSERT_EQ(std::feraiseexcept(FE_DIVBYZERO), 0);
    fpu_state_image inner;
    save_fpu_state(&inner);
    EXPECT_EQ(std::fegetround(), FE_TONEAREST);
    EXPECT_EQ(flags(), 0);
    ASSERT_EQ(std::fesetround(FE_TOWARDZERO), 0);
    ASSERT_EQ(std::feraiseexcept(FE_OVERFLOW), 0);

    restore_fpu_state(&inner);
    EXPECT_EQ(std::fegetround(), FE_DOWNWARD);
    EXPECT_EQ(flags(), FE_DIVBYZERO);
    EXPECT_TRUE(rounds_downward());

    restore_fpu_state(&outer);
    EXPECT_EQ(std::fegetround(), FE_UPWARD);
    EXPECT_EQ(flags(), FE_INEXACT);
    EXPECT_TRUE(rounds_upward());
}

} // namespace
