#include "platform/error_words.h"

#include <cstring>

#include "platform/decimal.h"

namespace
{

bool is_break(char c)
{
    return c == '\r' || c == '\n' || c == '\t';
}

bool is_trailing(char c)
{
    return c == '.' || c == ' ' || is_break(c);
}

// The words for the layer's own reasons that a box may show (platform.h), the
// same on both sides; nullptr for a system's code. error_source_elsewhere is
// never shown: its unit counts as installed.
const char* own_words(DWORD error)
{
    switch (error) {
    case error_case_twin:
        return "Another unit of the same name apart from case was installed";
    case error_copy_not_in_place:
        return "Another program replaced or moved its copy in LIB";
    default:
        return nullptr;
    }
}

} // namespace

void put_error_words(const char* words, DWORD error, char* text, std::size_t room)
{
    if (room == 0) {
        return;
    }
    if (const char* own = own_words(error)) {
        words = own;
    }
    std::size_t end = words != nullptr ? std::strlen(words) : 0;
    while (end > 0 && is_trailing(words[end - 1])) {
        --end;
    }
    std::size_t used = 0;
    std::size_t at = 0;
    while (at < end) {
        if (is_break(words[at])) {
            // A run of breaks reads as one space.
            while (at < end && is_break(words[at])) {
                ++at;
            }
            if (used + 1 > room - 1) {
                break;
            }
            text[used++] = ' ';
            continue;
        }
        const std::size_t length = ansi_character_length(words + at);
        if (at + length > end || used + length > room - 1) {
            break;
        }
        std::memcpy(text + used, words + at, length);
        used += length;
        at += length;
    }
    if (used == 0) {
        char number[sizeof "error " + decimal_size] = "error ";
        const std::size_t length = static_cast<std::size_t>(put_decimal(number + 6, error) - number);
        used = length < room - 1 ? length : room - 1;
        std::memcpy(text, number, used);
    }
    text[used] = '\0';
}
