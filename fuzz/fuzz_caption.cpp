// derive_caption against the step-by-step reference, on arbitrary command
// lines, with the caption buffer watched for writes outside its 33 bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "caption_reference.h"
#include "messages/show_message.h"
#include "print_bytes.h"

namespace
{

constexpr std::size_t guard_size = 64;
constexpr unsigned char guard_byte = 0xA5;

[[noreturn]] void fail(const char* what, const char* command_line, const std::string& expected, const std::string& got)
{
    std::fprintf(stderr, "fuzz_caption: %s\n", what);
    print_bytes("  command line", command_line);
    print_bytes("  expected    ", expected);
    print_bytes("  got         ", got);
    std::abort();
}

// The caption as a string, or a failure when no zero ends it inside the
// buffer.
std::string terminated(const char* caption, const char* command_line, const std::string& expected)
{
    const void* zero = std::memchr(caption, '\0', caption_size);
    if (zero == nullptr) {
        fail("caption not zero-terminated within its 33 bytes", command_line, expected,
             std::string(caption, caption_size));
    }
    return std::string(caption, static_cast<const char*>(zero));
}

void check(const char* command_line)
{
    const std::string expected = reference_caption(command_line);

    // Inside a larger block: the bytes on either side must come out as they
    // went in.
    unsigned char block[guard_size + caption_size + guard_size];
    std::memset(block, guard_byte, sizeof block);
    char* const caption = reinterpret_cast<char*>(block + guard_size);
    derive_caption(command_line, caption);
    const std::string got = terminated(caption, command_line, expected);
    for (std::size_t i = 0; i < sizeof block; ++i) {
        if ((i < guard_size || i >= guard_size + caption_size) && block[i] != guard_byte) {
            fail(i < guard_size ? "wrote before the caption buffer" : "wrote past the caption buffer", command_line,
                 expected, got);
        }
    }
    if (got.size() > 32) {
        fail("caption longer than 32 bytes", command_line, expected, got);
    }
    if (got != expected) {
        fail("caption differs from the reference", command_line, expected, got);
    }

    // Exactly 33 bytes on the heap, so that the address sanitizer stops any
    // access past them; other leftovers in it than in the block, so that a
    // result that depends on them shows.
    std::unique_ptr<char[]> exact(new char[caption_size]);
    std::memset(exact.get(), 'x', caption_size);
    derive_caption(command_line, exact.get());
    const std::string again = terminated(exact.get(), command_line, expected);
    if (again != expected) {
        fail("caption differs from the reference (exact buffer)", command_line, expected, again);
    }
}

struct known_case {
    const char* command_line;
    const char* title;
};

// The reference itself on cases worked out by hand, so that a slip in it
// cannot pass for agreement.
const known_case known_cases[] = {
    {R"("C:\dir\prog.exe")", "prog.exe"},
    {R"("C:\dir\prog.exe" )", "prog.exe"},
    {R"("prog.exe")", R"("prog.exe)"},
    {R"("C:\dir\prog.exe" /quiet)", R"(prog.exe" /quiet)"},
    {R"(C:\dir\abcdefghijklmnopqrstuvwxyz0123456789.exe)", "abcdefghijklmnopqrstuvwxyz012345"},
    {R"(C:\dir\abcdefghijklmnopqrstuvwxyzABCDE" )", "abcdefghijklmnopqrstuvwxyzABCDE"},
    {R"(C:\dir\prog.exe  )", "prog.exe "},
    {R"(C:\dir\ ")", " "},
    {R"(C:\dir\)", "Error"},
    {"", "Error"},
    {"2setup.exe", "setup.exe"},
    {"123", "Error"},
    {"-7 abc", " abc"},
    {"+x", "+x"},
    {"- 7x", "- 7x"},
    {" \t\n\v\f\r+42x", "x"},
    {" prog.exe", " prog.exe"},
    {"99999999999999999999999999prog", "prog"},
    {"12\\34\\", "Error"},
    // Whole UTF-8 characters only.
    {"C:\\aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\xC3\xA9", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
    {"C:"
     "\\\xE6\x97\xA5\xE6\x97\xA5\xE6\x97\xA5\xE6\x97\xA5\xE6\x97\xA5\xE6\x97\xA5\xE6\x97\xA5\xE6\x97\xA5\xE6\x97\xA5"
     "\xE6\x97"
     "\xA5\xE6\x97\xA5",
     "\xE6\x97\xA5\xE6\x97\xA5\xE6\x97\xA5\xE6\x97\xA5\xE6\x97\xA5\xE6\x97\xA5\xE6\x97\xA5\xE6\x97\xA5\xE6\x97\xA5\xE6"
     "\x97\xA5"},
    {"C:"
     "\\a\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98"
     "\x80\xF0\x9F"
     "\x98\x80",
     "a\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98"
     "\x80"},
    {"C:\\aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\xED\xA0\x80", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\xED"},
    {"C:\\aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\xE6\x97", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\xE6"},
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    for (const known_case& c : known_cases) {
        const std::string title = reference_caption(c.command_line);
        if (title != c.title) {
            std::fprintf(stderr, "fuzz_caption: the reference is wrong\n");
            print_bytes("  command line", c.command_line);
            print_bytes("  expected    ", c.title);
            print_bytes("  reference   ", title);
            std::abort();
        }
    }
    return 0;
}

// A zero byte ends a command line, so the input is taken as one or more
// command lines separated by zeros. Each goes into a heap block of exactly its
// length and terminator: reading past the terminator is an address sanitizer
// report.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::size_t begin = 0;
    for (;;) {
        std::size_t end = begin;
        while (end < size && data[end] != 0) {
            ++end;
        }
        const std::size_t length = end - begin;
        std::unique_ptr<char[]> line(new char[length + 1]);
        if (length > 0) {
            std::memcpy(line.get(), data + begin, length);
        }
        line[length] = '\0';
        check(line.get());
        if (end >= size) {
            break;
        }
        begin = end + 1;
    }
    return 0;
}
