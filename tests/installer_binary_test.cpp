// The real program, built for the host, run in temporary folders.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "host_fixture.h"
#include "test_contract.h"

namespace
{

using namespace host_fixture;

// The expected box texts come from the shared contract, so every test compares output against one
// wording instead of literals.
const std::string success = contract::success_text;
const std::string failure = contract::failure_text;

// Each test gets a fresh temp_dir as the working folder. lib is computed from dir when the fixture
// is built, so dir must stay declared before lib, because members initialize in declaration order.
class Installer : public ::testing::Test
{
  protected:
    temp_dir dir;
    std::string lib = dir / contract::target_folder;

    // The first argument is Windows-style, so the title is what follows its last backslash:
    // "quarnel-install.exe", as the expectations below use.
    run_result run(const std::vector<std::string>& args = {})
    {
        return run_installer(dir.path(), R"(C:\Quarnel\quarnel-install.exe)", args);
    }
};

// Matching goes by a .dcu ending in any letter case, and only in the working folder itself.
// a.dcu.bak and sub/deep.dcu stay put.
TEST_F(Installer, MovesTheUnitsAndLeavesEverythingElse)
{
    write_file(dir / "a.dcu", "unit a");
    write_file(dir / "B.DCU", "unit b");
    write_file(dir / "c.Dcu", "unit c");
    write_file(dir / "readme.txt", "keep me");
    write_file(dir / "a.dcu.bak", "keep me too");
    mkdir((dir / "sub").c_str(), 0755);
    write_file(dir / "sub/deep.dcu", "deep");

    const run_result result = run();
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.output, box_line(success, "quarnel-install.exe"));

    // B.DCU comes first because uppercase sorts before lowercase byte-wise.
    EXPECT_EQ(list(lib), (std::vector<std::string>{"B.DCU", "a.dcu", "c.Dcu"}));
    EXPECT_EQ(read_file(lib + "/a.dcu"), "unit a");
    EXPECT_EQ(read_file(lib + "/B.DCU"), "unit b");
    // The sources are gone from the working folder, so units are moved rather than copied, and
    // every non-unit remains.
    EXPECT_EQ(list(dir.path()), (std::vector<std::string>{contract::target_folder, "a.dcu.bak", "readme.txt", "sub"}));
    EXPECT_EQ(list(dir / "sub"), (std::vector<std::string>{"deep.dcu"}));
}

// Even with nothing to move, the target folder is created and the run reports success.
TEST_F(Installer, NoMatchStillCreatesLibAndSucceeds)
{
    write_file(dir / "readme.txt", "keep");
    const run_result result = run();
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.output, box_line(success, "quarnel-install.exe"));
    EXPECT_TRUE(is_dir(lib));
    EXPECT_TRUE(list(lib).empty());
}

// Files already in the target folder are kept. A unit with the same name overwrites the old copy,
// and its source is removed.
TEST_F(Installer, ExistingLibKeepsItsFilesAndGetsSameNamedOnesReplaced)
{
    mkdir(lib.c_str(), 0755);
    write_file(lib + "/a.dcu", "old a");
    write_file(lib + "/z.dcu", "other");
    write_file(dir / "a.dcu", "new a");

    EXPECT_EQ(run().exit_code, 0);
    EXPECT_EQ(read_file(lib + "/a.dcu"), "new a");
    EXPECT_EQ(read_file(lib + "/z.dcu"), "other");
    EXPECT_FALSE(exists(dir / "a.dcu"));
}

// After the first run the working folder holds no unit, so the second run moves nothing, still
// succeeds and leaves the installed copy unchanged.
TEST_F(Installer, SecondRunFindsNothingAndSucceedsAgain)
{
    write_file(dir / "a.dcu", "unit a");
    ASSERT_EQ(run().exit_code, 0);
    const run_result second = run();
    EXPECT_EQ(second.exit_code, 0);
    EXPECT_EQ(second.output, box_line(success, "quarnel-install.exe"));
    EXPECT_EQ(read_file(lib + "/a.dcu"), "unit a");
}

// Arguments are never taken as file names or patterns. file.txt stays and *.txt is not expanded;
// the arguments are only joined into the title after the base name of the first.
TEST_F(Installer, ArgumentsChangeOnlyTheTitle)
{
    write_file(dir / "a.dcu", "unit a");
    write_file(dir / "file.txt", "keep");
    const run_result result = run({R"(C:\data\file.txt)", "--help", "*.txt"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.output, box_line(success, "file.txt --help *.txt")) << "everything after the last backslash";
    EXPECT_EQ(list(lib), std::vector<std::string>{"a.dcu"});
    EXPECT_EQ(read_file(dir / "file.txt"), "keep");
}

// Each case pairs a first argument and extra arguments with the title shown. Surrounding quotes
// are dropped before the base name is taken, and a trailing backslash gives contract::empty_title.
// An empty extra argument shows as a lone double quote after the name.
TEST_F(Installer, TitleFollowsTheFirstArgumentAsStarted)
{
    const struct {
        std::string argv0;
        std::vector<std::string> args;
        std::string title;
    } cases[] = {
        {"quarnel-install", {}, "quarnel-install"},
        {R"("C:\dir\prog.exe")", {}, "prog.exe"},
        {R"(C:\dir\)", {}, contract::empty_title},
        {"2setup.exe", {}, "setup.exe"},
        {R"(C:\dir\prog.exe)", {R"(C:\my files\notes.txt)"}, R"(notes.txt)"},
        {R"(C:\dir\prog.exe)", {""}, "prog.exe \""},
    };
    for (const auto& c : cases) {
        const run_result result = run_installer(dir.path(), c.argv0, c.args);
        EXPECT_EQ(result.output, box_line(success, c.title)) << c.argv0;
        EXPECT_EQ(result.exit_code, 0);
    }
}

// A folder whose name ends in .dcu is not a unit. It and its contents stay, and only the regular
// file moves.
TEST_F(Installer, FolderNamedLikeAUnitStaysWhereItIs)
{
    mkdir((dir / "units.dcu").c_str(), 0755);
    write_file(dir / "units.dcu/inner.dcu", "inner");
    write_file(dir / "a.dcu", "unit a");

    const run_result result = run();
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.output, box_line(success, "quarnel-install.exe"));
    EXPECT_EQ(read_file(dir / "units.dcu/inner.dcu"), "inner");
    EXPECT_EQ(list(lib), std::vector<std::string>{"a.dcu"});
}

// A read-only source (0444) is copied, not moved: it stays in place, and the installed copy gets
// mode 0644.
TEST_F(Installer, ReadOnlySourceIsInstalledAndStays)
{
    write_file(dir / "ro.dcu", "read only", 0444);

    const run_result result = run();
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.output, box_line(success, "quarnel-install.exe"));
    EXPECT_EQ(read_file(lib + "/ro.dcu"), "read only");
    EXPECT_EQ(mode_of(lib + "/ro.dcu"), 0644u) << "the copy is never read-only: the owner may write it";
    EXPECT_EQ(read_file(dir / "ro.dcu"), "read only");

    // So the next version, read-only too, replaces it.
    ASSERT_EQ(chmod((dir / "ro.dcu").c_str(), 0644), 0);
    // The source was made writable first so write_file could replace its contents, then made
    // read-only again. The second run must overwrite the existing copy in the target folder with
    // it.
    write_file(dir / "ro.dcu", "next version", 0444);
    const run_result next = run();
    EXPECT_EQ(next.exit_code, 0);
    EXPECT_EQ(next.output, box_line(success, "quarnel-install.exe"));
    EXPECT_EQ(read_file(lib + "/ro.dcu"), "next version");
}

// A leading space, a leading dash, UTF-8 bytes and shell quote characters must all move whole.
// This catches any path where a name is split or handed to a shell.
TEST_F(Installer, NamesWithSpacesAndOddCharactersMoveWhole)
{
    const std::vector<std::string> names = {"my unit.dcu", " lead.dcu", "-rf.dcu", "caf\xC3\xA9.dcu", "x'\"$.dcu"};
    for (const std::string& name : names) {
        write_file(dir / name, "contents of " + name);
    }
    EXPECT_EQ(run().exit_code, 0);
    for (const std::string& name : names) {
        EXPECT_EQ(read_file(lib + "/" + name), "contents of " + name);
        EXPECT_FALSE(exists(dir / name)) << name;
    }
}

// On the host a backslash is an ordinary name character. The installer leaves such a name alone
// instead of treating it as a path separator, so nothing reaches the parent folder. Other units
// still move.
TEST_F(Installer, NameWithABackslashIsNeverActedOn)
{
    write_file(dir / R"(..\escape.dcu)", "stays");
    write_file(dir / "a.dcu", "unit a");

    // Passed over, but not in silence: the run reports failure.
    const run_result result = run();
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(read_file(dir / R"(..\escape.dcu)"), "stays");
    EXPECT_EQ(list(lib), std::vector<std::string>{"a.dcu"});
    EXPECT_FALSE(exists(dir.path() + "/../escape.dcu"));
}

// With a regular file in the target folder's place, no unit moves and that file is untouched. Only
// the first line of output is compared, because the failure box may be followed by more.
TEST_F(Installer, LibThatIsAFileKeepsEverySourceAndReportsFailure)
{
    write_file(lib, "not a folder");
    write_file(dir / "a.dcu", "unit a");
    write_file(dir / "b.dcu", "unit b");

    const run_result result = run();
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(first_line(result.output), box_line(failure, "quarnel-install.exe"));
    EXPECT_EQ(read_file(lib), "not a folder");
    EXPECT_EQ(read_file(dir / "a.dcu"), "unit a");
    EXPECT_EQ(read_file(dir / "b.dcu"), "unit b");
    EXPECT_EQ(list(dir.path()), (std::vector<std::string>{contract::target_folder, "a.dcu", "b.dcu"}))
        << "no temporary left behind";
}

// The redirection ">&-" closes descriptor 1 before exec. The run must still exit 0 and move the
// unit, and the folder listing shows that no file took the place of the output.
TEST_F(Installer, ClosedStandardOutputChangesNothingElse)
{
    write_file(dir / "a.dcu", "unit a");
    const std::string command = "cd '" + dir.path() + "' && exec " + installer_shell_command() + " >&-";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_file(lib + "/a.dcu"), "unit a");
    EXPECT_EQ(list(dir.path()), (std::vector<std::string>{contract::target_folder}))
        << "nothing written in place of the output";
}

TEST_F(Installer, BrokenPipeOnStandardOutputKeepsTheExitCode)
{
    write_file(dir / "a.dcu", "unit a");
    // The reader is gone before the program starts, so its one write meets a
    // pipe without readers.
    const std::string script = "cd '" + dir.path() + "' && set -o pipefail && { sleep 0.3; exec " +
                               installer_shell_command() + "; } | { exec 0<&-; sleep 0.6; }";
    // With pipefail, bash reports the installer's status, since the reader side exits normally. A
    // death by SIGPIPE would therefore surface as a nonzero exit.
    const std::string command = "bash -c \"" + script + "\"";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "no SIGPIPE";
    EXPECT_EQ(read_file(lib + "/a.dcu"), "unit a");
}

// When the working folder's path holds a backslash, the run fails with the failure box and moves
// nothing. The folder keeps only a.dcu, and no target folder is made.
TEST_F(Installer, WorkingDirectoryHoldingABackslashIsNotActedOn)
{
    const std::string odd = dir / R"(odd\name)";
    mkdir(odd.c_str(), 0755);
    write_file(odd + "/a.dcu", "unit a");

    const run_result result = run_installer(odd, "quarnel-install");
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(first_line(result.output), box_line(failure, "quarnel-install"));
    EXPECT_EQ(list(odd), std::vector<std::string>{"a.dcu"});
}

// What a 32-bit stat cannot hold: a size past 2 GiB, a time past 2038. Such a
// unit is still a unit: it is moved, or named in the failure box, never passed
// over as if it were not there.
TEST_F(Installer, UnitDatedAfter2038IsMoved)
{
    write_file(dir / "late.dcu", "unit late");
    // 2040-01-01 00:00:00 UTC, for both access and modification.
    const std::time_t late = 2208988800;
    const timespec times[2] = {{late, 0}, {late, 0}};
    // A flags value of 0 sets both times on the file itself. The stat that follows confirms the
    // file system kept the value, so a failure later lies with the installer.
    ASSERT_EQ(utimensat(AT_FDCWD, (dir / "late.dcu").c_str(), times, 0), 0) << std::strerror(errno);
    struct stat dated {
    };
    ASSERT_EQ(stat((dir / "late.dcu").c_str(), &dated), 0);
    ASSERT_EQ(dated.st_mtime, late) << "the file system holds the time";

    const run_result result = run();
    EXPECT_EQ(result.exit_code, 0) << result.output;
    EXPECT_EQ(read_file(lib + "/late.dcu"), "unit late");
    EXPECT_FALSE(exists(dir / "late.dcu"));
}

// Over 2 GiB: a 32-bit stat without 64-bit sizes fails with EOVERFLOW, and
// the unit would be passed over. It is sparse where it is made, so it takes
// little room until it is copied; its last bytes show the copy is whole.
TEST_F(Installer, UnitOfOver2GiBIsMoved)
{
    // 2 << 30 is 2147483648 (2 GiB), and adding 4 gives 2147483652, one byte more than a signed
    // 32-bit size reaches plus three.
    const long long size = (2LL << 30) + 4;
    {
        const int fd = open((dir / "big.dcu").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        // Writing only four bytes at offset size - 4 makes the file exactly size bytes long, with
        // a hole before them.
        ASSERT_EQ(pwrite(fd, "tail", 4, size - 4), 4);
        close(fd);
    }

    const run_result result = run();
    EXPECT_EQ(result.exit_code, 0) << result.output;
    EXPECT_FALSE(exists(dir / "big.dcu"));
    struct stat copied {
    };
    ASSERT_EQ(stat((lib + "/big.dcu").c_str(), &copied), 0);
    EXPECT_EQ(copied.st_size, size);
    char tail[4] = {};
    const int fd = open((lib + "/big.dcu").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // Reading the copy's last four bytes shows the copy reached the end of the source, not just
    // the right length.
    EXPECT_EQ(pread(fd, tail, 4, size - 4), 4);
    close(fd);
    EXPECT_EQ(std::string(tail, 4), "tail");
    // The copy takes real space, so it is deleted right after the checks.
    unlink((lib + "/big.dcu").c_str());
}

// The host's failure box takes its answers from QUARNEL_ANSWERS, one word per
// box; none left is Cancel, so a run never waits and never loops.
TEST_F(Installer, FailureBoxAnswersComeFromTheEnvironment)
{
    // A file where the target folder belongs makes every run fail and open the failure box.
    write_file(lib, "not a folder");
    write_file(dir / "a.dcu", "unit a");
    // Answers and expected box counts. Unset, empty or "cancel" give 1. "retry" gives 2: a retry,
    // then Cancel once answers run out. "retry,retry cancel" gives 3, so a comma and a space both
    // separate words. "Retry" and "retryx" give 1, so a word must match exactly and in lower case.
    const struct {
        const char* answers; // nullptr: not set
        int boxes;
    } cases[] = {
        {nullptr, 1}, {"", 1}, {"cancel", 1}, {"retry", 2}, {"retry,retry cancel", 3}, {"Retry", 1}, {"retryx", 1},
    };
    for (const auto& c : cases) {
        // The callback passed to run_installer sets or clears QUARNEL_ANSWERS for each case,
        // keeping unset apart from empty.
        const run_result result = run_installer(dir.path(), R"(C:\Quarnel\quarnel-install.exe)", {}, [&c] {
            if (c.answers == nullptr) {
                unsetenv("QUARNEL_ANSWERS");
            } else {
                setenv("QUARNEL_ANSWERS", c.answers, 1);
            }
        });
        const std::string label = c.answers == nullptr ? "<unset>" : c.answers;
        EXPECT_EQ(result.exit_code, 1) << label;
        int boxes = 0;
        const std::string start = box_line(failure, "quarnel-install.exe");
        // Counts boxes by finding each occurrence of the failure box line, starting each next
        // search one character past the last match.
        for (std::size_t at = result.output.find(start); at != std::string::npos;
             at = result.output.find(start, at + 1)) {
            ++boxes;
        }
        EXPECT_EQ(boxes, c.boxes) << label << "\n" << result.output;
        // Every run ends in Cancel against a blocked target, so the unit is never moved.
        EXPECT_EQ(read_file(dir / "a.dcu"), "unit a");
    }
}

} // namespace
