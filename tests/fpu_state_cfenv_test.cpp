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

int flags()
{
    return std::fetestexcept(FE_ALL_EXCEPT);
}

// Three quotients that no two rounding modes round alike: a third rounds
// down to nearest, a tenth up, and toward zero differs from downward only
// below zero.
struct quotients {
    double third;
    double tenth;
    double minus_third;

    bool operator==(const quotients& other) const
    {
        return third == other.third && tenth == other.tenth && minus_third == other.minus_third;
    }
};

quotients divisions()
{
    return {divide(1.0, 3.0), divide(1.0, 10.0), divide(-1.0, 3.0)};
}

const int rounding_modes[] = {FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO};
constexpr int mode_count = sizeof rounding_modes / sizeof rounding_modes[0];

class FpuStateCfenv : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        for (int i = 0; i < mode_count; ++i) {
            std::fesetround(rounding_modes[i]);
            rounded_[i] = divisions();
        }
        std::fesetenv(FE_DFL_ENV);
    }
    void TearDown() override { std::fesetenv(FE_DFL_ENV); }

    // The mode the processor rounds in, seen from divisions rather than from
    // fegetround alone; -1 when none fits. The divisions set the inexact
    // flag.
    int rounding_seen() const
    {
        const quotients now = divisions();
        for (int i = 0; i < mode_count; ++i) {
            if (now == rounded_[i]) {
                return rounding_modes[i];
            }
        }
        return -1;
    }

    quotients rounded_[mode_count] = {};
};

TEST_F(FpuStateCfenv, DivisionsTellTheRoundingModesApart)
{
    for (int i = 0; i < mode_count; ++i) {
        for (int j = i + 1; j < mode_count; ++j) {
            EXPECT_FALSE(rounded_[i] == rounded_[j]) << "modes " << rounding_modes[i] << " and " << rounding_modes[j];
        }
    }
}

TEST_F(FpuStateCfenv, SaveGivesTheDefaultEnvironmentAndRestoreBringsTheCallersBack)
{
    ASSERT_EQ(std::fesetround(FE_UPWARD), 0);
    (void)divide(1.0, 0.0);
    (void)divide(1.0, 3.0);
    ASSERT_EQ(flags(), FE_DIVBYZERO | FE_INEXACT);

    fpu_state_image image;
    save_fpu_state(&image);
    EXPECT_EQ(flags(), 0);
    EXPECT_EQ(std::fegetround(), FE_TONEAREST);
    EXPECT_EQ(rounding_seen(), FE_TONEAREST);

    restore_fpu_state(&image);
    EXPECT_EQ(flags(), FE_DIVBYZERO | FE_INEXACT);
    EXPECT_EQ(std::fegetround(), FE_UPWARD);
    EXPECT_EQ(rounding_seen(), FE_UPWARD);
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
    EXPECT_EQ(rounding_seen(), FE_DOWNWARD);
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
    EXPECT_EQ(rounding_seen(), FE_TONEAREST);
}

TEST_F(FpuStateCfenv, ImageIs128BytesAndTheBlockBeyondIsLeftAlone)
{
    static_assert(sizeof(fpu_state_image) == 128, "the image is 128 bytes");
    unsigned char block[160];
    std::memset(block, 0xAA, sizeof block);
    auto* image = reinterpret_cast<fpu_state_image*>(block);

    ASSERT_EQ(std::fesetround(FE_UPWARD), 0);
    // Not overflow: raising it may raise inexact as well.
    ASSERT_EQ(std::feraiseexcept(FE_DIVBYZERO), 0);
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
    EXPECT_EQ(flags(), FE_DIVBYZERO);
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
    EXPECT_EQ(rounding_seen(), FE_TOWARDZERO);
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
    EXPECT_EQ(rounding_seen(), FE_DOWNWARD);

    restore_fpu_state(&outer);
    EXPECT_EQ(std::fegetround(), FE_UPWARD);
    EXPECT_EQ(flags(), FE_INEXACT);
    EXPECT_EQ(rounding_seen(), FE_UPWARD);
}

} // namespace
