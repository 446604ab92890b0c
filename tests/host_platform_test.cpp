// The host layer's stand-ins for the Win32 calls, on real folders.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>

#include "contract_forms.h"
#include "host_errors.h"
#include "host_fixture.h"
#include "host_platform.h"
#include "platform/platform.h"
#include "test_contract.h"
#include "wildcard.h"

namespace
{

using namespace host_fixture;

// Runs each test inside its own temporary folder and goes back afterwards.
class HostLayer : public ::testing::Test
{
  protected:
    temp_dir dir;
    std::string previous;

    void SetUp() override
    {
        char buffer[4096];
        ASSERT_NE(getcwd(buffer, sizeof buffer), nullptr);
        previous = buffer;
        ASSERT_EQ(chdir(dir.path().c_str()), 0);
    }
    void TearDown() override { ASSERT_EQ(chdir(previous.c_str()), 0); }

    // The folder as the layer writes it, with '\' separators.
    std::string win_dir() const
    {
        std::string text = dir.path();
        for (char& c : text) {
            c = c == '/' ? '\\' : c;
        }
        return text;
    }

    // The names a search reports; it must end with end.
    std::vector<std::string> search(const char* pattern, DWORD end = ERROR_NO_MORE_FILES)
    {
        std::vector<std::string> names;
        WIN32_FIND_DATAA data;
        HANDLE handle = FindFirstFileA(pattern, &data);
        if (handle == INVALID_HANDLE_VALUE) {
            return names;
        }
        do {
            names.push_back(data.cFileName);
        } while (FindNextFileA(handle, &data));
        EXPECT_EQ(GetLastError(), end) << pattern;
        FindClose(handle);
        // The folder's own order, as on Windows, is no promise.
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST(Wildcard, MatchesLongNamesWithoutRegardToCase)
{
    const struct {
        const char* pattern;
        const char* name;
        bool matches;
    } cases[] = {
        {"*.dcu", "a.dcu", true},
        {"*.dcu", "A.DCU", true},
        {"*.dcu", ".dcu", true},
        {"*.dcu", "a.dcux", false},
        {"*.dcu", "a.dc", false},
        {"*.dcu", "a.dcu.bak", false},
        {"*.dcu", "x.dcu.dcu", true},
        {"*.DCU", "mixed.DcU", true},
        {"?.dcu", "ab.dcu", false},
        {"?.dcu", "a.dcu", true},
        {"*", "", true},
        {"", "", true},
        {"", "a", false},
        {"a*b*c", "aXXbYYc", true},
        {"a*b*c", "aXXbYY", false},
        {"**.dcu", "a.dcu", true},
        {"*a*a*a*b", "aaaaaaaaaa", false},
        {"\xC9.dcu", "\xE9.dcu", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wildcard_match(c.pattern, c.name), c.matches) << c.pattern << " against " << c.name;
    }
}

TEST(CommandLine, JoinsArgumentsAndQuotesThoseThatNeedIt)
{
    const char* const argv[] = {"C:\\dir\\my prog.exe", "plain", "two words", "", "tab\there", "\"q\""};
    EXPECT_EQ(host_join_command_line(6, argv), "C:\\dir\\my prog.exe plain \"two words\" \"\" \"tab\there\" \"q\"");
    EXPECT_EQ(host_join_command_line(1, argv), "C:\\dir\\my prog.exe");

    const std::string huge(1 << 20, 'x');
    const char* const long_argv[] = {"prog", huge.c_str()};
    EXPECT_EQ(host_join_command_line(2, long_argv).size(), huge.size() + 5);
}

TEST_F(HostLayer, CurrentDirectoryKeepsTheWin32Contract)
{
    const std::string expected = win_dir();
    char buffer[4096];
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(GetCurrentDirectoryA(sizeof buffer, buffer), expected.size());
    EXPECT_EQ(std::string(buffer), expected);

    // Too small by one: the size needed, and nothing written.
    std::memset(buffer, '#', sizeof buffer);
    const auto exact = static_cast<DWORD>(expected.size());
    EXPECT_EQ(GetCurrentDirectoryA(exact, buffer), exact + 1);
    EXPECT_EQ(buffer[0], '#');
    EXPECT_EQ(GetCurrentDirectoryA(exact + 1, buffer), exact);
}

TEST_F(HostLayer, CurrentDirectoryHoldingABackslashFails)
{
    ASSERT_EQ(mkdir("a\\b", 0755), 0);
    ASSERT_EQ(chdir("a\\b"), 0);
    char buffer[4096] = "untouched";
    EXPECT_EQ(GetCurrentDirectoryA(sizeof buffer, buffer), 0u);
    EXPECT_STREQ(buffer, "untouched");
}

TEST_F(HostLayer, SetAndCreateDirectoryTakeBackslashPaths)
{
    const std::string sub = win_dir() + "\\\\LIB";
    EXPECT_FALSE(SetCurrentDirectoryA(sub.c_str()));
    EXPECT_TRUE(CreateDirectoryA(sub.c_str(), nullptr));
    EXPECT_FALSE(CreateDirectoryA(sub.c_str(), nullptr));
    EXPECT_TRUE(SetCurrentDirectoryA(sub.c_str()));
    char buffer[4096];
    ASSERT_NE(getcwd(buffer, sizeof buffer), nullptr);
    EXPECT_EQ(std::string(buffer), dir / "LIB");
}

TEST_F(HostLayer, SearchReportsMatchesWithTheirAttributes)
{
    write_file("b.dcu", "b");
    write_file("A.DCU", "a");
    write_file("ro.dcu", "r", 0444);
    write_file("other.txt", "o");
    write_file("back\\slash.dcu", "x");
    ASSERT_EQ(mkdir("folder.dcu", 0755), 0);

    // A match whose name holds a backslash is not reported (no path could
    // name it), and the search says that it passed one over.
    EXPECT_EQ(search("*.dcu", ERROR_INVALID_NAME),
              (std::vector<std::string>{"A.DCU", "b.dcu", "folder.dcu", "ro.dcu"}));
    EXPECT_EQ(search("*.txt"), std::vector<std::string>{"other.txt"}) << "the backslashed name is no match here";

    WIN32_FIND_DATAA data;
    HANDLE handle = FindFirstFileA("folder.dcu", &data);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    EXPECT_NE(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
    FindClose(handle);

    handle = FindFirstFileA("ro.dcu", &data);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_READONLY);
    FindClose(handle);

    handle = FindFirstFileA("b.dcu", &data);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(data.dwFileAttributes, FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(data.nFileSizeLow, 1u);
    FindClose(handle);
}

TEST_F(HostLayer, SearchWithoutAMatchSaysSo)
{
    write_file("a.txt", "a");
    WIN32_FIND_DATAA data;
    EXPECT_EQ(FindFirstFileA("*.dcu", &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(search(".*").empty()) << "never . or ..";
    EXPECT_EQ(search("*"), std::vector<std::string>{"a.txt"});
    EXPECT_EQ(FindFirstFileA("missing\\*.dcu", &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST_F(HostLayer, DeletingMatchesDuringTheSearchNeitherSkipsNorRepeats)
{
    std::vector<std::string> expected;
    for (int i = 0; i < 3000; ++i) {
        const std::string name = "unit" + std::to_string(i) + ".dcu";
        write_file(name, name);
        expected.push_back(name);
    }
    std::sort(expected.begin(), expected.end());

    std::vector<std::string> seen;
    WIN32_FIND_DATAA data;
    HANDLE handle = FindFirstFileA("*.dcu", &data);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    do {
        seen.push_back(data.cFileName);
        EXPECT_TRUE(DeleteFileA(data.cFileName));
    } while (FindNextFileA(handle, &data));
    FindClose(handle);
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, expected);
    EXPECT_TRUE(list(dir.path()).empty());
}

TEST_F(HostLayer, CopyWritesContentsAndPermissionBitsAndReplaces)
{
    ASSERT_EQ(mkdir("LIB", 0755), 0);
    std::string big(300000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<char>(i * 7);
    }
    write_file("a.dcu", big, 0640);
    write_file("LIB/a.dcu", "old", 0644);

    const std::string target = win_dir() + "\\LIB\\a.dcu";
    EXPECT_TRUE(copy_file_durably("a.dcu", target.c_str(), FALSE));
    EXPECT_EQ(read_file("LIB/a.dcu"), big);
    EXPECT_EQ(mode_of("LIB/a.dcu"), 0640u);
    EXPECT_EQ(read_file("a.dcu"), big);
    EXPECT_EQ(list("LIB"), std::vector<std::string>{"a.dcu"}) << "no temporary left";

    write_file("b.dcu", "new b");
    write_file("LIB/b.dcu", "old b");
    EXPECT_FALSE(copy_file_durably("b.dcu", (win_dir() + "\\LIB\\b.dcu").c_str(), TRUE));
    EXPECT_EQ(read_file("LIB/b.dcu"), "old b");
    EXPECT_EQ(list("LIB"), (std::vector<std::string>{"a.dcu", "b.dcu"}));
}

TEST_F(HostLayer, CopyFailsCleanlyForWhatCannotBeCopied)
{
    ASSERT_EQ(mkdir("LIB", 0755), 0);
    ASSERT_EQ(mkdir("folder.dcu", 0755), 0);
    ASSERT_EQ(mkdir("LIB/taken.dcu", 0755), 0);
    ASSERT_EQ(mkfifo("pipe.dcu", 0644), 0);
    write_file("taken.dcu", "t");
    const std::string lib = win_dir() + "\\LIB\\";

    // Each with the reason GetLastError gives: errno's, or the refusal's.
    EXPECT_FALSE(copy_file_durably("missing.dcu", (lib + "missing.dcu").c_str(), FALSE));
    EXPECT_EQ(GetLastError(), error_from_errno(ENOENT));
    EXPECT_FALSE(copy_file_durably("folder.dcu", (lib + "folder.dcu").c_str(), FALSE));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(copy_file_durably("pipe.dcu", (lib + "pipe.dcu").c_str(), FALSE)) << "and must not block";
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(copy_file_durably("taken.dcu", (lib + "taken.dcu").c_str(), FALSE)) << "destination is a folder";
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(copy_file_durably("taken.dcu", (win_dir() + "\\NOLIB\\taken.dcu").c_str(), FALSE));
    EXPECT_EQ(GetLastError(), error_from_errno(ENOENT));
    write_file("LIB/ro.dcu", "old", 0444);
    write_file("ro.dcu", "new");
    EXPECT_FALSE(copy_file_durably("ro.dcu", (lib + "ro.dcu").c_str(), FALSE)) << "read-only destination";
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(copy_file_durably("ro.dcu", (lib + "ro.dcu").c_str(), TRUE)) << "existing destination";
    EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
    EXPECT_EQ(list("LIB"), (std::vector<std::string>{"ro.dcu", "taken.dcu"}));
}

TEST_F(HostLayer, CopyOntoItselfThroughALinkedFolderIsRefused)
{
    ASSERT_EQ(symlink(".", "LIB"), 0);
    write_file("a.dcu", "only copy");
    EXPECT_FALSE(copy_file_durably("a.dcu", (win_dir() + "\\LIB\\a.dcu").c_str(), FALSE));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(read_file("a.dcu"), "only copy");
}

TEST_F(HostLayer, CopyThatFailsPartWayLeavesTheOldDestinationAndNoTemporary)
{
    ASSERT_EQ(mkdir("LIB", 0755), 0);
    write_file("big.dcu", std::string(256 * 1024, 'n'));
    write_file("LIB/big.dcu", "old");

    // Writing past the file size limit fails with EFBIG instead of a signal.
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous_action;
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &previous_action), 0);
    struct rlimit previous_limit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous_limit), 0);
    struct rlimit small = previous_limit;
    small.rlim_cur = 64 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);

    const BOOL copied = copy_file_durably("big.dcu", (win_dir() + "\\LIB\\big.dcu").c_str(), FALSE);

    setrlimit(RLIMIT_FSIZE, &previous_limit);
    sigaction(SIGXFSZ, &previous_action, nullptr);
    EXPECT_FALSE(copied);
    EXPECT_EQ(read_file("LIB/big.dcu"), "old");
    EXPECT_EQ(list("LIB"), std::vector<std::string>{"big.dcu"});
}

// The temporary's name is longer than a short unit's, so a path to it would
// pass PATH_MAX where the destination's own path does not: the copy must
// reach every destination a plain open-and-write reaches. Destinations from
// well below to beyond PATH_MAX, each next to the same plain copy in a folder
// of the same length.
TEST_F(HostLayer, CopyReachesEveryDestinationAPlainCopyReaches)
{
    write_file("s.dcu", "short unit");
    // A base folder of 3860 characters, in components of at most 200.
    std::string base = dir.path();
    while (base.size() < 3860) {
        base += "/" + std::string(std::min<std::size_t>(200, 3860 - base.size() - 1), 'd');
        ASSERT_EQ(mkdir(base.c_str(), 0755), 0) << base.size();
    }
    ASSERT_EQ(base.size(), 3860u);
    const std::size_t name_length = std::strlen("s.dcu");
    for (const std::size_t destination_length :
         {4000u, 4060u, 4070u, 4078u, 4080u, 4090u, 4094u, 4095u, 4096u, 4100u}) {
        SCOPED_TRACE(destination_length);
        const std::size_t folder_length = destination_length - 1 - name_length;
        const std::size_t last = folder_length - base.size() - 1;
        const std::string folder = base + "/" + std::string(last, 'q');
        const std::string plain_folder = base + "/" + std::string(last, 'p');
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(plain_folder.c_str(), 0755), 0);

        const std::string plain_destination = plain_folder + "/s.dcu";
        const int plain = open(plain_destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const bool plain_copied = plain >= 0 && write(plain, "short unit", 10) == 10;
        if (plain >= 0) {
            close(plain);
        }

        std::string destination = folder + "/s.dcu";
        ASSERT_EQ(destination.size(), destination_length);
        for (char& c : destination) {
            c = c == '/' ? '\\' : c;
        }
        // Every step works relative to the open folder, whose own path is
        // shorter than PATH_MAX here: the copy reaches these destinations
        // all, also those beyond PATH_MAX that a copy by path cannot reach.
        const bool copied = copy_file_durably("s.dcu", destination.c_str(), FALSE) != FALSE;
        EXPECT_TRUE(copied) << (plain_copied ? "a plain copy reached it" : "its folder can be opened");
        if (copied) {
            EXPECT_EQ(list(folder), std::vector<std::string>{"s.dcu"});
            // Read relative to the folder too: its path may pass PATH_MAX.
            const int folder_fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
            const int fd = openat(folder_fd, "s.dcu", O_RDONLY);
            char contents[32] = "";
            const ssize_t got = fd >= 0 ? read(fd, contents, sizeof contents - 1) : -1;
            EXPECT_EQ(std::string(contents, got > 0 ? static_cast<std::size_t>(got) : 0), "short unit");
            close(fd);
            close(folder_fd);
        }
    }
    // Both sides of the limit were met.
    EXPECT_TRUE(exists(base + "/" + std::string(4000 - 1 - name_length - base.size() - 1, 'p') + "/s.dcu"));
    EXPECT_FALSE(exists(base + "/" + std::string(4100 - 1 - name_length - base.size() - 1, 'p') + "/s.dcu"));
    EXPECT_EQ(read_file("s.dcu"), "short unit");
}

TEST_F(HostLayer, DeleteRefusesFoldersAndReadOnlyFilesEvenForRoot)
{
    write_file("plain.dcu", "p");
    write_file("ro.dcu", "r", 0444);
    write_file("owner-writable.dcu", "w", 0200);
    ASSERT_EQ(mkdir("folder.dcu", 0755), 0);

    EXPECT_TRUE(DeleteFileA("plain.dcu"));
    EXPECT_FALSE(DeleteFileA("ro.dcu"));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(DeleteFileA("folder.dcu"));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(DeleteFileA("missing.dcu"));
    EXPECT_EQ(GetLastError(), error_from_errno(ENOENT));
    EXPECT_TRUE(DeleteFileA("owner-writable.dcu"));
    EXPECT_EQ(list(dir.path()), (std::vector<std::string>{"folder.dcu", "ro.dcu"}));
}

TEST_F(HostLayer, DeleteRemovesALinkNotWhatItPointsTo)
{
    write_file("target.txt", "t", 0444);
    ASSERT_EQ(symlink("target.txt", "link.dcu"), 0);
    EXPECT_TRUE(DeleteFileA("link.dcu"));
    EXPECT_EQ(read_file("target.txt"), "t");
}

// The sweep runs before a copy into another folder than the one swept last,
// and again at the first copy after start_retry_budget; not at every copy.
TEST_F(HostLayer, SweepRunsWhenTheFolderChangesAndInEachPass)
{
    ASSERT_EQ(mkdir("LIB", 0755), 0);
    ASSERT_EQ(mkdir("OTHER", 0755), 0);
    write_file("a.dcu", "a");
    const std::string ended = contract_forms::temporary_name(ended_process(), 0);
    // Ours, left by a removal that failed: never in use between copies.
    const std::string own = contract_forms::temporary_name(getpid(), 999999);
    const std::string running = contract_forms::temporary_name(getppid(), 0);
    auto copy_into = [this](const char* folder) {
        EXPECT_TRUE(copy_file_durably("a.dcu", (win_dir() + "\\" + folder + "\\a.dcu").c_str(), FALSE)) << folder;
    };

    start_retry_budget();
    write_file("LIB/" + ended, "stale");
    write_file("LIB/" + own, "stale");
    write_file("LIB/" + running, "in use");
    copy_into("LIB");
    EXPECT_EQ(list("LIB"), (std::vector<std::string>{running, "a.dcu"})) << "the first copy into LIB sweeps it";

    write_file("LIB/" + ended, "stale");
    write_file("OTHER/" + ended, "stale");
    copy_into("LIB");
    EXPECT_TRUE(exists("LIB/" + ended)) << "LIB was swept in this pass already";
    copy_into("OTHER");
    EXPECT_EQ(list("OTHER"), std::vector<std::string>{"a.dcu"}) << "another folder is swept at its first copy";
    write_file("OTHER/" + ended, "stale");
    copy_into("OTHER");
    EXPECT_TRUE(exists("OTHER/" + ended)) << "OTHER was the last folder swept";
    copy_into("LIB");
    EXPECT_EQ(list("LIB"), (std::vector<std::string>{running, "a.dcu"})) << "back to LIB after another folder";

    write_file("LIB/" + ended, "stale");
    start_retry_budget();
    copy_into("LIB");
    EXPECT_EQ(list("LIB"), (std::vector<std::string>{running, "a.dcu"})) << "a new pass sweeps LIB again";
}

// How long one wait_before_retry takes, in a fresh pass so that the budget
// never cuts it short.
long timed_wait(DWORD error, DWORD attributes, int tries, bool* waited)
{
    start_retry_budget();
    const auto start = std::chrono::steady_clock::now();
    *waited = wait_before_retry(error, attributes, tries);
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// What a wait may take beyond its length on a busy machine.
constexpr long timing_slack_ms = 100;

// Which failures of a removal are waited for: access denied never passes on
// the host, where it is the permission bits' and not another process's hold.
// One that is not waited for returns at once.
TEST(Retry, OnlyFailuresThatMayPassAreWaitedFor)
{
    struct retry_case {
        const char* name;
        DWORD error;
        DWORD attributes;
        bool waits;
    };
    const retry_case cases[] = {
        {"interrupted", error_from_errno(EINTR), FILE_ATTRIBUTE_NORMAL, true},
        {"busy", error_from_errno(EBUSY), FILE_ATTRIBUTE_NORMAL, true},
        {"permission bits", error_from_errno(EACCES), FILE_ATTRIBUTE_NORMAL, false},
        {"not permitted", error_from_errno(EPERM), FILE_ATTRIBUTE_NORMAL, false},
        {"read-only", ERROR_ACCESS_DENIED, FILE_ATTRIBUTE_READONLY, false},
        {"refused by the layer", ERROR_ACCESS_DENIED, FILE_ATTRIBUTE_NORMAL, false},
        {"missing", error_from_errno(ENOENT), FILE_ATTRIBUTE_NORMAL, false},
        {"full disk", error_from_errno(ENOSPC), FILE_ATTRIBUTE_NORMAL, false},
        {"name too long", error_from_errno(ENAMETOOLONG), FILE_ATTRIBUTE_NORMAL, false},
    };
    for (const retry_case& c : cases) {
        bool waited = false;
        const long took = timed_wait(c.error, c.attributes, 1, &waited);
        EXPECT_EQ(waited, c.waits) << c.name;
        if (c.waits) {
            EXPECT_GE(took, long{contract::first_wait_ms}) << c.name << ": the first wait is 10 ms";
            EXPECT_LT(took, long{contract::first_wait_ms} + timing_slack_ms) << c.name << ": the first wait is 10 ms";
        } else {
            EXPECT_LT(took, timing_slack_ms) << c.name;
        }
    }
}

// The first wait is 10 ms, not just under the slack: the shortest of ten,
// which the machine's load seldom stretches all alike, stays under three
// times it.
TEST(Retry, TheFirstWaitIsTenMs)
{
    long shortest = -1;
    for (int i = 0; i < 10; ++i) {
        bool waited = false;
        const long took = timed_wait(error_from_errno(EBUSY), FILE_ATTRIBUTE_NORMAL, 1, &waited);
        ASSERT_TRUE(waited);
        shortest = shortest < 0 || took < shortest ? took : shortest;
    }
    EXPECT_GE(shortest, long{contract::first_wait_ms});
    EXPECT_LT(shortest, 3 * long{contract::first_wait_ms}) << "the shortest of ten first waits";
}

// The waits start at 10 ms and grow with the tries, never past 500 ms.
TEST(Retry, WaitsGrowWithTheTriesUpTo500Ms)
{
    long before = 0;
    for (int tries : {1, 2, 3, 5, 8, 40}) {
        bool waited = false;
        const long took = timed_wait(error_from_errno(EBUSY), FILE_ATTRIBUTE_NORMAL, tries, &waited);
        EXPECT_TRUE(waited) << "try " << tries;
        if (tries == 1) {
            EXPECT_GE(took, long{contract::first_wait_ms}) << "the first wait";
        }
        // A wait takes at least its length and less than the slack more, so
        // one no shorter than the one before ends at most the slack earlier.
        EXPECT_GT(took + timing_slack_ms, before) << "try " << tries << ": the waits never shrink";
        EXPECT_LT(took, long{contract::longest_wait_ms} + timing_slack_ms) << "try " << tries;
        before = took;
    }
    // They do grow to the longest: a held file is looked at again every
    // half second, not every 10 ms.
    EXPECT_GE(before, long{contract::longest_wait_ms}) << "the wait after many tries";
}

} // namespace
