// derive_caption against the step-by-step reference, on arbitrary command
// lines, with the caption buffer watched for writes outside its 33 bytes; and
// the failure box's text (build_failure_text) against its reference, with the
// same inputs as the names of units left out, in full and cut to any room.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <vector>

#include "caption_reference.h"
#include "failure_reference.h"
#include "host_errors.h"
#include "install/failure_report.h"
#include "messages/show_message.h"
#include "print_bytes.h"
#include "test_contract.h"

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
    if (got.size() > contract::title_bytes) {
        fail("caption longer than the title's bytes", command_line, expected, got);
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

// Errors the box may meet: Win32 codes the host words, codes it has no words
// for, and errno values, known and unknown.
const DWORD some_errors[] = {0,
                             ERROR_FILE_NOT_FOUND,
                             ERROR_ACCESS_DENIED,
                             ERROR_NO_MORE_FILES,
                             ERROR_INVALID_NAME,
                             ERROR_ALREADY_EXISTS,
                             ERROR_FILENAME_EXCED_RANGE,
                             9999,
                             0xFFFFFFFFu,
                             error_from_errno(0),
                             error_from_errno(5),
                             error_from_errno(28),
                             error_from_errno(4095),
                             errno_error_flag | 0x0FFFFFFFu};
constexpr std::size_t error_count = sizeof some_errors / sizeof some_errors[0];

[[noreturn]] void fail_text(const char* what, std::size_t room, const std::string& expected, const std::string& got)
{
    std::fprintf(stderr, "fuzz_caption: %s (room %zu)\n", what, room);
    print_bytes("  expected", expected);
    print_bytes("  got     ", got);
    std::abort();
}

// Builds the text into exactly room bytes on the heap (the address sanitizer
// stops any access past them), with a guard block before and after in a
// second build; returns what is there up to the zero.
std::string built(const failure_record& record, std::size_t room, const std::string& expected)
{
    std::unique_ptr<char[]> exact(new char[room]);
    std::memset(exact.get(), 'x', room);
    build_failure_text(record, exact.get(), room);
    const void* zero = std::memchr(exact.get(), '\0', room);
    if (zero == nullptr) {
        fail_text("text not zero-terminated within its room", room, expected, std::string(exact.get(), room));
    }
    const std::string text(exact.get(), static_cast<std::size_t>(static_cast<const char*>(zero) - exact.get()));

    std::vector<unsigned char> block(guard_size + room + guard_size, guard_byte);
    char* const inside = reinterpret_cast<char*>(block.data() + guard_size);
    build_failure_text(record, inside, room);
    for (std::size_t i = 0; i < block.size(); ++i) {
        if ((i < guard_size || i >= guard_size + room) && block[i] != guard_byte) {
            fail_text(i < guard_size ? "wrote before the text buffer" : "wrote past the text buffer", room, expected,
                      text);
        }
    }
    if (std::string(inside) != text) {
        fail_text("text depends on the buffer's leftovers", room, expected, inside);
    }
    return text;
}

// The names are the input's pieces between zero bytes; the first bytes pick
// the problems of the run, the errors and the room of the cut.
void check_failure_text(const std::uint8_t* data, std::size_t size)
{
    if (size < 3) {
        return;
    }
    const unsigned problems = data[0];
    const std::size_t cut = static_cast<std::size_t>(data[1]) << 8 | data[2];

    failure_record record;
    clear_record(&record);
    reference_run run = {};
    for (int i = 0; i < run_problem_count; ++i) {
        if ((problems >> i & 1u) != 0) {
            const DWORD error = some_errors[(cut + static_cast<std::size_t>(i)) % error_count];
            note_problem(&record, static_cast<run_problem>(i), error);
            run.happened[i] = true;
            run.problem_error[i] = error;
        }
    }
    std::size_t begin = 3;
    for (std::size_t unit = 0; begin <= size && unit < 40; ++unit) {
        std::size_t end = begin;
        while (end < size && data[end] != 0) {
            ++end;
        }
        // As a find record holds a name: at most MAX_PATH bytes, and none
        // past them to read, so that the address sanitizer stops a read past
        // length.
        const std::size_t length = std::min<std::size_t>(end - begin, MAX_PATH);
        std::unique_ptr<char[]> name(new char[length]);
        if (length > 0) {
            std::memcpy(name.get(), data + begin, length);
        }
        const DWORD error = some_errors[(unit + problems) % error_count];
        note_left_out(&record, name.get(), length, error);
        run.left_out.push_back({std::string(name.get(), length), error});
        begin = end + 1;
    }

    const std::string expected = reference_failure_text(run);
    if (expected.size() >= failure_text_size) {
        fail_text("the reference does not fit the program's buffer", failure_text_size, expected, "");
    }
    const std::string whole = built(record, failure_text_size, expected);
    if (whole != expected) {
        fail_text("text differs from the reference", failure_text_size, expected, whole);
    }
    const std::size_t room = 1 + cut % (expected.size() + 2);
    const std::string part = built(record, room, expected);
    const std::string expected_part = reference_cut(expected, room - 1);
    if (part != expected_part) {
        fail_text("cut text differs from the reference's cut between whole characters", room, expected_part, part);
    }
    // A line break comes only from the text itself, never from a name or a
    // reason.
    std::size_t breaks = 0;
    for (char c : whole) {
        breaks += c == '\n' ? 1 : 0;
    }
    std::size_t lines = 1 + static_cast<std::size_t>(record.named_count) + (record.more != 0 ? 1 : 0);
    for (bool happened : run.happened) {
        lines += happened ? 1 : 0;
    }
    if (breaks != lines) {
        fail_text("a name or a reason broke a line", failure_text_size, expected, whole);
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
    check_failure_text(data, size);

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
