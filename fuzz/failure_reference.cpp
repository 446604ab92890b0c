#include "failure_reference.h"

#include <cstdio>

#include "caption_reference.h"
#include "install/installer.h"

namespace
{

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
    char words[reason_size];
    describe_error(error, words, sizeof words);
    return words;
}

} // namespace

std::string reference_failure_text(const reference_run& run)
{
    std::string text = std::string(failure_message) + "\n";
    // The words are the program's own (the unit tests pin them); what is
    // checked here is how the text is put together.
    for (int i = 0; i < run_problem_count; ++i) {
        const auto problem = static_cast<run_problem>(i);
        if (run.happened[problem]) {
            text += "\n" + std::string(problem_text(problem));
            // The program's own limit and rule carry no system error.
            if (problem != working_folder_too_long && problem != in_windows_folder_refused) {
                text += ": " + reason(run.problem_error[problem]);
            }
        }
    }
    const std::size_t named = named_units;
    for (std::size_t i = 0; i < run.left_out.size() && i < named; ++i) {
        text += "\n" + escaped(kept_name(run.left_out[i].name)) + ": " + reason(run.left_out[i].error);
    }
    if (run.left_out.size() > named) {
        text += "\nand " + std::to_string(run.left_out.size() - named) + " more.";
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
