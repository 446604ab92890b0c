// Shows an input that made a target fail, printable bytes as they are and
// the rest as hexadecimal escapes.
#pragma once

#include <cstdio>
#include <string>

inline void print_bytes(const char* label, const std::string& bytes)
{
    std::fprintf(stderr, "%s <", label);
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            std::fputc(c, stderr);
        } else {
            std::fprintf(stderr, "\\x%02X", c);
        }
    }
    std::fprintf(stderr, "> (%zu bytes)\n", bytes.size());
}
