// The real program in a folder that others write into while it runs, or
// wrote into before: links and hard links under a temporary's name, LIB
// swapped for a link back to the working folder (by a process racing the
// run, and exactly at a chosen system call through the tracer), a name
// planted at the very moment the temporary is made. Whatever happens around
// it, no unit is lost and nothing outside the folder changes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "contract_forms.h"
#include "folder_census.h"
#include "host_fixture.h"
#include "syscall_trace.h"
#include "test_contract.h"

namespace
{

using namespace host_fixture;

const std::string argv0 = "quarnel-install";
const std::string success_box = box_line(contract::success_text);
const std::string failure_box = box_line(contract::failure_text);
const std::string lib = contract::target_folder;

bool ends_with(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::string leaf_of(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A temporary's name as the copy makes it, of a process that has ended.
std::string stale_name(pid_t ended, unsigned long n)
{
    return contract_forms::temporary_name(ended, n);
}

struct file_state {
    std::string contents;
    unsigned mode = 0;
    nlink_t links = 0;
};

file_state state_of(const std::string& path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        return {"<missing>", 0, 0};
    }
    return {read_file(path), static_cast<unsigned>(st.st_mode & 07777), st.st_nlink};
}

// ---------------------------------------------------------------------------
// Entries planted in LIB under the exact name of an ended process's
// temporary. The sweep removes only a regular file with no other name: it
// never follows a link, never removes a name of a file that has others,
// never changes a file outside. Beside them a real stale temporary goes, and
// the unit is installed.

struct planted_case {
    const char* name;
    // Plants the entry at path, with what it points to in outside.
    std::function<void(const std::string& path, const std::string& outside)> plant;
};

void PrintTo(const planted_case& c, std::ostream* out)
{
    *out << c.name;
}

class PlantedUnderAStaleName : public ::testing::TestWithParam<planted_case>
{
};

TEST_P(PlantedUnderAStaleName, IsLeftAloneAndTheUnitIsInstalled)
{
    const planted_case& c = GetParam();
    temp_dir dir;
    const std::string work = dir / "work";
    const std::string outside = dir / "outside";
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((work + "/" + lib).c_str(), 0755), 0);
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    write_file(outside + "/file", "outside, read-only", 0444);
    ASSERT_EQ(mkdir((outside + "/folder").c_str(), 0755), 0);
    write_file(outside + "/folder/inner", "inside the outside folder", 0444);
    write_file(work + "/a.dcu", "unit a");

    const pid_t ended = ended_process();
    const std::string planted = work + "/" + lib + "/" + stale_name(ended, 0);
    c.plant(planted, outside);
    const std::string real_stale = work + "/" + lib + "/" + stale_name(ended, 1);
    write_file(real_stale, "a temporary cut short", 0444);

    struct stat planted_before;
    ASSERT_EQ(lstat(planted.c_str(), &planted_before), 0);
    const file_state file_before = state_of(outside + "/file");
    const file_state inner_before = state_of(outside + "/folder/inner");

    const run_result run = run_installer(work, argv0);

    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.output, success_box);
    EXPECT_EQ(read_file(work + "/" + lib + "/a.dcu"), "unit a");
    EXPECT_FALSE(exists(work + "/a.dcu"));
    EXPECT_FALSE(exists(real_stale)) << "a stale temporary of ours goes";
    struct stat planted_after;
    ASSERT_EQ(lstat(planted.c_str(), &planted_after), 0) << "the planted entry was removed";
    EXPECT_EQ(planted_after.st_ino, planted_before.st_ino) << "the planted entry was replaced";
    EXPECT_EQ(planted_after.st_mode, planted_before.st_mode) << "the planted entry changed";
    for (const auto& [path, before] :
         {std::pair{outside + "/file", file_before}, std::pair{outside + "/folder/inner", inner_before}}) {
        const file_state after = state_of(path);
        EXPECT_EQ(after.contents, before.contents) << path;
        EXPECT_EQ(after.mode, before.mode) << path;
        EXPECT_EQ(after.links, before.links) << path;
    }
    EXPECT_EQ(list(outside), (std::vector<std::string>{"file", "folder"}));
}

const planted_case planted_cases[] = {
    {"LinkToAFileOutside",
     [](const std::string& path, const std::string& outside) {
         ASSERT_EQ(symlink((outside + "/file").c_str(), path.c_str()), 0);
     }},
    {"HardLinkToAFileOutside",
     [](const std::string& path, const std::string& outside) {
         ASSERT_EQ(link((outside + "/file").c_str(), path.c_str()), 0);
     }},
    {"LinkToAFolderOutside",
     [](const std::string& path, const std::string& outside) {
         ASSERT_EQ(symlink((outside + "/folder").c_str(), path.c_str()), 0);
     }},
    {"DanglingLink",
     [](const std::string& path, const std::string& outside) {
         ASSERT_EQ(symlink((outside + "/missing").c_str(), path.c_str()), 0);
     }},
    {"Folder", [](const std::string& path, const std::string&) { ASSERT_EQ(mkdir(path.c_str(), 0755), 0); }},
};

INSTANTIATE_TEST_SUITE_P(Entry, PlantedUnderAStaleName, ::testing::ValuesIn(planted_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A LIB swapped for a link to the working folder may lead a temporary there:
// the working folder is swept too, by the same rules.
TEST(StaleTemporary, InTheWorkingFolderIsSweptByTheSameRules)
{
    temp_dir dir;
    const std::string work = dir / "work";
    const std::string outside = dir / "outside";
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    write_file(outside + "/file", "outside", 0444);
    write_file(work + "/a.dcu", "unit a");
    const pid_t ended = ended_process();
    write_file(work + "/" + stale_name(ended, 0), "cut short");
    ASSERT_EQ(symlink((outside + "/file").c_str(), (work + "/" + stale_name(ended, 1)).c_str()), 0);
    ASSERT_EQ(link((outside + "/file").c_str(), (work + "/" + stale_name(ended, 2)).c_str()), 0);

    const run_result run = run_installer(work, argv0);

    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(read_file(work + "/" + lib + "/a.dcu"), "unit a");
    EXPECT_EQ(list(work), (std::vector<std::string>{stale_name(ended, 1), stale_name(ended, 2), lib}));
    EXPECT_EQ(state_of(outside + "/file").contents, "outside");
    EXPECT_EQ(state_of(outside + "/file").links, 2u);
}

// ---------------------------------------------------------------------------
// LIB swapped for a link back to the working folder, and back, exactly at a
// chosen system call of the program. Wherever the swap falls, every unit is
// whole in the working folder or in LIB afterwards, and the run's exit code
// and box tell which.

// The swap: LIB (a folder) and LIB.swap (a link to ".", the working folder)
// exchange their names in one step, so LIB never goes missing.
const std::string lib_swap = lib + ".swap";

bool swap_lib(const std::string& work)
{
    return syscall(SYS_renameat2, AT_FDCWD, (work + "/" + lib).c_str(), AT_FDCWD, (work + "/" + lib_swap).c_str(),
                   2 /* RENAME_EXCHANGE */) == 0;
}

bool lib_is_folder(const std::string& work)
{
    return is_dir(work + "/" + lib);
}

// Swaps LIB back to the folder and removes the link.
void restore_lib(const std::string& work)
{
    if (!lib_is_folder(work)) {
        EXPECT_TRUE(swap_lib(work)) << "LIB could not be swapped back";
    }
    unlink((work + "/" + lib_swap).c_str());
}

struct swap_case {
    const char* name;
    // The call at whose entry LIB is swapped for the link.
    std::function<bool(const syscall_trace::call&)> swap_at;
    bool swap_back_at_next_call; // else after the run
};

void PrintTo(const swap_case& c, std::ostream* out)
{
    *out << c.name;
}

class SwapAtACall : public ::testing::TestWithParam<swap_case>
{
};

TEST_P(SwapAtACall, LosesNoUnit)
{
    const swap_case& c = GetParam();
    temp_dir dir;
    const std::string work = dir / "work";
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((work + "/" + lib).c_str(), 0755), 0);
    ASSERT_EQ(symlink(".", (work + "/" + lib_swap).c_str()), 0);
    const std::map<std::string, std::string> units = {
        {"a.dcu", "unit a"}, {"b.dcu", std::string(70000, 'b')}, {"c.dcu", "unit c"}};
    for (const auto& [name, contents] : units) {
        write_file(work + "/" + name, contents);
    }

    bool swapped = false;
    bool swapped_back = false;
    const syscall_trace::outcome run = syscall_trace::run(work, argv0, [&](const syscall_trace::call& next) {
        if (swapped && !swapped_back && c.swap_back_at_next_call) {
            swapped_back = swap_lib(work);
        } else if (!swapped && c.swap_at(next)) {
            swapped = swap_lib(work);
        }
        return syscall_trace::verdict::go_on;
    });
    if (!run.traced) {
        if (syscall_trace::refusal_allowed()) {
            GTEST_SKIP() << "ptrace is refused here, which this build allows";
        }
        FAIL() << "ptrace was refused, or none of the program's calls was seen";
    }
    ASSERT_TRUE(swapped) << "the program never made the call to swap LIB at";
    restore_lib(work);

    const folder_census::census after = folder_census::take(work, units);
    EXPECT_EQ(after.temporaries, 0);
    if (after.in_lib == static_cast<int>(units.size()) && after.in_work == 0) {
        EXPECT_EQ(run.exit_code, 0);
        EXPECT_EQ(run.output, success_box);
    } else {
        EXPECT_EQ(run.exit_code, 1) << "a unit is not in LIB";
        EXPECT_EQ(first_line(run.output), failure_box);
    }

    // A run after it, undisturbed, installs everything.
    const run_result again = run_installer(work, argv0);
    EXPECT_EQ(again.exit_code, 0);
    const folder_census::census last = folder_census::take(work, units);
    EXPECT_EQ(last.in_lib, static_cast<int>(units.size()));
    EXPECT_EQ(last.in_work, 0);
}

const swap_case swap_cases[] = {
    // The copy of b.dcu is renamed into place while LIB leads back to the
    // working folder: a rename by LIB's path would put the copy over its
    // own source, which the delete would then remove.
    {"AtTheRenameUntilTheEnd",
     [](const syscall_trace::call& c) { return c.name == "rename" && ends_with(c.paths.at(1), "/b.dcu"); }, false},
    // Swapped back right after the rename, before the check that the copy
    // stands in LIB.
    {"AtTheRenameAndBack",
     [](const syscall_trace::call& c) { return c.name == "rename" && ends_with(c.paths.at(1), "/b.dcu"); }, true},
    // Before the pass opens LIB: its copies would all be made in the working
    // folder, each over its own source.
    {"WhenLibIsOpened",
     [](const syscall_trace::call& c) {
         return c.name == "open" && (c.open_flags & O_DIRECTORY) != 0 && ends_with(c.paths.at(0), "/" + lib);
     },
     false},
    // Before the source of b.dcu is deleted, after its copy's check.
    {"AtTheDelete", [](const syscall_trace::call& c) { return c.name == "unlink" && c.paths.at(0) == "b.dcu"; }, false},
};

INSTANTIATE_TEST_SUITE_P(Lib, SwapAtACall, ::testing::ValuesIn(swap_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------
// A process swapping LIB for the link and back as fast as it can while the
// program moves a few hundred units: some copies may fail and be reported,
// no unit is lost, and a later run finishes the job.

// One run of the program on 300 units with the swapper at work, and a run
// after it without; the number of swaps the swapper made.
int swapped_run(const std::string& work)
{
    std::map<std::string, std::string> units;
    for (int i = 0; i < 300; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "unit%03d.dcu", i);
        units[name] = std::string(100 + i * 7, static_cast<char>('a' + i % 26)) + name;
        write_file(work + "/" + name, units[name]);
    }

    int stop[2];
    if (pipe(stop) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return 0;
    }
    int counts[2];
    if (pipe(counts) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return 0;
    }
    const pid_t swapper = fork();
    if (swapper == 0) {
        close(stop[1]);
        close(counts[0]);
        fcntl(stop[0], F_SETFL, O_NONBLOCK);
        char byte;
        int swaps = 0;
        while (read(stop[0], &byte, 1) < 0 && errno == EAGAIN) {
            swaps += swap_lib(work) ? 1 : 0;
            usleep(200);
        }
        _exit(write(counts[1], &swaps, sizeof swaps) == sizeof swaps ? 0 : 1);
    }
    close(stop[0]);
    close(counts[1]);
    const run_result run = run_installer(work, argv0);
    close(stop[1]);
    int swaps = 0;
    if (read(counts[0], &swaps, sizeof swaps) != sizeof swaps) {
        swaps = 0;
    }
    close(counts[0]);
    waitpid(swapper, nullptr, 0);
    restore_lib(work);

    const folder_census::census during = folder_census::take(work, units);
    std::printf("swapper: %d swaps, %d units in LIB, %d kept, %d temporaries left\n", swaps, during.in_lib,
                during.in_work, during.temporaries);
    if (during.in_work > 0) {
        EXPECT_EQ(run.exit_code, 1) << "units were kept, and the run said success";
        EXPECT_EQ(first_line(run.output), failure_box);
    } else {
        EXPECT_EQ(run.exit_code, 0);
    }

    const run_result again = run_installer(work, argv0);
    EXPECT_EQ(again.exit_code, 0);
    const folder_census::census last = folder_census::take(work, units);
    EXPECT_EQ(last.in_lib, static_cast<int>(units.size()));
    EXPECT_EQ(last.in_work, 0);
    EXPECT_EQ(last.temporaries, 0) << "a later run clears what the swaps left";
    return swaps;
}

// A run may end before the swapper got going (a pass that opened LIB while
// it led back to the working folder refuses every copy at once): such a
// round is judged like any other, and the rounds go on until one ran
// through more than ten swaps.
TEST(LibSwapper, DuringARunLosesNoUnit)
{
    int swaps = 0;
    for (int round = 0; round < 5 && swaps <= 10 && !HasFailure(); ++round) {
        temp_dir dir;
        const std::string work = dir / "work";
        ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((work + "/" + lib).c_str(), 0755), 0);
        ASSERT_EQ(symlink(".", (work + "/" + lib_swap).c_str()), 0);
        swaps = swapped_run(work);
    }
    EXPECT_GT(swaps, 10) << "LIB was hardly swapped during any of the runs";
}

// ---------------------------------------------------------------------------
// The temporary's name: 16 hexadecimal digits from the system's random
// source after the process number and the counter, fresh for every name,
// and created only where nothing stands: a link planted under the very name
// the moment before (the tracer stops the program at the creating call) is
// not written through, and the copy takes another name.

bool creates_temporary(const syscall_trace::call& c)
{
    return c.name == "open" && (c.open_flags & O_CREAT) != 0 && !c.paths.empty() &&
           contract_forms::has_temporary_head(leaf_of(c.paths[0]));
}

TEST(TemporaryName, IsFreshlyRandomAndNeverWrittenThroughALink)
{
    temp_dir dir;
    const std::string work = dir / "work";
    const std::string outside = dir / "outside";
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    std::map<std::string, std::string> units;
    for (const char* name : {"a.dcu", "b.dcu", "c.dcu", "d.dcu"}) {
        units[name] = std::string("unit ") + name;
        write_file(work + "/" + name, units[name]);
    }

    std::vector<std::string> created;
    std::string planted;
    const syscall_trace::recording run = syscall_trace::record(work, argv0, [&](const syscall_trace::call& c) {
        if (creates_temporary(c)) {
            created.push_back(c.paths[0]);
            // The first temporary's name, taken the moment before it is made:
            // a link to a file outside that does not exist yet.
            if (planted.empty()) {
                planted = c.paths[0];
                EXPECT_EQ(symlink((outside + "/written-through").c_str(), planted.c_str()), 0);
            }
        }
        return syscall_trace::verdict::go_on;
    });
    if (!run.ran.traced) {
        if (syscall_trace::refusal_allowed()) {
            GTEST_SKIP() << "ptrace is refused here, which this build allows";
        }
        FAIL() << "ptrace was refused, or none of the program's calls was seen";
    }
    EXPECT_EQ(run.ran.exit_code, 0);
    EXPECT_EQ(run.ran.output, success_box);
    EXPECT_TRUE(list(outside).empty()) << "the copy was written through the planted link";
    for (const auto& [name, contents] : units) {
        EXPECT_EQ(read_file(work + "/" + lib + "/" + name), contents) << name;
    }
    // The planted link stays (it is no temporary of ours: it leads elsewhere)
    // and nothing else is left.
    std::vector<std::string> expected = {leaf_of(planted)};
    for (const auto& [name, contents] : units) {
        expected.push_back(name);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(list(work + "/" + lib), expected);

    // One more name than units (the planted one was passed over), each of
    // the form, with this process's number, the counter in order, and a
    // random part of its own.
    ASSERT_EQ(created.size(), units.size() + 1);
    std::set<std::string> randoms;
    for (std::size_t i = 0; i < created.size(); ++i) {
        std::smatch parts;
        const std::string name = leaf_of(created[i]);
        ASSERT_TRUE(std::regex_match(name, parts, contract_forms::temporary_form())) << name;
        EXPECT_EQ(parts[2].str(), std::to_string(i)) << name;
        randoms.insert(parts[3].str());
    }
    EXPECT_EQ(randoms.size(), created.size()) << "a random part was used twice";
    std::set<std::string> pids;
    for (const std::string& path : created) {
        std::smatch parts;
        const std::string name = leaf_of(path);
        std::regex_match(name, parts, contract_forms::temporary_form());
        pids.insert(parts[1].str());
    }
    EXPECT_EQ(pids.size(), 1u);
}

} // namespace
