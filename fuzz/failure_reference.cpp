#include "failure_reference.h"

#include <cstdio>

#include "caption_reference.h"
#include "install/installer.h"

namespace
{

const char* const problem_lines[6] = {
    "The working folder could not be read",
    "The working folder's path is too long for this program (at most 498 characters)",
    "LIB could not be made or entered",
    "The working folder could not be entered again",
    "The search for units could not start",
    "The search for units broke off",
};

// The name as kept: at most 259 bytes of whole characters.
std::string kept_name(const std::string& name)
{
    std::string kept;
    for (std::size_t at = 0; at < name.size();) {
        const std::size_t length = utf8_sequence_length(name.c_str() + at);
        if (at + length > name.size() || kept.size() + length > MAX_PATH - 1) {
            break;
        }
        kept.append(name, at, length);
        at += length;
    }
    return kept;
}

std::string escaped(const std::string& name)
{
    std::string text;
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7F || c == '\\') {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02X", c);
            text += escape;
        } else {
            text += static_cast<char>(c);
        }
    }
    return text;
}

std::string reason(DWORD error)
{
    char words[256];
    describe_error(error, words, sizeof words);
    return words;
}

} // namespace

std::string reference_failure_text(const reference_run& run)
{
    std::string text = std::string(failure_message) + "\n";
    for (int i = 0; i < 6; ++i) {
        if (run.happened[i]) {
            text += "\n" + std::string(problem_lines[i]);
            if (i != 1) {
                text += ": " + reason(run.problem_error[i]);
            }
        }
    }
    for (std::size_t i = 0; i < run.left_out.size() && i < 10; ++i) {
        const std::string name = run.left_out[i].name.substr(0, run.left_out[i].name.find('\0')).substr(0, MAX_PATH);
        text += "\n" + escaped(kept_name(name)) + ": " + reason(run.left_out[i].error);
    }
    if (run.left_out.size() > 10) {
        text += "\nand " + std::to_string(run.left_out.size() - 10) + " more.";
    }
    return text;
}

std::string reference_cut(const std::string& text, std::size_t limit)
{
    std::size_t end = 0;
    while (end < text.size()) {
        const std::size_t length = utf8_sequence_length(text.c_str() + end);
        if (end + length > limit) {
            break;
        }
        end += length;
    }
    return text.substr(0, end);
}
