// What the tests build from the forms the program promises
// (test_contract.h): a temporary's name, and a text of the failure box with
// its number given. Written once here, so that no test spells the form of
// its own.
#pragma once

#include <regex>
#include <string>

#include "test_contract.h"

namespace contract_forms
{

// A random part for the names a test plants: as many lowercase hexadecimal
// digits as the copy's own.
inline std::string sample_random()
{
    std::string digits;
    while (digits.size() < contract::temporary_random_digits) {
        digits += "0123456789abcdef";
    }
    return digits.substr(0, contract::temporary_random_digits);
}

// A temporary's name, <head><pid>-<n>-<random><tail>, its parts as they are
// to stand in it (a test may give a malformed one on purpose).
inline std::string temporary_name(const std::string& pid, const std::string& n, const std::string& random)
{
    return contract::temporary_head + pid + "-" + n + "-" + random + contract::temporary_tail;
}

inline std::string temporary_name(long pid, unsigned long n)
{
    return temporary_name(std::to_string(pid), std::to_string(n), sample_random());
}

// A name of the form temporaries had before they took a random part: no
// temporary of the copy's any more, so nothing it may touch.
inline std::string old_temporary_name(long pid, unsigned long n)
{
    return contract::temporary_head + std::to_string(pid) + "-" + std::to_string(n) + contract::temporary_tail;
}

// How every temporary's name of the process pid begins.
inline std::string temporaries_of(long pid)
{
    return contract::temporary_head + std::to_string(pid) + "-";
}

// Whether name (no folder) begins as a temporary's does, whatever follows.
inline bool has_temporary_head(const std::string& name)
{
    return name.rfind(contract::temporary_head, 0) == 0;
}

// The exact form of a temporary's name, its parts caught in order: the
// process number, the copy's counter, the random part.
inline const std::regex& temporary_form()
{
    static const std::regex form = [] {
        const std::string special = R"(\^$.|?*+()[]{})";
        auto literal = [&special](const std::string& text) {
            std::string escaped;
            for (const char c : text) {
                if (special.find(c) != std::string::npos) {
                    escaped += '\\';
                }
                escaped += c;
            }
            return escaped;
        };
        return std::regex(literal(contract::temporary_head) + "([0-9]+)-([0-9]+)-([0-9a-f]{" +
                          std::to_string(contract::temporary_random_digits) + "})" + literal(contract::temporary_tail));
    }();
    return form;
}

inline bool is_temporary(const std::string& name)
{
    return std::regex_match(name, temporary_form());
}

// A text with an N (tests/contract.json) with its number given.
inline std::string with_number(const std::string& text, unsigned long number)
{
    std::string given = text;
    given.replace(given.find('N'), 1, std::to_string(number));
    return given;
}

} // namespace contract_forms
