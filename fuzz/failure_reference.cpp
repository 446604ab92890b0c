#include "failure_reference.h"

#include <cstdio>

#include "caption_reference.h"
#include "test_contract.h"

// The texts and numbers are the promised ones, as the tests hold them
// (test_contract.h); the rule that puts them together is written out here
// again, apart from the program's.
namespace
{

// The problems of the whole run in the order the box tells them, and
// whether the system's reason follows (the program's own limit and rule
// carry none).
struct problem_line {
    run_problem problem;
    const char* text;
    bool with_reason;
};

const problem_line problem_lines[] = {
    {working_folder_unreadable, contract::problem_working_folder_unreadable, true},
    {working_folder_too_long, contract::problem_working_folder_too_long, false},
    {in_windows_folder_refused, contract::problem_windows_folder, false},
    {lib_not_made, contract::problem_target_folder, true},
    {start_not_reentered, contract::problem_working_folder_not_reentered, true},
    {search_not_started, contract::problem_search_not_started, true},
    {search_broke_off, contract::problem_search_broke_off, true},
};
static_assert(sizeof problem_lines / sizeof problem_lines[0] == run_problem_count, "a line for every problem");

// A text of the contract with its N given (the working folder's limit is
// the only problem text that has one).
std::string with_number(const char* text, unsigned long number)
{
    std::string out = text;
    const std::size_t at = out.find('N');
    if (at != std::string::npos) {
        out.replace(at, 1, std::to_string(number));
    }
    return out;
}

// The name as kept: at most the bytes the find record holds before its
// zero, of whole characters.
std::string kept_name(const std::string& name)
{
    std::string kept;
    for (std::size_t at = 0; at < name.size();) {
        const std::size_t length = utf8_sequence_length(name.c_str() + at);
        if (at + length > name.size() || kept.size() + length > contract::find_record_name_bytes) {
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

// The system's words are the program's own (the unit tests pin them); what
// is checked here is how the text is put together. Room to spare: no words
// the host has come near it.
std::string reason(DWORD error)
{
    char words[1024];
    describe_error(error, words, sizeof words);
    return words;
}

} // namespace

std::string reference_failure_text(const reference_run& run)
{
    std::string text = std::string(contract::failure_text) + "\n";
    for (const problem_line& line : problem_lines) {
        if (run.happened[line.problem]) {
            text += "\n" + with_number(line.text, contract::longest_working_folder);
            if (line.with_reason) {
                text += ": " + reason(run.problem_error[line.problem]);
            }
        }
    }
    const std::size_t named = contract::units_named;
    for (std::size_t i = 0; i < run.left_out.size() && i < named; ++i) {
        text += "\n" + escaped(kept_name(run.left_out[i].name)) + ": " + reason(run.left_out[i].error);
    }
    if (run.left_out.size() > named) {
        text += "\n" + with_number(contract::units_not_named, run.left_out.size() - named);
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
