// The message box title rule, and the box shown with the floating-point
// unit's state saved around it.
#include "messages/show_message.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "platform/platform.h"
#include "test_contract.h"
#if defined(__i386__) || defined(__x86_64__)
#include "x87.h"
#endif

namespace
{

std::string caption_for(const std::string& command_line)
{
    char caption[caption_size];
    derive_caption(command_line.c_str(), caption);
    return caption;
}

struct title_case {
    std::string command_line;
    std::string title;
};

std::string repeat(const std::string& text, std::size_t times)
{
    std::string result;
    for (std::size_t i = 0; i < times; ++i) {
        result += text;
    }
    return result;
}

// The title's bound in bytes, and names of letters that fill it or fall one
// short.
constexpr std::size_t bound = contract::title_bytes;
const std::string letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
const std::string letters_short = letters.substr(0, bound - 1);
const std::string letters_full = letters.substr(0, bound);

const title_case title_cases[] = {
    {R"("C:\dir\prog.exe")", "prog.exe"},
    {R"("C:\dir\prog.exe" )", "prog.exe"},
    {R"(C:\dir\prog.exe)", "prog.exe"},
    {"prog.exe", "prog.exe"},
    {R"("prog.exe")", R"("prog.exe)"},
    {R"("C:\dir\prog.exe" C:\data\file.txt)", "file.txt"},
    {R"("C:\dir\prog.exe" "C:\my files\notes.txt")", "notes.txt"},
    {R"("C:\dir\prog.exe" /quiet)", R"(prog.exe" /quiet)"},
    {R"(C:\dir\abcdefghijklmnopqrstuvwxyz0123456789.exe)",
     std::string("abcdefghijklmnopqrstuvwxyz0123456789").substr(0, bound)},
    {R"(C:\dir\)" + letters_short + "\"", letters_short},
    {R"(C:\dir\)" + letters_full + "\"", letters_full},
    {R"(C:\dir\)" + letters_short + "\" ", letters_short},
    {R"(C:\dir\prog.exe  )", "prog.exe "},
    {R"(C:\dir\prog.exe ")", "prog.exe "},
    {R"(C:\dir\)", contract::empty_title},
    {R"("C:\dir\prog.exe" C:\temp\)", contract::empty_title},
    {R"(C:\dir\")", contract::empty_title},
    {R"(C:\dir\ )", contract::empty_title},
    {R"(C:\dir\ ")", " "},
    {"C:/dir/prog.exe", "C:/dir/prog.exe"},
    {"2setup.exe", "setup.exe"},
    {"123", contract::empty_title},
    {"-7 abc", " abc"},
    {"+x", "+x"},
    // Beyond the examples: white space before the number is skipped with it,
    // but not without one; a number past the range of long is skipped whole.
    {" \t42x", "x"},
    {" prog.exe", " prog.exe"},
    {"99999999999999999999999999prog", "prog"},
    {"", contract::empty_title},
    {"\"", contract::empty_title},
    // The cut keeps whole characters of the ANSI code page, UTF-8 on the
    // host: a character that would cross 32 bytes is left out whole. Bytes
    // that begin no whole character count one by one, and a backslash byte
    // is never decoded away.
    {"C:\\dir\\\xC3\xA9t\xC3\xA9.exe", "\xC3\xA9t\xC3\xA9.exe"},
    {"C:\\" + std::string(bound - 1, 'a') + "\xC3\xA9", std::string(bound - 1, 'a')},
    {"C:\\dir\\\x81\\x.exe", "x.exe"},
    // CJK characters of 3 bytes: one more than fit.
    {"\"C:\\dir\\" + repeat("\xE6\x97\xA5", bound / 3 + 1) + "\"", repeat("\xE6\x97\xA5", bound / 3)},
    // Characters of 4 bytes (outside the Basic Multilingual Plane): they
    // fill the bound (32 bytes), after a letter one fewer fits.
    {"C:\\" + repeat("\xF0\x9F\x98\x80", bound / 4), repeat("\xF0\x9F\x98\x80", bound / 4)},
    {"C:\\a" + repeat("\xF0\x9F\x98\x80", bound / 4), "a" + repeat("\xF0\x9F\x98\x80", bound / 4 - 1)},
    // Cyrillic, 2 bytes each, from an odd start: what fits after the "a".
    {"C:\\a" + repeat("\xD0\x96", 20), "a" + repeat("\xD0\x96", (bound - 1) / 2)},
    // A combining mark is a character of its own: it may be parted from its
    // letter, never split.
    {"C:\\" + std::string(bound - 3, 'a') + "e\xCC\x81x", std::string(bound - 3, 'a') + "e\xCC\x81"},
    {"C:\\" + std::string(bound - 2, 'a') + "e\xCC\x81", std::string(bound - 2, 'a') + "e"},
    // No character: a surrogate, a too long form, beyond U+10FFFF, a
    // sequence the terminator cuts short; each byte counts alone.
    {"C:\\" + std::string(bound - 1, 'a') + "\xED\xA0\x80", std::string(bound - 1, 'a') + "\xED"},
    {"C:\\" + std::string(bound - 1, 'a') + "\xE0\x80\x80", std::string(bound - 1, 'a') + "\xE0"},
    {"C:\\" + std::string(bound - 1, 'a') + "\xF4\x90\x80\x80", std::string(bound - 1, 'a') + "\xF4"},
    {"C:\\" + std::string(bound - 1, 'a') + "\xE6\x97", std::string(bound - 1, 'a') + "\xE6"},
    {"C:\\" + std::string(bound - 2, 'a') + "\xE6\x97", std::string(bound - 2, 'a') + "\xE6\x97"},
};

class Title : public ::testing::TestWithParam<title_case>
{
};

TEST_P(Title, FollowsTheCommandLine)
{
    const title_case& c = GetParam();
    const std::string title = caption_for(c.command_line);
    EXPECT_EQ(title, c.title) << "command line <" << c.command_line << ">";
    EXPECT_LE(title.size(), bound);
}

void PrintTo(const title_case& c, std::ostream* out)
{
    *out << "<" << c.command_line << "> gives <" << c.title << ">";
}

INSTANTIATE_TEST_SUITE_P(CommandLines, Title, ::testing::ValuesIn(title_cases));

TEST(ShowMessage, ShowsTheTextUnchangedUnderTheDerivedTitle)
{
    fake::reset("C:\\work");
    fake::set_command_line(R"("C:\Program Files\Quarnel\setup.exe")");
    const char* const text = contract::success_text;
    show_message(text);

    ASSERT_EQ(fake::messages().size(), 1u);
    EXPECT_EQ(fake::messages()[0].caption, "setup.exe");
    EXPECT_EQ(fake::messages()[0].text, text);
    EXPECT_EQ(fake::calls().back(), "MessageBoxA(setup.exe, " + std::string(contract::success_text) + ", " +
                                        std::to_string(contract::success_box_style) + ")");
}

TEST(ShowMessage, AsksUnderTheSameTitleWithRetryAndCancel)
{
    fake::reset("C:\\work");
    fake::set_command_line(R"("C:\Program Files\Quarnel\setup.exe")");
    const struct {
        std::vector<int> answers;
        bool retry;
    } cases[] = {{{IDRETRY}, true}, {{IDCANCEL}, false}, {{0}, false}, {{IDOK}, false}};
    for (const auto& c : cases) {
        fake::reset("C:\\work");
        fake::answer_boxes(c.answers);
        EXPECT_EQ(ask_to_retry("Try again?"), c.retry) << c.answers[0];
        ASSERT_EQ(fake::messages().size(), 1u);
        EXPECT_EQ(fake::messages()[0].caption, "setup.exe");
        EXPECT_EQ(fake::messages()[0].text, "Try again?");
        EXPECT_EQ(fake::messages()[0].type, static_cast<unsigned>(MB_RETRYCANCEL | MB_ICONWARNING));
    }
}

TEST(ShowMessage, ReadsTheCommandLineAfreshOnEveryCall)
{
    fake::reset("C:\\work");
    fake::set_command_line(R"(C:\a\first.exe)");
    show_message("one");
    fake::set_command_line(R"(C:\a\second.exe)");
    show_message("two");

    ASSERT_EQ(fake::messages().size(), 2u);
    EXPECT_EQ(fake::messages()[0].caption, "first.exe");
    EXPECT_EQ(fake::messages()[1].caption, "second.exe");
}

#if defined(__i386__) || defined(__x86_64__)

// Both kinds of box: the message and the question.
const std::function<void()> box_kinds[] = {[] { show_message(contract::success_text); },
                                           [] { (void)ask_to_retry("failed"); }};

TEST(ShowMessage, BoxRunsWithTheUnitInitialisedAndTheCallerGetsItsStateBack)
{
    for (const auto& show_box : box_kinds) {
        fake::reset("C:\\work");
        fake::set_command_line("prog.exe");
        std::uint16_t control_in_box = 0;
        std::uint16_t tags_in_box = 0;
        fake::on_call("MessageBoxA", [&] {
            control_in_box = x87::control_word();
            tags_in_box = x87::tag_word();
            // What the platform's code might leave behind.
            x87::set_control_word(0x027F);
            x87::push(5.0L);
        });

        x87::init();
        x87::set_control_word(contract::startup_control);
        x87::push(2.5L);
        const std::uint16_t tags_before = x87::tag_word();

        show_box();
        const std::uint16_t control_after = x87::control_word();
        const std::uint16_t tags_after = x87::tag_word();
        const long double top_after = x87::pop();
        x87::init();

        EXPECT_EQ(control_in_box, contract::box_control & ~x87::reserved_bit);
        EXPECT_EQ(tags_in_box, 0xFFFF);
        EXPECT_EQ(control_after, contract::startup_control);
        EXPECT_EQ(tags_after, tags_before);
        EXPECT_EQ(top_after, 2.5L);
    }
}

TEST(ShowMessage, StateIsRestoredWhenTheBoxFails)
{
    for (const auto& show_box : box_kinds) {
        fake::reset("C:\\work");
        fake::set_command_line("prog.exe");
        fake::fail_call("MessageBoxA", 1);
        fake::on_call("MessageBoxA", [] { x87::set_control_word(0x0C7F); });

        x87::init();
        x87::set_control_word(contract::startup_control);
        show_box();
        const std::uint16_t control_after = x87::control_word();
        x87::init();
        EXPECT_EQ(control_after, contract::startup_control);
    }
}

#endif

} // namespace
