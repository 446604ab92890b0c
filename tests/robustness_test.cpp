// The real program, built for the host, meeting real faults: copies cut short,
// a full or read-only file system, sources that vanish mid-run, a LIB that
// cannot be made or used, paths at the edges of the buffers, odd names and
// links. Each run is judged on a snapshot of the whole temporary tree before
// and after it: what moved is whole in LIB, everything else is exactly as it
// was, and the box and the exit code say how it went.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host_fixture.h"
#include "syscall_trace.h"
#include "test_contract.h"

namespace
{

using namespace host_fixture;

const std::string success = contract::success_text;
const std::string failure = contract::failure_text;
const std::string argv0 = "quarnel-install";

// ---------------------------------------------------------------------------
// Snapshots

struct node {
    char kind = '?';   // f file, d folder, l link, p pipe, s socket
    std::string data;  // a file's contents, a link's target
    unsigned mode = 0; // permission bits, not for links

    bool operator==(const node& other) const { return kind == other.kind && data == other.data && mode == other.mode; }
};

// Every entry under a root, by its path relative to the root, links not
// followed.
using snapshot = std::map<std::string, node>;

void take(const std::string& root, const std::string& relative, snapshot* into)
{
    const std::string path = relative.empty() ? root : root + "/" + relative;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        return;
    }
    node& n = (*into)[relative];
    n.mode = st.st_mode & 07777;
    if (S_ISDIR(st.st_mode)) {
        n.kind = 'd';
        for (const std::string& name : list(path)) {
            take(root, relative.empty() ? name : relative + "/" + name, into);
        }
    } else if (S_ISLNK(st.st_mode)) {
        n.kind = 'l';
        n.mode = 0;
        std::vector<char> target(4096);
        const ssize_t got = readlink(path.c_str(), target.data(), target.size());
        n.data.assign(target.data(), got > 0 ? static_cast<std::size_t>(got) : 0);
    } else if (S_ISREG(st.st_mode)) {
        n.kind = 'f';
        n.data = read_file(path);
    } else {
        n.kind = S_ISFIFO(st.st_mode) ? 'p' : S_ISSOCK(st.st_mode) ? 's' : 'o';
    }
}

snapshot take_snapshot(const std::string& root)
{
    snapshot taken;
    take(root, "", &taken);
    return taken;
}

std::string printable(const std::string& text)
{
    std::string shown;
    for (unsigned char c : text.substr(0, 40)) {
        if (c >= 32 && c < 127 && c != '\\') {
            shown += static_cast<char>(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            shown += escaped;
        }
    }
    return text.size() > 40 ? shown + "... (" + std::to_string(text.size()) + " bytes)" : shown;
}

std::string describe(const node& n)
{
    std::ostringstream out;
    out << n.kind << " " << std::oct << n.mode << " \"" << printable(n.data) << "\"";
    return out.str();
}

// Every difference, one per line; empty when there is none.
std::string differences(const snapshot& want, const snapshot& got)
{
    std::string text;
    for (const auto& [path, n] : want) {
        const auto found = got.find(path);
        if (found == got.end()) {
            text += "missing: " + printable(path) + "\n";
        } else if (!(found->second == n)) {
            text += "changed: " + printable(path) + ": want " + describe(n) + ", got " + describe(found->second) + "\n";
        }
    }
    for (const auto& [path, n] : got) {
        if (want.count(path) == 0) {
            text += "unexpected: " + printable(path) + " " + describe(n) + "\n";
        }
    }
    return text;
}

// ---------------------------------------------------------------------------
// Running the program

// Runs the installer in dir; in_child runs in the child, in dir, just before
// the program starts.
run_result run_in(const std::string& dir, const std::function<void()>& in_child = {})
{
    return run_installer(dir, argv0, {}, in_child);
}

// A tmpfs mounted for the length of a test, where mounting is permitted.
class tmpfs_mount
{
  public:
    tmpfs_mount(const std::string& path, const std::string& options) : path_(path)
    {
        mounted_ = mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
        error_ = errno;
    }
    ~tmpfs_mount()
    {
        if (mounted_) {
            umount2(path_.c_str(), MNT_DETACH);
        }
    }
    tmpfs_mount(const tmpfs_mount&) = delete;
    tmpfs_mount& operator=(const tmpfs_mount&) = delete;

    bool mounted() const { return mounted_; }
    std::string why_not() const { return "cannot mount a tmpfs here: " + std::string(std::strerror(error_)); }
    bool make_read_only() const
    {
        return mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) == 0;
    }

  private:
    std::string path_;
    bool mounted_ = false;
    int error_ = 0;
};

unsigned current_umask()
{
    const mode_t mask = umask(022);
    umask(mask);
    return mask;
}

// ---------------------------------------------------------------------------
// The fixture: a temporary root holding the working folder and a folder
// outside it that links point into. The whole root is snapshotted.

// What becomes of one entry of the working folder; entries not named stay.
enum class fate {
    moved,  // its contents (a link's target's) whole in LIB, gone from the working folder
    copied, // whole in LIB and still in the working folder
    gone,   // removed by the test itself while the program ran
};

class Robust : public ::testing::Test
{
  protected:
    temp_dir root;
    std::string work = root / "work";
    std::string outside = root / "outside";

    void SetUp() override
    {
        ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
        write_file(outside + "/keep.bin", std::string("outside\0data", 12));
    }

    std::string lib() const { return work + "/" + contract::target_folder; }

    std::string relative(const std::string& path) const { return path.substr(root.path().size() + 1); }

    struct plan {
        snapshot want;
        int exit_code;
    };

    // Taken just before the run: the tree as it is now, changed by the fates,
    // with LIB there afterwards when lib_after says so.
    plan plan_for(int exit_code, const std::map<std::string, fate>& fates, bool lib_after = true) const
    {
        plan p{take_snapshot(root.path()), exit_code};
        const std::string lib_key = relative(lib());
        if (lib_after && p.want.count(lib_key) == 0) {
            p.want[lib_key] = node{'d', "", 0777 & ~current_umask()};
        }
        for (const auto& [name, what] : fates) {
            const std::string source = work + "/" + name;
            if (what != fate::gone) {
                struct stat st;
                EXPECT_EQ(stat(source.c_str(), &st), 0) << name;
                // The copy carries the permission bits, never set-id bits,
                // and is never read-only: with no write bit, the owner's.
                const unsigned mode = st.st_mode & 0777u;
                p.want[relative(lib() + "/" + name)] =
                    node{'f', read_file(source), (mode & 0222u) != 0 ? mode : mode | 0200u};
            }
            if (what != fate::copied) {
                p.want.erase(relative(source));
            }
        }
        return p;
    }

    void check(const plan& p, const run_result& result) const
    {
        EXPECT_EQ(result.exit_code, p.exit_code);
        EXPECT_EQ(p.exit_code == 0 ? result.output : first_line(result.output),
                  box_line(p.exit_code == 0 ? success : failure, argv0));
        EXPECT_EQ(differences(p.want, take_snapshot(root.path())), "");
    }

    // Makes a folder whose path is exactly length characters long, in steps.
    std::string folder_of_length(std::size_t length) const
    {
        std::string path = root.path();
        if (path.size() + 2 > length) {
            return "";
        }
        std::size_t remaining = length - path.size();
        while (remaining > 0) {
            const std::size_t step = remaining > 201 ? 150 : remaining - 1;
            path += "/" + std::string(step, 'd');
            remaining -= step + 1;
            if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
                return "";
            }
        }
        return path;
    }
};

std::string name_of_length(std::size_t length, char fill)
{
    return std::string(length - 4, fill) + ".dcu";
}

// ---------------------------------------------------------------------------
// Copies cut short

TEST_F(Robust, CopyCutShortByTheFileSizeLimitLeavesTheSourceAndTheOldCopy)
{
    write_file(work + "/big.dcu", std::string(1 << 20, 'B'));
    write_file(work + "/small.dcu", std::string(1024, 's'));
    ASSERT_EQ(mkdir(lib().c_str(), 0755), 0);
    write_file(lib() + "/big.dcu", "old big");

    const plan p = plan_for(1, {{"small.dcu", fate::moved}});
    check(p, run_in(work, [] {
              // Writing past the limit then fails with EFBIG instead of ending
              // the program.
              signal(SIGXFSZ, SIG_IGN);
              const struct rlimit limit = {64 * 1024, 64 * 1024};
              setrlimit(RLIMIT_FSIZE, &limit);
          }));
}

TEST_F(Robust, FullFileSystemLeavesWhatDoesNotFitAndMovesWhatDoes)
{
    const tmpfs_mount small(work, "size=1m,mode=0755");
    if (!small.mounted()) {
        GTEST_SKIP() << small.why_not();
    }
    // 700 KiB of 1 MiB used: the small file's copy fits, the big one's not.
    write_file(work + "/big.dcu", std::string(600 * 1024, 'B'));
    write_file(work + "/small.dcu", std::string(100 * 1024, 's'));

    const plan p = plan_for(1, {{"small.dcu", fate::moved}});
    check(p, run_in(work));
}

TEST_F(Robust, ReadOnlyFileSystemKeepsEverySource)
{
    for (const bool lib_exists : {false, true}) {
        SCOPED_TRACE(lib_exists ? "LIB there already" : "LIB missing");
        const tmpfs_mount frozen(work, "size=1m,mode=0755");
        if (!frozen.mounted()) {
            GTEST_SKIP() << frozen.why_not();
        }
        write_file(work + "/a.dcu", "unit a");
        write_file(work + "/b.dcu", "unit b");
        if (lib_exists) {
            ASSERT_EQ(mkdir(lib().c_str(), 0755), 0);
        }
        ASSERT_TRUE(frozen.make_read_only());

        const plan p = plan_for(1, {}, lib_exists);
        check(p, run_in(work));
    }
}

// ---------------------------------------------------------------------------
// Sources that vanish while the program runs, at a chosen system call

struct vanishing_case {
    const char* name;
    const char* what; // the system call the program is stopped at
    std::string path; // its path argument, as the program writes it
    fate of_b;
    int exit_code;
};

void PrintTo(const vanishing_case& c, std::ostream* out)
{
    *out << c.name;
}

class Vanishing : public Robust, public ::testing::WithParamInterface<vanishing_case>
{
};

TEST_P(Vanishing, IsNeverCountedAsInstalledWithoutAWholeCopy)
{
    const vanishing_case& c = GetParam();
    for (const char* name : {"a.dcu", "b.dcu", "c.dcu"}) {
        write_file(work + "/" + name, std::string("unit ") + name);
    }

    const plan p = plan_for(c.exit_code, {{"a.dcu", fate::moved}, {"b.dcu", c.of_b}, {"c.dcu", fate::moved}});
    const std::string source = work + "/b.dcu";
    bool removed = false;
    const syscall_trace::outcome run = syscall_trace::run(work, argv0, [&](const syscall_trace::call& next) {
        if (next.name != c.what) {
            return syscall_trace::verdict::go_on;
        }
        // A path starting with '/' stands for any path ending in it.
        for (const std::string& path : next.paths) {
            const bool tail = c.path[0] == '/' && path.size() >= c.path.size() &&
                              path.compare(path.size() - c.path.size(), c.path.size(), c.path) == 0;
            if (path == c.path || tail) {
                removed = unlink(source.c_str()) == 0;
                return syscall_trace::verdict::let_go;
            }
        }
        return syscall_trace::verdict::go_on;
    });
    if (!run.traced) {
        if (syscall_trace::refusal_allowed()) {
            GTEST_SKIP() << "ptrace is refused here, which this build allows";
        }
        FAIL()
            << "ptrace was refused, or none of the program's calls was seen: it cannot be stopped at its system calls";
    }
    ASSERT_TRUE(removed) << "the program never made the call: " << c.what << " " << c.path;
    check(p, {run.exit_code, run.output});
}

const vanishing_case vanishing_cases[] = {
    // Reported by the search, gone when its copy opens it: not installed.
    {"BeforeItsCopy", "open", "b.dcu", fate::gone, 1},
    // Its copy is about to be renamed into place: whole in LIB, and the
    // delete that finds nothing changes nothing.
    {"BetweenItsCopyAndItsDelete", "rename", std::string("/") + contract::target_folder + "/b.dcu", fate::moved, 0},
};

INSTANTIATE_TEST_SUITE_P(Source, Vanishing, ::testing::ValuesIn(vanishing_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------
// A LIB that cannot be made or used (a plain file in its place is covered by
// the program's own tests)

struct lib_case {
    const char* name;
    std::function<void(const std::string& lib, const std::string& outside)> make;
};

void PrintTo(const lib_case& c, std::ostream* out)
{
    *out << c.name;
}

class UnusableLib : public Robust, public ::testing::WithParamInterface<lib_case>
{
};

TEST_P(UnusableLib, KeepsEverySourceAndWritesNothingThroughIt)
{
    write_file(work + "/a.dcu", "unit a");
    write_file(work + "/b.dcu", "unit b");
    GetParam().make(lib(), outside);

    const plan p = plan_for(1, {});
    check(p, run_in(work));
}

const lib_case lib_cases[] = {
    {"DanglingLink",
     [](const std::string& lib, const std::string& outside) {
         ASSERT_EQ(symlink((outside + "/would-be-made").c_str(), lib.c_str()), 0);
     }},
    {"LinkToAFileOutside",
     [](const std::string& lib, const std::string& outside) {
         ASSERT_EQ(symlink((outside + "/keep.bin").c_str(), lib.c_str()), 0);
     }},
    {"Pipe", [](const std::string& lib, const std::string&) { ASSERT_EQ(mkfifo(lib.c_str(), 0644), 0); }},
};

INSTANTIATE_TEST_SUITE_P(Lib, UnusableLib, ::testing::ValuesIn(lib_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Permission bits bind only a user without the privilege to override them:
// run as root, the program is started as nobody.
TEST_F(Robust, FoldersTheUserCannotWriteKeepEverySource)
{
    const bool as_root = geteuid() == 0;
    const uid_t nobody = 65534;
    const struct {
        const char* name;
        bool lib_exists;
        bool lib_writable;
        fate of_sources; // ignored when the run fails
        int exit_code;
    } cases[] = {
        {"LIB cannot be made", false, false, fate::moved, 1},
        {"LIB cannot be written", true, false, fate::moved, 1},
        {"sources cannot be deleted", true, true, fate::copied, 0},
    };
    ASSERT_EQ(chmod(root.path().c_str(), 0755), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        work = root / c.name;
        ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
        write_file(work + "/a.dcu", "unit a");
        write_file(work + "/b.dcu", "unit b");
        if (c.lib_exists) {
            ASSERT_EQ(mkdir(lib().c_str(), 0755), 0);
            if (c.lib_writable && as_root) {
                ASSERT_EQ(chown(lib().c_str(), nobody, nobody), 0);
            }
            if (!c.lib_writable && !as_root) {
                ASSERT_EQ(chmod(lib().c_str(), 0555), 0);
            }
        }
        ASSERT_EQ(chmod(work.c_str(), 0555), 0);

        std::map<std::string, fate> fates;
        if (c.exit_code == 0) {
            fates = {{"a.dcu", c.of_sources}, {"b.dcu", c.of_sources}};
        }
        const plan p = plan_for(c.exit_code, fates, c.lib_exists);
        check(p, run_in(work, [as_root] {
                  if (as_root && (setgid(nobody) != 0 || setuid(nobody) != 0)) {
                      _exit(124);
                  }
              }));
    }
}

// ---------------------------------------------------------------------------
// Paths at the edges of the buffers: the start folder has room for 498
// characters, and the target path for 511: the folder, "\LIB\" and the name.

TEST_F(Robust, FoldersAndNamesAreActedOnExactlyWhenTheyFit)
{
    const std::size_t dir_room = contract::longest_working_folder;
    const std::size_t target_room = contract::longest_unit_path;
    for (const std::size_t length : {dir_room - 8, dir_room, dir_room + 1, std::size_t{620}}) {
        SCOPED_TRACE("working folder of " + std::to_string(length) + " characters");
        work = folder_of_length(length);
        if (work.empty()) {
            GTEST_SKIP() << "the temporary folder's path is too long to build these";
        }
        const bool acted_on = length <= dir_room;
        const std::size_t name_room =
            target_room - std::min(length + std::strlen(contract::target_folder) + 2, target_room);

        // First the names that fit, the longest exactly; then one a character
        // longer, on its own.
        std::map<std::string, fate> fates;
        for (const std::size_t name_length : std::set<std::size_t>{8, name_room}) {
            if (name_length >= 5) {
                const std::string name = name_of_length(name_length, 'f');
                write_file(work + "/" + name, "unit " + name);
                if (acted_on) {
                    fates[name] = fate::moved;
                }
            }
        }
        const plan fitting = plan_for(acted_on ? 0 : 1, fates, acted_on);
        check(fitting, run_in(work));

        if (acted_on) {
            const std::string too_long = name_of_length(name_room + 1, 'x');
            write_file(work + "/" + too_long, "unit " + too_long);
            const plan over = plan_for(1, {});
            check(over, run_in(work));
        }
    }
}

TEST_F(Robust, DeletedWorkingFolderIsNotActedOn)
{
    const plan p = [this] {
        plan before = plan_for(1, {}, false);
        before.want.erase(relative(work));
        return before;
    }();
    const std::string folder = work;
    check(p, run_in(work, [&folder] { rmdir(folder.c_str()); }));
}

// ---------------------------------------------------------------------------
// Names

// A line of the failure box (after its first line) that starts with text.
bool has_line_starting(const std::string& output, const std::string& text)
{
    return output.find("\n" + text) != std::string::npos;
}

TEST_F(Robust, OddNamesMoveWholeAndBackslashedOnesAreNeverTouched)
{
    // A name holding a backslash cannot be written as a Win32 path: the
    // search never reports it, and never hands it on (it would name another
    // file), but it does not pass it over in silence either: the search ends
    // as broken off, and the run reports failure.
    const std::vector<std::string> backslashed = {"back\\slash.dcu", "..\\..\\up.dcu", "\\.dcu",
                                                  std::string(contract::target_folder) + "\\x.dcu"};
    const std::vector<std::string> moving = {
        "--help.dcu",    "- .dcu",       "-rf .dcu",
        ".dcu",          "..dcu",        "...dcu",
        "a..b.dcu",      " .dcu",        "two  spaces.dcu",
        "\x80\xff.dcu",  "\xc3\x28.dcu", "caf\xc3\xa9.DCU",
        "new\nline.dcu", "tab\t.dcu",    "*.dcu",
        "?.dcu",         "[ab].dcu",     "%s%n%x.dcu",
        "$(echo).dcu",   "empty.dcu",    name_of_length(255, 'n'),
    };
    for (const std::string& name : backslashed) {
        write_file(work + "/" + name, "stays: " + name);
    }
    std::map<std::string, fate> fates;
    for (const std::string& name : moving) {
        write_file(work + "/" + name, name == "empty.dcu" ? "" : "unit " + name);
        fates[name] = fate::moved;
    }

    const plan p = plan_for(1, fates);
    const run_result result = run_in(work);
    check(p, result);
    EXPECT_TRUE(has_line_starting(result.output, std::string(contract::problem_search_broke_off) + ": "))
        << result.output;
}

// With nothing but backslashed matches there is no match to report at all:
// the search cannot start, and the run says so.
TEST_F(Robust, OnlyBackslashedMatchesAreReported)
{
    write_file(work + "/back\\slash.dcu", "stays");
    write_file(work + "/readme.txt", "not a match");

    const plan p = plan_for(1, {});
    const run_result result = run_in(work);
    check(p, result);
    EXPECT_TRUE(has_line_starting(result.output, std::string(contract::problem_search_not_started) + ": "))
        << result.output;
}

// A set-id file of another user, installed by root, must not become a
// set-id program of root's.
TEST_F(Robust, CopiesNeverCarrySetIdBits)
{
    write_file(work + "/tool.dcu", "#!/bin/sh\n", 06755);
    if (geteuid() == 0) {
        ASSERT_EQ(chown((work + "/tool.dcu").c_str(), 65534, 65534), 0);
        ASSERT_EQ(chmod((work + "/tool.dcu").c_str(), 06755), 0);
    }
    write_file(work + "/sticky.dcu", "s", 01644);

    const plan p = plan_for(0, {{"tool.dcu", fate::moved}, {"sticky.dcu", fate::moved}});
    check(p, run_in(work));
}

// Windows refuses to replace a read-only file, so a read-only unit that
// stayed beside its copy cannot be installed again over that copy.
TEST_F(Robust, ReadOnlyCopyInLibIsNotReplaced)
{
    write_file(work + "/ro.dcu", "read only", 0444);
    write_file(work + "/a.dcu", "unit a");

    const plan first = plan_for(0, {{"ro.dcu", fate::copied}, {"a.dcu", fate::moved}});
    check(first, run_in(work));

    // The copy is not read-only; made so by the user, it is respected.
    ASSERT_EQ(chmod((lib() + "/ro.dcu").c_str(), 0444), 0);
    ASSERT_EQ(chmod((work + "/ro.dcu").c_str(), 0644), 0);
    write_file(work + "/ro.dcu", "read only, changed", 0444);
    const plan second = plan_for(1, {});
    check(second, run_in(work));
}

// ---------------------------------------------------------------------------
// Links and other entries named like a match.
//
// The search reports what a link points to, as Windows does:
// - a link to a file is installed as a regular file holding the target's
//   contents, and then the link (never its target) is removed;
// - a link to a folder is a folder, and is left;
// - a link that leads nowhere (dangling, looping, or to a target already
//   moved) cannot be copied: it stays, and the run fails;
// - a link to the very copy in LIB is refused, or the delete after it would
//   remove the only copy;
// - pipes and sockets are no files: they stay, and the run fails.

struct entry_case {
    const char* name;
    std::function<void(const std::string& work, const std::string& outside)> make;
    std::map<std::string, fate> fates;
    int exit_code;
};

void PrintTo(const entry_case& c, std::ostream* out)
{
    *out << c.name;
}

class NamedLikeAMatch : public Robust, public ::testing::WithParamInterface<entry_case>
{
};

TEST_P(NamedLikeAMatch, IsHandledAsWhatItIs)
{
    const entry_case& c = GetParam();
    write_file(work + "/target.txt", "target inside");
    write_file(outside + "/read-only.bin", "read-only target", 0444);
    ASSERT_EQ(mkdir((work + "/sub").c_str(), 0755), 0);
    write_file(work + "/sub/deep.dcu", "deep");
    c.make(work, outside);

    const plan p = plan_for(c.exit_code, c.fates);
    check(p, run_in(work));
}

void link_to(const std::string& target, const std::string& link)
{
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0) << link;
}

const entry_case entry_cases[] = {
    {"LinkToAFileInside",
     [](const std::string& w, const std::string&) { link_to("target.txt", w + "/in.dcu"); },
     {{"in.dcu", fate::moved}},
     0},
    {"LinkToAFileOutside",
     [](const std::string& w, const std::string& o) { link_to(o + "/keep.bin", w + "/out.dcu"); },
     {{"out.dcu", fate::moved}},
     0},
    {"RelativeLinkToAFileOutside",
     [](const std::string& w, const std::string&) { link_to("../outside/keep.bin", w + "/rel.dcu"); },
     {{"rel.dcu", fate::moved}},
     0},
    {"LinkToAReadOnlyFileOutside",
     [](const std::string& w, const std::string& o) { link_to(o + "/read-only.bin", w + "/ro.dcu"); },
     {{"ro.dcu", fate::moved}},
     0},
    {"LinkToAFolderInside", [](const std::string& w, const std::string&) { link_to("sub", w + "/sub.dcu"); }, {}, 0},
    {"LinkToAFolderOutside", [](const std::string& w, const std::string& o) { link_to(o, w + "/far.dcu"); }, {}, 0},
    {"LinkToLib",
     [](const std::string& w, const std::string&) {
         ASSERT_EQ(mkdir((w + "/" + contract::target_folder).c_str(), 0755), 0);
         link_to(contract::target_folder, w + "/lib.dcu");
     },
     {},
     0},
    {"LinkToItsOwnCopyInLib",
     [](const std::string& w, const std::string&) {
         ASSERT_EQ(mkdir((w + "/" + contract::target_folder).c_str(), 0755), 0);
         write_file(w + "/" + contract::target_folder + "/x.dcu", "the only copy");
         link_to(std::string(contract::target_folder) + "/x.dcu", w + "/x.dcu");
     },
     {},
     1},
    {"DanglingLink", [](const std::string& w, const std::string&) { link_to("nowhere", w + "/gone.dcu"); }, {}, 1},
    {"LinkToItself", [](const std::string& w, const std::string&) { link_to("loop.dcu", w + "/loop.dcu"); }, {}, 1},
    {"LinkToAPipeOutside",
     [](const std::string& w, const std::string& o) {
         ASSERT_EQ(mkfifo((o + "/pipe").c_str(), 0644), 0);
         link_to(o + "/pipe", w + "/pipe.dcu");
     },
     {},
     1},
    {"Pipe",
     [](const std::string& w, const std::string&) { ASSERT_EQ(mkfifo((w + "/p.dcu").c_str(), 0644), 0); },
     {},
     1},
    {"Socket",
     [](const std::string& w, const std::string&) {
         // Bound by a relative name: the folder's path may not fit sun_path.
         const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
         ASSERT_GE(fd, 0);
         sockaddr_un address = {};
         address.sun_family = AF_UNIX;
         std::strcpy(address.sun_path, "s.dcu");
         char previous[4096];
         ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
         ASSERT_EQ(chdir(w.c_str()), 0);
         const int bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
         ASSERT_EQ(chdir(previous), 0);
         close(fd);
         ASSERT_EQ(bound, 0);
     },
     {},
     1},
};

INSTANTIATE_TEST_SUITE_P(Entry, NamedLikeAMatch, ::testing::ValuesIn(entry_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Which of the two the folder lists first is no promise: the link met first
// is installed with its target's contents before the target moves; met after
// the target has moved, it leads nowhere and stays. Either way nothing is
// lost, and the outcome is told truthfully.
TEST_F(Robust, LinkToAnotherMatchIsInstalledOrKeptWhicheverComesFirst)
{
    write_file(work + "/z.dcu", "unit z");
    link_to("z.dcu", work + "/a.dcu");
    const plan link_first = plan_for(0, {{"a.dcu", fate::moved}, {"z.dcu", fate::moved}});
    const plan target_first = plan_for(1, {{"z.dcu", fate::moved}});

    const run_result result = run_in(work);
    check(result.exit_code == 0 ? link_first : target_first, result);
}

} // namespace
