// The installation flow against the scripted fake platform.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "install/installer.h"
#include "test_contract.h"

namespace
{

// The start folder for most tests; fake paths written without a folder are checked against it, and
// the flow is expected to end back in it.
const std::string work = "C:\\lib\\quarnel";
// The target folder is built by appending a separator and the folder name to the start folder, so
// the root-of-drive test can expect a doubled separator there.
const std::string lib = work + "\\" + contract::target_folder;

// Each test starts from an empty fake whose start folder is work, with the command line naming the
// installer by a quoted full path; tests that need another start folder call fake::reset again.
class Flow : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        fake::reset(work);
        fake::set_command_line(R"("C:\tools\quarnel-install.exe")");
    }

    int run()
    {
        // WinMain takes a writable char pointer, so the empty argument string is put in a local
        // array rather than passed as a literal.
        char arguments[] = "";
        return WinMain(nullptr, nullptr, arguments, SW_SHOWDEFAULT);
    }

    static std::string message()
    {
        // Any count of boxes other than one gives a marker text that matches no expected message,
        // so a missing or extra box fails the comparison instead of reading out of range.
        return fake::messages().size() == 1 ? fake::messages()[0].text : "<not exactly one message>";
    }

    // The first line of the one box: a failure box goes on with its details.
    static std::string headline()
    {
        const std::string text = message();
        return text.substr(0, text.find('\n'));
    }

    static std::string contents(const std::string& path)
    {
        const auto& tree = fake::tree();
        const auto found = tree.find(path);
        // A missing path reads as "<missing>", so a failed expectation shows that the file is
        // absent rather than an empty content.
        return found == tree.end() ? "<missing>" : found->second.contents;
    }

    // Nothing is created, replaced or removed outside the two folders.
    static void expect_writes_inside_the_two_folders()
    {
        for (const std::string& path : fake::written_paths()) {
            // A path is in the working folder only if nothing but a name follows "work\"; for
            // example "C:\lib\quarnel\sub\deep.dcu" fails, because a further separator follows the
            // prefix.
            const bool in_work =
                path.rfind(work + "\\", 0) == 0 && path.find('\\', work.size() + 1) == std::string::npos;
            // LIB itself counts because creating it is a write; inside it, only names directly
            // under it are allowed.
            const bool in_lib =
                path == lib || (path.rfind(lib + "\\", 0) == 0 && path.find('\\', lib.size() + 1) == std::string::npos);
            EXPECT_TRUE(in_work || in_lib) << path;
        }
    }
};

// LIB is missing here, so entering it as a probe is followed by its creation, and the flow then
// returns to the start folder before searching; each match gets a copy, a check that the copy
// still stands and a delete before the next FindNextFileA.
TEST_F(Flow, CallsThePlatformInOrder)
{
    fake::add_file("a.dcu", "A");
    fake::add_file("b.dcu", "B");

    EXPECT_EQ(run(), 0);

    const std::vector<std::string> expected = {
        "GetCurrentDirectoryA(" + std::to_string(contract::working_folder_request) + ")",
        "in_windows_folder(" + work + ")",
        "start_retry_budget()",
        "SetCurrentDirectoryA(" + lib + ")",
        "CreateDirectoryA(" + lib + ")",
        "SetCurrentDirectoryA(" + work + ")",
        "FindFirstFileA(" + std::string(contract::unit_pattern) + ")",
        "copy_file_durably(a.dcu, " + lib + "\\a.dcu)",
        "copy_still_in_place(a.dcu, " + lib + "\\a.dcu)",
        "DeleteFileA(a.dcu)",
        "FindNextFileA()",
        "copy_file_durably(b.dcu, " + lib + "\\b.dcu)",
        "copy_still_in_place(b.dcu, " + lib + "\\b.dcu)",
        "DeleteFileA(b.dcu)",
        "FindNextFileA()",
        "FindClose()",
        "GetCommandLineA()",
        "MessageBoxA(quarnel-install.exe, " + std::string(contract::success_text) + ", " +
            std::to_string(contract::success_box_style) + ")",
    };
    // The logs are compared whole, so any added, dropped or reordered call fails the test, not
    // just the file contents.
    EXPECT_EQ(fake::calls(), expected);
    EXPECT_EQ(contents(lib + "\\a.dcu"), "A");
    EXPECT_EQ(contents(lib + "\\b.dcu"), "B");
    EXPECT_FALSE(fake::exists("a.dcu"));
    EXPECT_FALSE(fake::exists("b.dcu"));
    EXPECT_EQ(fake::current_directory(), work);
}

// A source whose name leads to a file elsewhere, which its removal would
// reach, is installed and stays where it is: no delete, and success.
TEST_F(Flow, ASourceThatLeadsElsewhereIsInstalledAndStays)
{
    fake::add_file("a.dcu", "A");
    // Only the first check of a.dcu fails, matched by its exact logged text; b.dcu shows that the
    // flow goes on to the next match after it.
    fake::fail_logged_call("copy_still_in_place(a.dcu, " + lib + "\\a.dcu)", 1, error_source_elsewhere);
    fake::add_file("b.dcu", "B");

    EXPECT_EQ(run(), 0);
    EXPECT_EQ(message(), contract::success_text);
    EXPECT_EQ(contents(lib + "\\a.dcu"), "A");
    EXPECT_EQ(contents(work + "\\a.dcu"), "A") << "the source that leads elsewhere stays";
    EXPECT_EQ(contents(lib + "\\b.dcu"), "B");
    EXPECT_FALSE(fake::exists("b.dcu"));
    const auto calls = fake::calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "DeleteFileA(a.dcu)"), 0);
}

TEST_F(Flow, NoMatchStillCreatesLibAndSucceeds)
{
    fake::add_file("readme.txt", "keep");

    // With no match the search reports nothing, so the test expects no copy, no delete and no
    // FindClose, yet LIB is still created and the run succeeds.
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(message(), contract::success_text);
    EXPECT_TRUE(fake::tree().at(lib).is_dir);
    EXPECT_EQ(contents(work + "\\readme.txt"), "keep");
    for (const std::string& name : fake::call_names()) {
        EXPECT_NE(name, "copy_file_durably");
        EXPECT_NE(name, "DeleteFileA");
        EXPECT_NE(name, "FindClose") << "there is no search to close";
    }
}

TEST_F(Flow, ExistingLibIsUsedAndItsSameNamedFileReplaced)
{
    // LIB exists with an older a.dcu and an unrelated file, so the probe succeeds and no
    // CreateDirectoryA follows.
    fake::add_dir(lib);
    fake::add_file(lib + "\\a.dcu", "old");
    fake::add_file(lib + "\\other.dcu", "other");
    fake::add_file("a.dcu", "new");

    EXPECT_EQ(run(), 0);
    for (const std::string& name : fake::call_names()) {
        EXPECT_NE(name, "CreateDirectoryA");
    }
    EXPECT_EQ(contents(lib + "\\a.dcu"), "new");
    EXPECT_EQ(contents(lib + "\\other.dcu"), "other");
    // A successful probe leaves the current folder inside LIB, so this check shows that the flow
    // still returns to the start folder.
    EXPECT_EQ(fake::current_directory(), work) << "the probe entered LIB; the flow must come back";
}

TEST_F(Flow, SecondRunFindsNothingAndSucceedsAgain)
{
    fake::add_file("a.dcu", "A");
    ASSERT_EQ(run(), 0);
    // The second run is modelled by a fresh fake holding what the first run left: LIB with a.dcu
    // and no source in the working folder.
    fake::reset(work);
    fake::add_dir(lib);
    fake::add_file(lib + "\\a.dcu", "A");

    EXPECT_EQ(run(), 0);
    EXPECT_EQ(message(), contract::success_text);
    EXPECT_EQ(contents(lib + "\\a.dcu"), "A");
}

TEST_F(Flow, AtTheRootOfADriveTheTargetHasTwoSeparators)
{
    // Here the start folder already ends in a separator, so the target in the calls gets two
    // separators in a row.
    fake::reset("C:\\");
    fake::add_file("C:\\a.dcu", "A");

    EXPECT_EQ(run(), 0);
    const auto& calls = fake::calls();
    const std::string target = "C:\\\\" + std::string(contract::target_folder);
    // Indexes 3, 4 and 7 are the probe, the creation of LIB and the first copy, as in the order
    // checked by CallsThePlatformInOrder.
    EXPECT_EQ(calls[3], "SetCurrentDirectoryA(" + target + ")");
    EXPECT_EQ(calls[4], "CreateDirectoryA(" + target + ")");
    EXPECT_EQ(calls[7], "copy_file_durably(a.dcu, " + target + "\\a.dcu)");
    // The file is looked up under a single separator, while the calls above still carry the
    // doubled one.
    EXPECT_EQ(contents("C:\\" + std::string(contract::target_folder) + "\\a.dcu"), "A");
}

TEST_F(Flow, FolderNamedLikeAMatchIsLeftWhereItIs)
{
    fake::add_dir("units.dcu");
    fake::add_file("a.dcu", "A");

    EXPECT_EQ(run(), 0);
    EXPECT_EQ(message(), contract::success_text);
    EXPECT_TRUE(fake::tree().at(work + "\\units.dcu").is_dir);
    // No call names the folder at all, so it is neither copied nor deleted, and the run still
    // reports success.
    for (const std::string& call : fake::calls()) {
        EXPECT_EQ(call.find("units.dcu"), std::string::npos) << call;
    }
}

TEST_F(Flow, ReadOnlySourceIsInstalledAndStays)
{
    // The read-only source is copied but not removed, and that alone does not make the run a
    // failure.
    fake::add_file("ro.dcu", "R", /*read_only=*/true);

    EXPECT_EQ(run(), 0);
    EXPECT_EQ(message(), contract::success_text);
    EXPECT_EQ(contents(lib + "\\ro.dcu"), "R");
    EXPECT_EQ(contents(work + "\\ro.dcu"), "R");
}

TEST_F(Flow, SubfoldersAndOtherFilesAreNotTouched)
{
    fake::add_dir("sub");
    fake::add_file("sub\\deep.dcu", "D");
    fake::add_file("a.dcu.txt", "T");
    fake::add_file("a.dcu", "A");

    EXPECT_EQ(run(), 0);
    // The search does not go into subfolders, and a name that only begins with the unit name does
    // not count as a match.
    EXPECT_EQ(contents(work + "\\sub\\deep.dcu"), "D");
    EXPECT_EQ(contents(work + "\\a.dcu.txt"), "T");
    EXPECT_FALSE(fake::exists(lib + "\\deep.dcu"));
    expect_writes_inside_the_two_folders();
}

TEST_F(Flow, ArgumentsChangeNeitherTheMovesNorTheExitCode)
{
    // The command line and WinMain's argument both carry a switch and another pattern; the search
    // at index 6 still uses the fixed unit pattern.
    fake::set_command_line(R"("C:\tools\quarnel-install.exe" /quiet C:\other\*.dcu)");
    fake::add_file("a.dcu", "A");
    char arguments[] = R"(/quiet C:\other\*.dcu)";

    EXPECT_EQ(WinMain(nullptr, nullptr, arguments, SW_SHOWDEFAULT), 0);
    EXPECT_EQ(contents(lib + "\\a.dcu"), "A");
    EXPECT_EQ(fake::calls()[6], "FindFirstFileA(" + std::string(contract::unit_pattern) + ")");
}

// A source whose delete fails is tried again for as long as the platform
// says the failure may pass, with the error, its attributes and the count of
// tries; then the flow goes on, the unit installed either way.
struct held_source_case {
    const char* name;
    int failing_deletes; // the first deletes of a.dcu that fail
    int retries_allowed; // the times wait_before_retry answers true
    bool read_only;
    int deletes;       // the deletes of a.dcu the flow makes
    bool source_stays; // a.dcu is still in the working folder after
};

// Google Test prints a parameter through this overload, so a failing case is shown by its name.
void PrintTo(const held_source_case& c, std::ostream* out)
{
    *out << c.name;
}

class HeldSource : public Flow, public ::testing::WithParamInterface<held_source_case>
{
};

TEST_P(HeldSource, DeleteIsTriedAgainWhileThePlatformSaysSo)
{
    const held_source_case& c = GetParam();
    fake::add_file("a.dcu", "A", c.read_only);
    fake::add_file("b.dcu", "B");
    // Deletes of a.dcu number 1 to failing_deletes fail with ERROR_SHARING_VIOLATION, each matched
    // by its occurrence of the exact logged call.
    for (int n = 1; n <= c.failing_deletes; ++n) {
        fake::fail_logged_call("DeleteFileA(a.dcu)", n, ERROR_SHARING_VIOLATION);
    }
    // After retries_allowed true answers, wait_before_retry answers false, which ends the tries
    // for that source.
    fake::allow_retries(c.retries_allowed);

    EXPECT_EQ(run(), 0);
    EXPECT_EQ(message(), contract::success_text);
    EXPECT_EQ(contents(lib + "\\a.dcu"), "A");
    EXPECT_EQ(contents(lib + "\\b.dcu"), "B");
    EXPECT_EQ(fake::exists(work + "\\a.dcu"), c.source_stays);

    // Between the copy of a.dcu and that of b.dcu: each delete follows the
    // check that the copy still stands in LIB, and each failed one is
    // followed by the question, the last one answered no unless the delete
    // succeeded.
    std::vector<std::string> between;
    // in_a is set at a.dcu's copy and cleared at b.dcu's, so only the calls for a.dcu are
    // collected, without the search's next step.
    bool in_a = false;
    for (const std::string& call : fake::calls()) {
        if (call.rfind("copy_file_durably(", 0) == 0) {
            in_a = call.rfind("copy_file_durably(a.dcu", 0) == 0;
        } else if (in_a && call != "FindNextFileA()") {
            between.push_back(call);
        }
    }
    // FILE_ATTRIBUTE_READONLY or FILE_ATTRIBUTE_NORMAL; the fake refuses a
    // read-only file with ERROR_ACCESS_DENIED.
    const std::string attributes = c.read_only ? "1" : "128";
    std::vector<std::string> expected;
    // Trace LetGoAfterThreeTries: deletes 1 to 3 fail, and each is followed by
    // wait_before_retry(32, 128, n), 32 being ERROR_SHARING_VIOLATION; delete 4 succeeds, so no
    // question follows. In HeldForGood, the third question is answered no, so a.dcu stays.
    for (int n = 1; n <= c.deletes; ++n) {
        expected.push_back("copy_still_in_place(a.dcu, " + lib + "\\a.dcu)");
        expected.push_back("DeleteFileA(a.dcu)");
        if (n < c.deletes || c.source_stays) {
            const std::string reason =
                std::to_string(n <= c.failing_deletes ? ERROR_SHARING_VIOLATION : ERROR_ACCESS_DENIED);
            expected.push_back("wait_before_retry(" + reason + ", " + attributes + ", " + std::to_string(n) + ")");
        }
    }
    EXPECT_EQ(between, expected);
}

// Each case expects exit code 0 and a success box, even when a.dcu stays in the working folder.
const held_source_case held_source_cases[] = {
    {"LetGoAfterThreeTries", 3, 10, false, 4, false},
    {"HeldForGood", 9, 2, false, 3, true},
    {"NotHeld", 0, 10, false, 1, false},
    {"ReadOnly", 0, 0, true, 1, true},
};

INSTANTIATE_TEST_SUITE_P(Deletes, HeldSource, ::testing::ValuesIn(held_source_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A chosen platform call fails: what stays where, what the user is told.
struct failure_case {
    const char* name;
    const char* function;
    // The 1-based count of calls to that function; the call at that count fails.
    int occurrence;
    int exit_code;
    std::vector<std::string> in_work; // sources still in the working folder
    std::vector<std::string> in_lib;  // files installed in LIB
    bool searched;                    // the search was asked for
    bool closed;                      // and started, so it is closed
};

void PrintTo(const failure_case& c, std::ostream* out)
{
    *out << c.function << " call " << c.occurrence << " fails";
}

class FlowFailure : public Flow, public ::testing::WithParamInterface<failure_case>
{
};

TEST_P(FlowFailure, LosesNothingAndReportsHonestly)
{
    const failure_case& c = GetParam();
    fake::add_file("a.dcu", "A");
    fake::add_file("b.dcu", "B");
    fake::add_file("c.dcu", "C");
    // The failure is chosen by the function name and its call count, so later calls of the same
    // function run normally.
    fake::fail_call(c.function, c.occurrence);

    EXPECT_EQ(run(), c.exit_code);
    // A failure box goes on with its details after the first line, so only that line is compared;
    // a success box is compared whole.
    EXPECT_EQ(c.exit_code == 0 ? message() : headline(),
              c.exit_code == 0 ? contract::success_text : contract::failure_text);

    for (const std::string name : {"a.dcu", "b.dcu", "c.dcu"}) {
        const bool in_work = fake::exists(work + "\\" + name);
        const bool in_lib = fake::exists(lib + "\\" + name);
        EXPECT_TRUE(in_work || in_lib) << name << " was lost";
        const bool want_work = std::find(c.in_work.begin(), c.in_work.end(), name) != c.in_work.end();
        const bool want_lib = std::find(c.in_lib.begin(), c.in_lib.end(), name) != c.in_lib.end();
        EXPECT_EQ(in_work, want_work) << name << " in the working folder";
        EXPECT_EQ(in_lib, want_lib) << name << " in LIB";
    }
    const auto names = fake::call_names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "FindFirstFileA"), c.searched ? 1 : 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), "FindClose"), c.closed ? 1 : 0)
        << "a search that started is closed";
    expect_writes_inside_the_two_folders();
}

const failure_case failure_cases[] = {
    {"FirstCopy", "copy_file_durably", 1, 1, {"a.dcu"}, {"b.dcu", "c.dcu"}, true, true},
    {"LastCopy", "copy_file_durably", 3, 1, {"c.dcu"}, {"a.dcu", "b.dcu"}, true, true},
    {"Delete", "DeleteFileA", 2, 0, {"b.dcu"}, {"a.dcu", "b.dcu", "c.dcu"}, true, true},
    {"CreateLib", "CreateDirectoryA", 1, 1, {"a.dcu", "b.dcu", "c.dcu"}, {}, true, true},
    {"Probe", "SetCurrentDirectoryA", 1, 0, {}, {"a.dcu", "b.dcu", "c.dcu"}, true, true},
    {"ReturnToStart", "SetCurrentDirectoryA", 2, 1, {"a.dcu", "b.dcu", "c.dcu"}, {}, false, false},
    {"WorkingDirectory", "GetCurrentDirectoryA", 1, 1, {"a.dcu", "b.dcu", "c.dcu"}, {}, false, false},
    {"SearchStart", "FindFirstFileA", 1, 1, {"a.dcu", "b.dcu", "c.dcu"}, {}, true, false},
    {"SearchBreaksOff", "FindNextFileA", 1, 1, {"b.dcu", "c.dcu"}, {"a.dcu"}, true, true},
    {"Close", "FindClose", 1, 0, {}, {"a.dcu", "b.dcu", "c.dcu"}, true, true},
    {"Box", "MessageBoxA", 1, 0, {}, {"a.dcu", "b.dcu", "c.dcu"}, true, true},
};

// Each instance is named by its case name, for example Calls/FlowFailure.Delete.
INSTANTIATE_TEST_SUITE_P(Calls, FlowFailure, ::testing::ValuesIn(failure_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Started in the Windows folder or inside it (as the platform tells), the run
// makes and moves nothing there: the failure box says where to start the
// installer, and Retry asks the platform again, with the same outcome while
// the folder is the same.
TEST_F(Flow, InTheWindowsFolderNothingIsMadeOrMoved)
{
    const std::string system = "C:\\Windows\\System32";
    fake::reset(system);
    fake::add_file(system + "\\a.dcu", "A");
    fake::add_dir(system + "\\units.dcu");
    // The fake says the start folder is in the Windows folder; the first box is answered Retry and
    // the second Cancel, which ends the run.
    fake::answer_in_windows_folder(true);
    fake::answer_boxes({IDRETRY, IDCANCEL});

    EXPECT_EQ(run(), 1);
    const std::vector<std::string> pass = {"GetCurrentDirectoryA", "in_windows_folder", "GetCommandLineA",
                                           "MessageBoxA"};
    std::vector<std::string> expected = pass;
    // Each box answer runs one pass of the same four calls: Retry repeats the folder query and the
    // check, and Cancel ends the run with exit code 1.
    expected.insert(expected.end(), pass.begin(), pass.end());
    EXPECT_EQ(fake::call_names(), expected) << "nothing is probed, made, searched, copied or deleted";
    EXPECT_EQ(fake::calls().at(1), "in_windows_folder(" + system + ")") << "asked about the folder read";
    EXPECT_EQ(fake::messages().size(), 2u);
    for (const auto& box : fake::messages()) {
        EXPECT_EQ(box.type, contract::failure_box_style);
        EXPECT_EQ(box.text.substr(0, box.text.find('\n')), contract::failure_text);
        EXPECT_NE(box.text.find(contract::problem_windows_folder), std::string::npos) << box.text;
    }
    // Not even LIB is created, so no path is written at all.
    EXPECT_TRUE(fake::written_paths().empty());
    EXPECT_EQ(contents(system + "\\a.dcu"), "A");
    EXPECT_FALSE(fake::exists(system + "\\" + contract::target_folder));
    EXPECT_EQ(fake::current_directory(), system);
}

// The start folder's text has room for the longest working folder; a longer
// one is never acted on.
TEST_F(Flow, WorkingDirectoryThatDoesNotFitIsNotActedOn)
{
    // "C:\" takes three characters, so this start folder is exactly one character longer than
    // longest_working_folder.
    const std::string deep = "C:\\" + std::string(contract::longest_working_folder + 1 - 3, 'd'); // one too many
    fake::reset(deep);
    fake::add_file(deep + "\\a.dcu", "A");

    EXPECT_EQ(run(), 1);
    EXPECT_EQ(headline(), contract::failure_text);
    // The Windows-folder check is not reached, so only the directory query, the command line and
    // the box are called.
    EXPECT_EQ(fake::calls().size(), 3u) << "only the directory query, the command line and the box";
    EXPECT_TRUE(fake::exists(deep + "\\a.dcu"));
    EXPECT_FALSE(fake::exists(deep + "\\" + contract::target_folder));
}

TEST_F(Flow, NameThatDoesNotFitTheTargetPathStaysInPlace)
{
    // The longest working folder leaves room in the target path for "\LIB\"
    // and a name of what is left.
    const std::string deep = "C:\\" + std::string(contract::longest_working_folder - 3, 'd');
    // The room left for a name is the unit path limit minus the start folder, the target folder's
    // name and the two separators around it.
    const std::size_t name_room =
        contract::longest_unit_path - contract::longest_working_folder - std::strlen(contract::target_folder) - 2;
    // For example, with room for 10 characters, fits is six a's plus ".dcu", 10 in all, and
    // too_long is seven b's plus ".dcu", 11.
    const std::string fits = std::string(name_room - 4, 'a') + ".dcu";
    const std::string too_long = std::string(name_room - 3, 'b') + ".dcu";
    fake::reset(deep);
    fake::add_file(deep + "\\" + fits, "fits");
    fake::add_file(deep + "\\" + too_long, "too long");

    // One match is not installed, so the run fails, yet the name that fits is still moved.
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(headline(), contract::failure_text);
    EXPECT_EQ(contents(deep + "\\" + contract::target_folder + "\\" + fits), "fits");
    EXPECT_EQ(contents(deep + "\\" + too_long), "too long");
    EXPECT_FALSE(fake::exists(deep + "\\" + fits));
    for (const std::string& call : fake::calls()) {
        EXPECT_EQ(call.find("copy_file_durably(" + too_long), std::string::npos) << "never handed to the copy";
    }
}

TEST_F(Flow, SourceThatVanishesBeforeItsCopyIsReportedAsNotMoved)
{
    fake::add_file("a.dcu", "A");
    fake::add_file("b.dcu", "B");
    fake::add_file("c.dcu", "C");
    int copies = 0;
    // The hook runs on every copy; on the second copy it removes b.dcu, so that copy finds no
    // source.
    fake::on_call("copy_file_durably", [&copies] {
        // Another program removes b.dcu after the search has reported it.
        if (++copies == 2) {
            fake::remove(work + "\\b.dcu");
        }
    });

    // The vanished source makes the run fail, but the later match c.dcu is still installed.
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(headline(), contract::failure_text);
    EXPECT_EQ(contents(lib + "\\a.dcu"), "A");
    EXPECT_EQ(contents(lib + "\\c.dcu"), "C");
    EXPECT_FALSE(fake::exists(lib + "\\b.dcu"));
}

} // namespace
