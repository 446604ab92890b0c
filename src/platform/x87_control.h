// The x87 control word the program starts with: invalid-operation,
// zero-divide and overflow exceptions unmasked, the other three masked,
// 64-bit precision, rounding to nearest, infinity control set.
#pragma once

constexpr unsigned short startup_control_word = 0x1332;

// Loads the start-up control word into the x87 unit; nothing where the
// processor has none.
inline void set_startup_control_word()
{
#if defined(__i386__) || defined(__x86_64__)
    const unsigned short word = startup_control_word;
    __asm__ volatile("fninit\n\tfldcw %0" : : "m"(word));
#endif
}
