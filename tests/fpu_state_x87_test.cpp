// The floating-point state routines on the real x87 unit.
#include "fpu/fpu_state.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <csignal>
#include <cstring>

#include "x87.h"

namespace
{

constexpr std::uint16_t initial_control = 0x037F;
constexpr std::uint16_t startup_control = startup_control_word;

class FpuState : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        x87::init();
        x87::set_control_word(startup_control);
    }
    void TearDown() override { x87::init(); }
};

TEST_F(FpuState, DivideByZeroHelperSetsTheFlag)
{
    x87::set_control_word(initial_control);
    x87::divide_by_zero();
    EXPECT_NE(x87::status_word() & 0x0004, 0) << "the helper must divide 1 by 0";
}

TEST_F(FpuState, SaveInitialisesTheUnitAndRestoreBringsEverythingBack)
{
    x87::push(1.5L);
    x87::push(-2.25L);
    x87::push(3.14159265358979323846L);
    const std::uint16_t status_before = x87::status_word();
    const std::uint16_t tags_before = x87::tag_word();
    ASSERT_NE(tags_before, 0xFFFF);

    fpu_state_image image;
    save_fpu_state(&image);
    EXPECT_EQ(x87::control_word(), initial_control & ~x87::reserved_bit);
    EXPECT_EQ(x87::status_word(), 0);
    EXPECT_EQ(x87::tag_word(), 0xFFFF);

    restore_fpu_state(&image);
    EXPECT_EQ(x87::control_word(), startup_control);
    EXPECT_EQ(x87::status_word(), status_before);
    EXPECT_EQ(x87::tag_word(), tags_before);
    EXPECT_EQ(x87::pop(), 3.14159265358979323846L);
    EXPECT_EQ(x87::pop(), -2.25L);
    EXPECT_EQ(x87::pop(), 1.5L);
    EXPECT_EQ(x87::tag_word(), 0xFFFF);
}

TEST_F(FpuState, WhatTheBracketedCodeDoesIsUndone)
{
    x87::push(42.0L);
    const std::uint16_t status_before = x87::status_word();
    const std::uint16_t tags_before = x87::tag_word();

    fpu_state_image image;
    save_fpu_state(&image);
    // The foreign code: another control word, values on the stack and an
    // exception flag left set.
    x87::set_control_word(0x0C7F);
    x87::push(7.0L);
    x87::push(8.0L);
    x87::divide_by_zero();
    ASSERT_NE(x87::status_word() & 0x0004, 0);

    restore_fpu_state(&image);
    EXPECT_EQ(x87::control_word(), startup_control);
    EXPECT_EQ(x87::status_word(), status_before) << "no flag and the caller's stack top";
    EXPECT_EQ(x87::tag_word(), tags_before);
    EXPECT_EQ(x87::pop(), 42.0L);
}

TEST_F(FpuState, ExceptionFlagsOfTheCallerComeBack)
{
    x87::set_control_word(0x037F);
    x87::divide_by_zero();
    const std::uint16_t status_before = x87::status_word();
    ASSERT_NE(status_before & 0x0004, 0);

    fpu_state_image image;
    save_fpu_state(&image);
    EXPECT_EQ(x87::status_word(), 0);
    restore_fpu_state(&image);
    EXPECT_EQ(x87::status_word(), status_before);
}

TEST_F(FpuState, ImageIsExactly128BytesWithAZeroTail)
{
    unsigned char block[160];
    std::memset(block, 0xAA, sizeof block);
    auto* image = reinterpret_cast<fpu_state_image*>(block);

    save_fpu_state(image);
    for (int i = 108; i < 128; ++i) {
        EXPECT_EQ(block[i], 0) << "byte " << i;
    }
    for (std::size_t i = 128; i < sizeof block; ++i) {
        EXPECT_EQ(block[i], 0xAA) << "byte " << i << " lies beyond the image";
    }
    std::uint16_t control_in_image;
    std::memcpy(&control_in_image, block, sizeof control_in_image);
    EXPECT_EQ(control_in_image & ~x87::reserved_bit, startup_control);

    unsigned char before[160];
    std::memcpy(before, block, sizeof block);
    restore_fpu_state(image);
    EXPECT_EQ(std::memcmp(before, block, sizeof block), 0) << "the restore only reads the block";
}

TEST_F(FpuState, OneImageCanBeRestoredTwice)
{
    x87::push(-0.5L);
    fpu_state_image image;
    save_fpu_state(&image);
    restore_fpu_state(&image);
    EXPECT_EQ(x87::pop(), -0.5L);

    x87::set_control_word(0x0F7F);
    restore_fpu_state(&image);
    EXPECT_EQ(x87::control_word(), startup_control);
    EXPECT_EQ(x87::pop(), -0.5L);
}

TEST_F(FpuState, NestedPairsEndInTheOuterState)
{
    x87::push(11.0L);
    fpu_state_image outer;
    save_fpu_state(&outer);

    x87::set_control_word(0x0A7F);
    x87::push(22.0L);
    fpu_state_image inner;
    save_fpu_state(&inner);
    EXPECT_EQ(x87::control_word(), initial_control & ~x87::reserved_bit);
    x87::push(33.0L);
    restore_fpu_state(&inner);
    EXPECT_EQ(x87::control_word(), 0x0A3F);
    restore_fpu_state(&outer);

    EXPECT_EQ(x87::control_word(), startup_control);
    EXPECT_EQ(x87::pop(), 11.0L);
    EXPECT_EQ(x87::tag_word(), 0xFFFF);
}

// With zero-divide unmasked, a division by zero leaves an exception pending
// that the next waiting instruction raises. Under the address sanitizer its
// own handler reports the signal and exits instead.
bool died_of_floating_point_exception(int status)
{
    return (WIFSIGNALED(status) && WTERMSIG(status) == SIGFPE) || (WIFEXITED(status) && WEXITSTATUS(status) != 0);
}

#if defined(__SANITIZE_ADDRESS__)
constexpr const char* fpe_report = "FPE";
#else
constexpr const char* fpe_report = "";
#endif

TEST(FpuStateDeathTest, PendingExceptionIsRaisedBeforeTheSave)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            x87::init();
            x87::set_control_word(startup_control);
            x87::divide_by_zero();
            fpu_state_image image;
            save_fpu_state(&image);
            std::_Exit(0);
        },
        died_of_floating_point_exception, fpe_report);
}

TEST(FpuStateDeathTest, ExceptionLeftByBracketedCodeIsRaisedBeforeTheRestore)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            x87::init();
            fpu_state_image image;
            save_fpu_state(&image);
            x87::set_control_word(startup_control);
            x87::divide_by_zero();
            restore_fpu_state(&image);
            std::_Exit(0);
        },
        died_of_floating_point_exception, fpe_report);
}

} // namespace
