// The failure box through the flow against the fake: what it says (the units
// left out with the system's reasons, the problems of the whole run) and what
// its answers do (Retry runs everything again, Cancel or no box ends it).
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "contract_forms.h"
#include "fake_platform.h"
#include "host_errors.h"
#include "install/failure_report.h"
#include "platform/error_words.h"
#include "test_contract.h"
#if defined(__i386__) || defined(__x86_64__)
#include "x87.h"
#endif

namespace
{

const std::string work = "C:\\lib\\quarnel";
const std::string lib = work + "\\" + contract::target_folder;
const std::string head = std::string(contract::failure_text) + "\n";
constexpr unsigned question = contract::failure_box_style;

// A problem of the whole run with the system's reason.
std::string problem(const char* text, const std::string& reason)
{
    return std::string(text) + ": " + reason;
}

int run()
{
    char arguments[] = "";
    return WinMain(nullptr, nullptr, arguments, SW_SHOWDEFAULT);
}

class FailureBox : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        fake::reset(work);
        fake::set_command_line(R"("C:\tools\quarnel-install.exe")");
    }

    // The one box shown, which must be the question.
    static std::string the_question()
    {
        if (fake::messages().size() != 1) {
            return "<" + std::to_string(fake::messages().size()) + " boxes>";
        }
        EXPECT_EQ(fake::messages()[0].type, question);
        EXPECT_EQ(fake::messages()[0].caption, "quarnel-install.exe");
        return fake::messages()[0].text;
    }
};

TEST_F(FailureBox, NamesEachUnitLeftOutWithTheSystemsReason)
{
    fake::add_file("a.dcu", "A");
    fake::add_file("b.dcu", "B");
    fake::add_file("c.dcu", "C");
    fake::fail_call("copy_file_durably", 1);
    fake::fail_call("copy_file_durably", 3, error_from_errno(EIO));

    EXPECT_EQ(run(), 1);
    EXPECT_EQ(the_question(), head + "\n"
                                     "a.dcu: Access is denied\n"
                                     "c.dcu: Input/output error");
}

TEST_F(FailureBox, NamesTenUnitsThenCountsTheRest)
{
    std::string expected = head;
    for (unsigned i = 0; i < contract::units_named + 3; ++i) {
        const std::string name = "u" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".dcu";
        fake::add_file(name, "x");
        fake::fail_call("copy_file_durably", static_cast<int>(i) + 1);
        if (i < contract::units_named) {
            expected += "\n" + name + ": Access is denied";
        }
    }
    expected += "\n" + contract_forms::with_number(contract::units_not_named, 3);

    EXPECT_EQ(run(), 1);
    EXPECT_EQ(the_question(), expected);
}

// A unit kept because another of the same name apart from case was
// installed in the run: the box names both, the other as LIB holds it (as
// data too), and only that unit's line carries another name.
TEST_F(FailureBox, NamesTheCaseTwinThatWasInstalled)
{
    fake::add_file("A.DCU", "upper");
    fake::add_file("b.dcu", "B");
    fake::set_case_twin_name("a\x01.dcu");
    fake::fail_call("copy_file_durably", 1, error_case_twin);

    EXPECT_EQ(run(), 1);
    EXPECT_EQ(the_question(),
              head + "\nA.DCU: " + contract::reason_case_twin + contract::case_twin_other + "a\\x01.dcu");
    EXPECT_EQ(fake::tree().at(work + "\\A.DCU").contents, "upper") << "the twin stays";
    EXPECT_FALSE(fake::exists("b.dcu"));
}

// A source whose copy no longer stands in LIB when it is to go stays, and
// the box says another program moved or replaced the copy.
TEST_F(FailureBox, SaysWhenTheCopyWasMovedBeforeItsSourceWent)
{
    fake::add_file("a.dcu", "A");
    fake::fail_call("copy_still_in_place", 1, error_copy_not_in_place);

    EXPECT_EQ(run(), 1);
    EXPECT_EQ(the_question(), head + "\na.dcu: " + contract::reason_copy_not_in_place);
    EXPECT_EQ(fake::tree().at(work + "\\a.dcu").contents, "A") << "the source stays";
}

// Names are data: a format's signs stand as they are, a control byte is
// written as \xNN so that it cannot forge a line.
TEST_F(FailureBox, NamesAreShownAsThemselvesNeverAsAFormat)
{
    const std::vector<std::string> names = {"%s%n%1!s!.dcu", "%%%d%x%p.dcu", "line\nbreak.dcu", "tab\t\x7f.dcu"};
    for (std::size_t i = 0; i < names.size(); ++i) {
        fake::add_file(names[i], "x");
        fake::fail_call("copy_file_durably", static_cast<int>(i) + 1);
    }

    EXPECT_EQ(run(), 1);
    // The fake lists names in byte order.
    EXPECT_EQ(the_question(), head + "\n"
                                     "%%%d%x%p.dcu: Access is denied\n"
                                     "%s%n%1!s!.dcu: Access is denied\n"
                                     "line\\x0Abreak.dcu: Access is denied\n"
                                     "tab\\x09\\x7F.dcu: Access is denied");
}

// A name longer than the find record reaches the flow cut, without its zero
// (as wine writes it): the unit stays, and the box names it as far as the
// record held whole characters, marked as cut, with the reason that the name
// is too long. A name as long as the CJK one's kept start comes right before
// it, so that a record not cleared between the calls would still hold its
// zero right after that start, and the cut name would pass for a whole one
// (and then not be found). Names that fit the record, to its last byte,
// move.
TEST_F(FailureBox, NameTooLongForTheRecordIsNamedCutWithItsReason)
{
    // The bytes of a name the record holds before its zero.
    constexpr std::size_t kept = contract::find_record_name_bytes;
    std::string cjk; // characters of 3 bytes, far more than fit
    for (int i = 0; i < 200; ++i) {
        cjk += "\xE8\xAA\x9E";
    }
    std::string emoji; // characters of 4 bytes that fill the record, its zero's byte too
    for (std::size_t i = 0; i < (kept + 1) / 4; ++i) {
        emoji += "\xF0\x9F\x98\x80";
    }
    const std::size_t cjk_kept = kept / 3 * 3;
    const std::size_t emoji_kept = kept / 4 * 4;
    const std::string fills_record = std::string(kept - 4, 'f') + ".dcu"; // the record's bytes and the zero
    const std::string zero_after_cjk = std::string(cjk_kept - 4, 'x') + ".dcu";
    const std::string cjk_too_long = cjk + ".dcu";
    const std::string emoji_too_long = emoji + ".dcu";
    for (const std::string& name : {fills_record, zero_after_cjk, cjk_too_long, emoji_too_long}) {
        fake::add_file(name, "unit " + name.substr(0, 4));
    }

    EXPECT_EQ(run(), 1);
    // The fake lists names in byte order. The box keeps what of a name fits
    // the record's bytes before its zero: one emoji less than the record
    // held.
    const std::string cut = contract::cut_mark;
    EXPECT_EQ(the_question(), head + "\n" + cjk.substr(0, cjk_kept) + cut +
                                  ": The filename or extension is too long\n" + emoji.substr(0, emoji_kept) + cut +
                                  ": The filename or extension is too long");
    for (const std::string& kept_here : {cjk_too_long, emoji_too_long}) {
        EXPECT_EQ(fake::tree().at(work + "\\" + kept_here).contents, "unit " + kept_here.substr(0, 4));
    }
    for (const std::string& moved : {fills_record, zero_after_cjk}) {
        EXPECT_TRUE(fake::exists(lib + "\\" + moved)) << moved.substr(0, 9);
        EXPECT_FALSE(fake::exists(work + "\\" + moved)) << moved.substr(0, 9);
    }
}

// What goes wrong for the whole run, with what else the box then says.
struct run_case {
    const char* name;
    std::function<void()> arrange;
    int exit_code;
    std::string details; // the box's text after the message and a blank line
};

void PrintTo(const run_case& c, std::ostream* out)
{
    *out << c.name;
}

class WholeRun : public FailureBox, public ::testing::WithParamInterface<run_case>
{
};

TEST_P(WholeRun, IsToldWithItsReason)
{
    const run_case& c = GetParam();
    c.arrange();
    EXPECT_EQ(run(), c.exit_code);
    if (c.exit_code == 0) {
        ASSERT_EQ(fake::messages().size(), 1u);
        EXPECT_EQ(fake::messages()[0].text, contract::success_text);
        EXPECT_EQ(fake::messages()[0].type, contract::success_box_style);
    } else {
        EXPECT_EQ(the_question(), head + "\n" + c.details);
    }
}

const run_case run_cases[] = {
    {"WorkingFolderUnreadable",
     [] {
         fake::add_file("a.dcu", "A");
         fake::fail_call("GetCurrentDirectoryA", 1, error_from_errno(ENOENT));
     },
     1, problem(contract::problem_working_folder_unreadable, "No such file or directory")},
    {"WorkingFolderTooLong",
     [] {
         const std::string deep = "C:\\" + std::string(contract::longest_working_folder + 1 - 3, 'd');
         fake::reset(deep);
         fake::add_file(deep + "\\a.dcu", "A");
     },
     1, contract_forms::with_number(contract::problem_working_folder_too_long, contract::longest_working_folder)},
    // The program's own rule: no system error to tell.
    {"InTheWindowsFolder",
     [] {
         fake::add_file("a.dcu", "A");
         fake::answer_in_windows_folder(true);
     },
     1, contract::problem_windows_folder},
    {"LibCannotBeMade",
     [] {
         fake::add_file("a.dcu", "A");
         fake::fail_call("CreateDirectoryA", 1, error_from_errno(EROFS));
     },
     1,
     problem(contract::problem_target_folder, "Read-only file system") +
         "\na.dcu: The system cannot find the path specified"},
    {"LibCannotBeMadeAndNothingMatches", [] { fake::fail_call("CreateDirectoryA", 1, error_from_errno(ENOSPC)); }, 1,
     problem(contract::problem_target_folder, "No space left on device")},
    {"LibIsAFile",
     [] {
         fake::add_file(contract::target_folder, "not a folder");
         fake::add_file("a.dcu", "A");
     },
     1,
     problem(contract::problem_target_folder, "The system cannot find the path specified") +
         "\na.dcu: The system cannot find the path specified"},
    // There, though it could not be entered: the copies decide.
    {"LibThereButNotEntered",
     [] {
         fake::add_dir(contract::target_folder);
         fake::add_file("a.dcu", "A");
         fake::fail_call("SetCurrentDirectoryA", 1);
     },
     0, ""},
    {"StartFolderNotEnteredAgain",
     [] {
         fake::add_file("a.dcu", "A");
         fake::fail_call("SetCurrentDirectoryA", 2);
     },
     1, problem(contract::problem_working_folder_not_reentered, "Access is denied")},
    {"SearchCannotStart",
     [] {
         fake::add_file("a.dcu", "A");
         fake::fail_call("FindFirstFileA", 1);
     },
     1, problem(contract::problem_search_not_started, "Access is denied")},
    {"SearchBreaksOff",
     [] {
         fake::add_file("a.dcu", "A");
         fake::add_file("b.dcu", "B");
         fake::add_file("c.dcu", "C");
         fake::fail_call("copy_file_durably", 1, error_from_errno(EIO));
         fake::fail_call("FindNextFileA", 1);
     },
     1, problem(contract::problem_search_broke_off, "Access is denied") + "\na.dcu: Input/output error"},
};

INSTANTIATE_TEST_SUITE_P(Cases, WholeRun, ::testing::ValuesIn(run_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

int count(const std::string& function)
{
    const auto names = fake::call_names();
    return static_cast<int>(std::count(names.begin(), names.end(), function));
}

TEST_F(FailureBox, RetryRunsEverythingAgainAndMaySucceed)
{
    fake::add_file("a.dcu", "A");
    fake::add_file("b.dcu", "B");
    fake::fail_call("copy_file_durably", 1);
    // A unit that turns up while the box is open is moved by the retry.
    fake::on_call("MessageBoxA", [] {
        if (fake::messages().empty()) {
            fake::add_file("new.dcu", "N");
        }
    });
    fake::answer_boxes({IDRETRY});

    EXPECT_EQ(run(), 0);
    ASSERT_EQ(fake::messages().size(), 2u);
    EXPECT_EQ(fake::messages()[0].text, head + "\na.dcu: Access is denied");
    EXPECT_EQ(fake::messages()[0].type, question);
    EXPECT_EQ(fake::messages()[1].text, contract::success_text);
    EXPECT_EQ(fake::messages()[1].type, contract::success_box_style);
    for (const std::string name : {"a.dcu", "b.dcu", "new.dcu"}) {
        EXPECT_TRUE(fake::exists(lib + "\\" + name)) << name;
        EXPECT_FALSE(fake::exists(name)) << name;
    }
    EXPECT_EQ(count("GetCurrentDirectoryA"), 2) << "the working folder is read afresh";
    EXPECT_EQ(count("FindFirstFileA"), 2);
    EXPECT_EQ(count("FindClose"), 2);
    EXPECT_EQ(count("start_retry_budget"), 2) << "each pass starts afresh";
}

TEST_F(FailureBox, EachRetryThatFailsAsksAgainWithItsOwnText)
{
    fake::add_file("a.dcu", "A");
    fake::add_file("b.dcu", "B");
    fake::fail_call("copy_file_durably", 1);                        // a.dcu, first run
    fake::fail_call("copy_file_durably", 3, error_from_errno(EIO)); // a.dcu again: b.dcu went in
    fake::answer_boxes({IDRETRY, IDCANCEL});

    EXPECT_EQ(run(), 1);
    ASSERT_EQ(fake::messages().size(), 2u);
    EXPECT_EQ(fake::messages()[0].text, head + "\na.dcu: Access is denied");
    EXPECT_EQ(fake::messages()[1].text, head + "\na.dcu: Input/output error")
        << "nothing left over from the run before";
    EXPECT_EQ(count("FindFirstFileA"), 2);
    EXPECT_TRUE(fake::exists("a.dcu"));
    EXPECT_TRUE(fake::exists(lib + "\\b.dcu"));
}

// Cancel ends the run at once; so does a box that could not be shown, which
// is how an unattended run (no desktop) ends instead of looping.
TEST_F(FailureBox, CancelOrNoBoxEndsTheRunWithExitCode1)
{
    const struct {
        const char* name;
        std::vector<int> answers;
        bool box_fails;
    } cases[] = {
        {"Cancel", {IDCANCEL}, false},
        {"MessageBoxA returned 0", {0}, false},
        // What wine gives without a display.
        {"MessageBoxA returned -1", {-1}, false},
        {"MessageBoxA failed", {IDRETRY}, true},
    };
    for (const auto& c : cases) {
        fake::reset(work);
        fake::set_command_line("quarnel-install.exe");
        fake::add_file("a.dcu", "A");
        fake::fail_call("copy_file_durably", 1);
        fake::answer_boxes(c.answers);
        if (c.box_fails) {
            fake::fail_call("MessageBoxA", 1);
        }

        EXPECT_EQ(run(), 1) << c.name;
        EXPECT_EQ(fake::messages().size(), 1u) << c.name;
        EXPECT_EQ(count("FindFirstFileA"), 1) << c.name;
        EXPECT_EQ(fake::calls().back().rfind("MessageBoxA(", 0), 0u) << c.name << ": nothing after the box";
    }
}

#if defined(__i386__) || defined(__x86_64__)

// Every box, question and success alike, runs with the unit initialised and
// leaves the flow its own state.
TEST_F(FailureBox, EveryBoxRunsWithTheUnitSavedAndGetsItBack)
{
    fake::add_file("a.dcu", "A");
    fake::fail_call("copy_file_durably", 1);
    fake::fail_call("copy_file_durably", 2);
    fake::answer_boxes({IDRETRY, IDRETRY});
    std::vector<std::uint16_t> control_in_box;
    std::vector<std::uint16_t> control_after_box;
    fake::on_call("MessageBoxA", [&] {
        control_in_box.push_back(x87::control_word());
        // What the box's own code might leave behind.
        x87::set_control_word(0x027F);
    });
    // Read at the start of each run: after the first, right after a question.
    fake::on_call("GetCurrentDirectoryA", [&] { control_after_box.push_back(x87::control_word()); });

    x87::init();
    x87::set_control_word(contract::startup_control);
    const int exit_code = run();
    const std::uint16_t control_at_end = x87::control_word();
    x87::init();

    EXPECT_EQ(exit_code, 0);
    EXPECT_EQ(control_in_box,
              std::vector<std::uint16_t>(3, static_cast<std::uint16_t>(contract::box_control & ~x87::reserved_bit)));
    EXPECT_EQ(control_after_box, std::vector<std::uint16_t>(3, contract::startup_control)) << "before each run";
    EXPECT_EQ(control_at_end, contract::startup_control);
}

#endif

// The text cut to a smaller room: zero-terminated inside it and between
// whole characters.
TEST(FailureText, IsCutBetweenWholeCharacters)
{
    failure_record record;
    clear_record(&record);
    const std::string name = "\xE6\x97\xA5\xE6\x97\xA5.dcu"; // two characters of 3 bytes
    note_left_out(&record, name.c_str(), name.size(), ERROR_ACCESS_DENIED);
    const std::string whole = head + "\n" + name + ": Access is denied";
    const std::size_t name_at = head.size() + 1;

    const struct {
        std::size_t room;
        std::string text;
    } cases[] = {
        {whole.size() + 1, whole},
        {whole.size(), whole.substr(0, whole.size() - 1)},
        {name_at + 1, whole.substr(0, name_at)},
        {name_at + 3, whole.substr(0, name_at)},
        {name_at + 4, whole.substr(0, name_at + 3)},
        {name_at + 6, whole.substr(0, name_at + 3)},
        {name_at + 7, whole.substr(0, name_at + 6)},
        {1, ""},
    };
    for (const auto& c : cases) {
        std::vector<char> buffer(c.room + 8, '#');
        build_failure_text(record, buffer.data(), c.room);
        EXPECT_EQ(std::string(buffer.data()), c.text) << "room " << c.room;
        EXPECT_EQ(std::string(buffer.data() + c.room, 8), "########") << "room " << c.room;
    }
}

// A name that fills the find record to its end is kept cut between whole
// characters, and counted once it is past the ten.
TEST(FailureText, KeepsTenNamesAndCountsTheRest)
{
    failure_record record;
    clear_record(&record);
    // Longer than the record: the record's bytes, its zero's too, end on a
    // whole character, but those that can be kept would split the last one.
    constexpr std::size_t kept = contract::find_record_name_bytes;
    std::string long_name = "ab";
    for (std::size_t i = 0; i < (kept - 1) / 3 + 1; ++i) {
        long_name += "\xE6\x97\xA5";
    }
    note_left_out(&record, long_name.c_str(), kept + 1, ERROR_FILENAME_EXCED_RANGE);
    EXPECT_EQ(std::string(record.named[0].name), long_name.substr(0, 2 + (kept - 2) / 3 * 3));
    for (unsigned i = 1; i < contract::units_named + 15; ++i) {
        note_left_out(&record, "x.dcu", 5, ERROR_ACCESS_DENIED);
    }
    EXPECT_EQ(record.named_count, contract::units_named);
    EXPECT_EQ(record.more, 15u);
}

// How both sides word an error: one line, no closing full stop, "error N"
// when there are no words; cut between whole characters.
TEST(ErrorWords, OneLineWithoutTheClosingStop)
{
    const struct {
        const char* words;
        DWORD error;
        std::size_t room;
        std::string text;
    } cases[] = {
        {"Access is denied.\r\n", 5, 256, "Access is denied"},
        {"The first line.\r\nThe second one. \r\n\r\n", 5, 256, "The first line. The second one"},
        {"tab\tand\n\nbreak", 5, 256, "tab and break"},
        {"", 5, 256, "error 5"},
        {nullptr, 0, 256, "error 0"},
        {".\r\n", 4294967295u, 256, "error 4294967295"},
        {nullptr, 1234, 4, "err"},
        {"\xE6\x97\xA5\xE6\x97\xA5", 5, 6, "\xE6\x97\xA5"},
        {"\xE6\x97\xA5\xE6\x97\xA5", 5, 7, "\xE6\x97\xA5\xE6\x97\xA5"},
        {"abc", 5, 1, ""},
    };
    for (const auto& c : cases) {
        std::vector<char> text(c.room + 4, '#');
        put_error_words(c.words, c.error, text.data(), c.room);
        EXPECT_EQ(std::string(text.data()), c.text) << (c.words != nullptr ? c.words : "<none>");
        EXPECT_EQ(std::string(text.data() + c.room, 4), "####");
    }
}

TEST(ErrorWords, HostWordsErrnoAndItsOwnCodes)
{
    const struct {
        DWORD error;
        std::string text;
    } cases[] = {
        {ERROR_ACCESS_DENIED, "Access is denied"},
        {ERROR_FILENAME_EXCED_RANGE, "The filename or extension is too long"},
        {error_from_errno(ENOENT), "No such file or directory"},
        {error_from_errno(EOVERFLOW), "Value too large for defined data type"},
        {9999, "error 9999"},
    };
    for (const auto& c : cases) {
        char text[reason_size];
        describe_error(c.error, text, sizeof text);
        EXPECT_EQ(std::string(text), c.text) << c.error;
    }
}

} // namespace
