// Direct access to the x87 unit for the tests of the floating-point state
// routines.
#pragma once

#include <cstdint>

namespace x87
{

// Bit 6 of the control word is reserved and always reads back as 1.
constexpr std::uint16_t reserved_bit = 0x0040;

inline void init()
{
    __asm__ volatile("fninit");
}

inline void set_control_word(std::uint16_t word)
{
    __asm__ volatile("fldcw %0" : : "m"(word));
}

inline std::uint16_t control_word()
{
    std::uint16_t word;
    __asm__ volatile("fnstcw %0" : "=m"(word));
    return static_cast<std::uint16_t>(word & ~reserved_bit);
}

inline std::uint16_t status_word()
{
    std::uint16_t word;
    __asm__ volatile("fnstsw %0" : "=m"(word));
    return word;
}

// FNSTENV masks every exception after it stores, so the environment is loaded
// back at once to leave the unit as it was.
inline std::uint16_t tag_word()
{
    std::uint32_t env[7];
    __asm__ volatile("fnstenv %0\n\tfldenv %0" : "=m"(env) : : "memory");
    return static_cast<std::uint16_t>(env[2] & 0xffff);
}

inline void push(long double value)
{
    __asm__ volatile("fldt %0" : : "m"(value));
}

inline long double pop()
{
    long double value;
    __asm__ volatile("fstpt %0" : "=m"(value));
    return value;
}

// Divides 1 by 0 on the unit, which sets the zero-divide flag and leaves the
// result on the stack. With the exception unmasked it is left pending: no
// waiting instruction follows, as that would raise it here.
inline void divide_by_zero()
{
    __asm__ volatile("fld1\n\tfldz\n\tfdivrp" : : : "memory");
}

} // namespace x87
