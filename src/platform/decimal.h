// A number in decimal, written by hand: the toolchain's printf family would
// add a formatter of its own to the Windows program.
#pragma once

#include <cstddef>

// Room for the longest number put_decimal writes, and its terminating zero.
constexpr std::size_t decimal_size = 21;

// Writes value at at (decimal_size bytes of room), without sign or leading
// zero, and a terminating zero; returns where that zero stands.
inline char* put_decimal(char* at, unsigned long long value)
{
    char digits[decimal_size - 1];
    std::size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count > 0) {
        *at++ = digits[--count];
    }
    *at = '\0';
    return at;
}
