// The characters of the ANSI code page on the host, which is UTF-8: names and
// the command line come as the system keeps them, and it keeps UTF-8.
#include "platform/platform.h"

namespace
{

bool is_continuation(char c)
{
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

} // namespace

std::size_t ansi_character_length(const char* text)
{
    const auto lead = static_cast<unsigned char>(*text);
    std::size_t length = 1;
    unsigned long code_point = lead;
    unsigned long lowest = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code_point = lead & 0x1Fu;
        lowest = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code_point = lead & 0x0Fu;
        lowest = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code_point = lead & 0x07u;
        lowest = 0x10000;
    } else {
        return 1;
    }
    // A continuation byte is never zero, so this stops at the terminator.
    for (std::size_t i = 1; i < length; ++i) {
        if (!is_continuation(text[i])) {
            return 1;
        }
        code_point = (code_point << 6) | (static_cast<unsigned char>(text[i]) & 0x3Fu);
    }
    // Too long a form, a surrogate or beyond U+10FFFF is no character.
    if (code_point < lowest || (code_point >= 0xD800 && code_point <= 0xDFFF) || code_point > 0x10FFFF) {
        return 1;
    }
    return length;
}
