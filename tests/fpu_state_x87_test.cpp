// The floating-point state routines on the real x87 unit.
#include "fpu/fpu_state.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <csignal>
#include <cstring>

#include "test_contract.h"
#include "x87.h"

namespace
{

// FNINIT's control word, which the box runs with, and the program's own.
constexpr std::uint16_t initial_control = contract::box_control;
constexpr std::uint16_t startup_control = contract::startup_control;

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

// The start-up loads the program's control word; bit 6, reserved, reads back
// as 1.
TEST_F(FpuState, StartUpLoadsTheProgramsControlWord)
{
    x87::init();
    load_startup_fpu_state();
    std::uint16_t raw;
    __asm__ volatile("fnstcw %0" : "=m"(raw));
    EXPECT_EQ(raw, contract::startup_control_read_back) << std::hex << "read back 0x" << raw;
    EXPECT_EQ(x87::control_word(), startup_control) << std::hex << "0x" << x87::control_word();
}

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
    x87::set_control_word(initial_control);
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

// Loads *value onto the register stack. Not inlined, so that the instruction
// the unit remembers lies inside this function.
__attribute__((noinline)) void load_from(const long double* value)
{
    __asm__ volatile("fldt %0" : : "m"(*value));
}

std::uint32_t field32(const fpu_state_image& image, int offset)
{
    std::uint32_t value;
    std::memcpy(&value, image.bytes + offset, sizeof value);
    return value;
}

std::uint16_t field16(const fpu_state_image& image, int offset)
{
    std::uint16_t value;
    std::memcpy(&value, image.bytes + offset, sizeof value);
    return value;
}

std::uint16_t code_selector()
{
    std::uint16_t selector;
    __asm__("mov %%cs, %0" : "=r"(selector));
    return selector;
}

// The image holds the environment and the registers where FNSAVE puts them in
// 32-bit protected mode: control word at 0, status word at 4, tag word at 8,
// instruction pointer at 12, code selector and opcode at 16, operand pointer
// at 20, operand selector at 24, then ST(0) to ST(7), 10 bytes each, from 28.
TEST_F(FpuState, ImageHoldsTheStateInTheLayoutFnsaveWrites)
{
    x87::set_control_word(0x0A7F); // 53-bit precision, rounding down, all masked
    const long double one = 1.0L;
    const long double zero = 0.0L;
    const long double infinity = __builtin_infl();
    load_from(&one);
    load_from(&zero);
    load_from(&infinity);

    // The unit's own store of its environment, in the same protected-mode
    // layout; it masks every exception, so the environment goes back at once.
    std::uint32_t environment[7];
    __asm__ volatile("fnstenv %0\n\tfldenv %0" : "=m"(environment) : : "memory");

    fpu_state_image image;
    save_fpu_state(&image);

    EXPECT_EQ(field16(image, 0) & ~x87::reserved_bit, 0x0A7F & ~x87::reserved_bit);
    // Three values pushed: the top of the stack is physical register 5.
    EXPECT_EQ(field16(image, 4), 5 << 11);
    // Physical registers 7, 6 and 5 hold a valid value, a zero and a special
    // value; the other five are empty.
    EXPECT_EQ(field16(image, 8), 0b00'01'10'11'11'11'11'11);

    // The last instruction was the load of the infinity: its address lies in
    // load_from. The pointers, selectors and opcode are the ones the unit's own
    // environment store gives at that moment; where the processor records
    // them (some keep the opcode and operand pointer only for instructions
    // that raise an exception, some deprecate the selectors), they are the
    // load's opcode (DB /5) and its operand's address.
    const auto code = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&load_from));
    const std::uint32_t ip = field32(image, 12);
    EXPECT_GE(ip, code);
    EXPECT_LT(ip, code + 32);
    for (int offset = 12; offset < 28; offset += 4) {
        EXPECT_EQ(field32(image, offset), environment[offset / 4]) << "byte " << offset;
    }
    const std::uint16_t opcode = field16(image, 18) & 0x07FF;
    if (opcode != 0) {
        EXPECT_EQ(opcode >> 8, 3);
        EXPECT_EQ((opcode >> 3) & 7, 5);
    }
    const std::uint32_t operand = field32(image, 20);
    if (operand != 0) {
        EXPECT_EQ(operand, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&infinity)));
    }
    const std::uint16_t selector = field16(image, 16);
    EXPECT_TRUE(selector == code_selector() || selector == 0) << selector;

    // ST(0) is the infinity, ST(1) the zero, ST(2) the one, as 80-bit values.
    EXPECT_EQ(std::memcmp(image.bytes + 28, &infinity, 10), 0);
    EXPECT_EQ(std::memcmp(image.bytes + 38, &zero, 10), 0);
    EXPECT_EQ(std::memcmp(image.bytes + 48, &one, 10), 0);
    const unsigned char infinity_bytes[10] = {0, 0, 0, 0, 0, 0, 0, 0x80, 0xFF, 0x7F};
    EXPECT_EQ(std::memcmp(image.bytes + 28, infinity_bytes, 10), 0);

    restore_fpu_state(&image);
    EXPECT_EQ(x87::pop(), infinity);
    EXPECT_EQ(x87::pop(), zero);
    EXPECT_EQ(x87::pop(), one);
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
