// wildcard_match against the textbook table matcher, on arbitrary patterns
// and names.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "print_bytes.h"
#include "wildcard.h"
#include "wildcard_reference.h"

namespace
{

// The table costs pattern length times name length; longer inputs find
// nothing shorter ones would not.
constexpr std::size_t max_part = 512;

[[noreturn]] void fail(const char* what, const std::string& pattern, const std::string& name, bool expected)
{
    std::fprintf(stderr, "fuzz_wildcard: %s\n", what);
    print_bytes("  pattern", pattern);
    print_bytes("  name   ", name);
    std::fprintf(stderr, "  expected %s\n", expected ? "match" : "no match");
    std::abort();
}

// A heap copy of exactly the text and its terminator, so that the address
// sanitizer stops any read past the terminator.
std::unique_ptr<char[]> exact_copy(const std::string& text)
{
    std::unique_ptr<char[]> copy(new char[text.size() + 1]);
    std::memcpy(copy.get(), text.c_str(), text.size() + 1);
    return copy;
}

void check(const std::string& pattern, const std::string& name)
{
    const bool expected = reference_match(pattern, name);
    const auto pattern_copy = exact_copy(pattern);
    const auto name_copy = exact_copy(name);
    if (wildcard_match(pattern_copy.get(), name_copy.get()) != expected) {
        fail("wildcard_match differs from the reference", pattern, name, expected);
    }
}

struct known_case {
    const char* pattern;
    const char* name;
    bool match;
};

// The reference itself on cases worked out by hand.
const known_case known_cases[] = {
    {"", "", true},
    {"", "a", false},
    {"*", "", true},
    {"?", "", false},
    {"?", "x", true},
    {"??", "x", false},
    {"*.txt", "notes.TXT", true},
    {"*.txt", "notes.txt.bak", false},
    {"a*b*c", "aXbYc", true},
    {"a*b*c", "aXbYcZ", false},
    {"*a", "ab", false},
    {"*ab", "aab", true},
    {"**?", "q", true},
    {"SETUP.EXE", "setup.exe", true},
    {"[", "[", true},
    {"@", "`", false},
    {"\xC9", "\xE9", false},
    {"a?c", "a*c", true},
    {"a*c", "a?", false},
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    for (const known_case& c : known_cases) {
        if (reference_match(c.pattern, c.name) != c.match) {
            fail("the reference is wrong", c.pattern, c.name, c.match);
        }
    }
    return 0;
}

// The pattern runs to the first zero byte and the name from there to the next
// zero or the end; an input without a zero is cut in the middle.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const char* const text = reinterpret_cast<const char*>(data);
    const void* zero = std::memchr(data, 0, size);
    std::string pattern;
    std::string name;
    if (zero != nullptr) {
        const std::size_t split = static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - data);
        pattern.assign(text, split);
        const char* const rest = text + split + 1;
        const std::size_t rest_size = size - split - 1;
        const void* next = std::memchr(rest, 0, rest_size);
        name.assign(rest,
                    next != nullptr ? static_cast<std::size_t>(static_cast<const char*>(next) - rest) : rest_size);
    } else {
        pattern.assign(text, size / 2);
        name.assign(text + size / 2, size - size / 2);
    }
    if (pattern.size() > max_part) {
        pattern.resize(max_part);
    }
    if (name.size() > max_part) {
        name.resize(max_part);
    }

    check(pattern, name);
    // A name that differs from the pattern's own characters only in bit 5,
    // which tells letters of the other case from look-alikes such as '[' and
    // '{': random names rarely line up with the pattern like this.
    std::string flipped;
    for (char c : pattern) {
        if (c == '?') {
            flipped.push_back('x');
        } else if (c != '*') {
            // A space would turn into the terminator: it stays itself.
            const char other = static_cast<char>(c ^ 0x20);
            flipped.push_back(other != '\0' ? other : c);
        }
    }
    check(pattern, flipped);
    return 0;
}
