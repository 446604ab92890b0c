#include "caption_reference.h"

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

} // namespace

std::string reference_caption(const char* command_line)
{
    const char* const start = after_number(command_line);

    const char* name = start;
    for (const char* p = start; *p != '\0'; ++p) {
        if (*p == '\\') {
            name = p + 1;
        }
    }

    std::string caption;
    for (const char* p = name; *p != '\0' && caption.size() < 32; ++p) {
        caption.push_back(*p);
    }

    if (!caption.empty() && caption.back() == ' ') {
        caption.pop_back();
    }
    if (!caption.empty() && caption.back() == '"') {
        caption.pop_back();
    }
    if (caption.empty()) {
        caption = "Error";
    }
    return caption;
}
