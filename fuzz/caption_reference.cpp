#include "caption_reference.h"

#include <cstddef>

#include "test_contract.h"

namespace
{

// The white space strtol skips in the C locale.
bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// Just past a leading decimal number together with the white space and sign
// before it; the very start when no digit follows them.
const char* after_number(const char* text)
{
    const char* p = text;
    while (is_space(*p)) {
        ++p;
    }
    if (*p == '+' || *p == '-') {
        ++p;
    }
    if (!is_digit(*p)) {
        return text;
    }
    while (is_digit(*p)) {
        ++p;
    }
    return p;
}

bool in(unsigned char c, unsigned low, unsigned high)
{
    return c >= low && c <= high;
}

} // namespace

// By the table of well-formed byte sequences (each row: a lead byte range,
// then the range each following byte must be in).
std::size_t utf8_sequence_length(const char* text)
{
    struct row {
        unsigned lead_low, lead_high;
        unsigned second_low, second_high;
        std::size_t length;
    };
    static const row rows[] = {
        {0xC2, 0xDF, 0x80, 0xBF, 2}, {0xE0, 0xE0, 0xA0, 0xBF, 3}, {0xE1, 0xEC, 0x80, 0xBF, 3},
        {0xED, 0xED, 0x80, 0x9F, 3}, {0xEE, 0xEF, 0x80, 0xBF, 3}, {0xF0, 0xF0, 0x90, 0xBF, 4},
        {0xF1, 0xF3, 0x80, 0xBF, 4}, {0xF4, 0xF4, 0x80, 0x8F, 4},
    };
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    for (const row& r : rows) {
        if (!in(bytes[0], r.lead_low, r.lead_high)) {
            continue;
        }
        if (!in(bytes[1], r.second_low, r.second_high)) {
            return 1;
        }
        for (std::size_t i = 2; i < r.length; ++i) {
            if (!in(bytes[i], 0x80, 0xBF)) {
                return 1;
            }
        }
        return r.length;
    }
    return 1;
}

std::string reference_caption(const char* command_line)
{
    const char* const start = after_number(command_line);

    const char* name = start;
    for (const char* p = start; *p != '\0'; ++p) {
        if (*p == '\\') {
            name = p + 1;
        }
    }

    // Whole UTF-8 characters (the host's code page) while they fit the
    // title's bytes.
    std::string caption;
    for (const char* p = name; *p != '\0';) {
        const std::size_t length = utf8_sequence_length(p);
        if (caption.size() + length > contract::title_bytes) {
            break;
        }
        caption.append(p, length);
        p += length;
    }

    if (!caption.empty() && caption.back() == ' ') {
        caption.pop_back();
    }
    if (!caption.empty() && caption.back() == '"') {
        caption.pop_back();
    }
    if (caption.empty()) {
        caption = contract::empty_title;
    }
    return caption;
}
