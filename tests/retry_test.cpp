// The real program meeting failures that may pass, made through ptrace: on
// the host those are EINTR and EBUSY. A failure that stops is ridden out
// wherever it strikes; one that does not stop ends within the budget of
// waits, which all units share; a failure for good is not waited for.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "host_fixture.h"
#include "syscall_trace.h"
#include "test_contract.h"

namespace
{

using namespace host_fixture;

const std::string unit_a = "unit a";
const std::string unit_b(100 * 1024, 'b');

bool ends_with(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Which calls a case fails: a call, and the unit whose source was opened
// last (the temporary's own name does not tell).
using call_filter = std::function<bool(const syscall_trace::call&, const std::string& unit)>;

bool is_source_open(const syscall_trace::call& c)
{
    return c.name == "open" && (c.open_flags & O_CREAT) == 0 && ends_with(c.paths.at(0), ".dcu") &&
           c.paths[0].find('/') == std::string::npos;
}

const call_filter source_open_of_a = [](const syscall_trace::call& c, const std::string&) {
    return is_source_open(c) && c.paths[0] == "a.dcu";
};
const call_filter temporary_creation_of_a = [](const syscall_trace::call& c, const std::string& unit) {
    return c.name == "open" && (c.open_flags & O_CREAT) != 0 && unit == "a.dcu";
};
const call_filter destination_look_of_a = [](const syscall_trace::call& c, const std::string&) {
    return c.name == "stat" && !c.paths.empty() &&
           ends_with(c.paths[0], std::string("/") + contract::target_folder + "/a.dcu");
};
const call_filter flush_for_a = [](const syscall_trace::call& c, const std::string& unit) {
    return (c.name == "fsync" || c.name == "fdatasync") && unit == "a.dcu";
};
const call_filter any_rename = [](const syscall_trace::call& c, const std::string&) { return c.name == "rename"; };
const call_filter rename_of_a = [](const syscall_trace::call& c, const std::string&) {
    return c.name == "rename" && ends_with(c.paths.at(1), std::string("/") + contract::target_folder + "/a.dcu");
};
const call_filter any_source_unlink = [](const syscall_trace::call& c, const std::string&) {
    return c.name == "unlink" && ends_with(c.paths.at(0), ".dcu");
};
const call_filter source_unlink_of_a = [](const syscall_trace::call& c, const std::string&) {
    return c.name == "unlink" && c.paths.at(0) == "a.dcu";
};
const call_filter nothing = [](const syscall_trace::call&, const std::string&) { return false; };

struct traced_run {
    bool traced = false;
    int exit_code = -1;
    std::string output;
    long milliseconds = 0;
    int failed = 0; // calls made to fail
    int sleeps = 0; // waits the program began
};

// Runs the installer in work, failing at most `times` of the calls that
// match with error (times < 0: every one).
traced_run run_failing(const std::string& work, const call_filter& matches, int error, int times)
{
    traced_run result;
    bool started = false;
    std::string unit;
    const auto start = std::chrono::steady_clock::now();
    const syscall_trace::outcome ran = syscall_trace::run(work, "quarnel-install", [&](const syscall_trace::call& c) {
        started = started || c.name == "getcwd";
        if (!started) {
            return syscall_trace::verdict::go_on;
        }
        result.sleeps += c.name == "sleep" ? 1 : 0;
        if (is_source_open(c)) {
            unit = c.paths[0];
        }
        if (matches(c, unit) && (times < 0 || result.failed < times)) {
            ++result.failed;
            return syscall_trace::verdict::fail(error);
        }
        return syscall_trace::verdict::go_on;
    });
    result.milliseconds = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    result.traced = ran.traced;
    result.exit_code = ran.exit_code;
    result.output = ran.output;
    return result;
}

// A working folder with a.dcu and b.dcu, and an older a.dcu in LIB.
struct library {
    temp_dir dir;
    std::string work = dir / "work";
    std::string lib = work + "/" + contract::target_folder;

    explicit library(unsigned mode_of_a = 0644)
    {
        EXPECT_EQ(mkdir(work.c_str(), 0755), 0);
        EXPECT_EQ(mkdir(lib.c_str(), 0755), 0);
        write_file(work + "/a.dcu", unit_a, mode_of_a);
        write_file(work + "/b.dcu", unit_b);
        write_file(lib + "/a.dcu", "old a");
    }
};

bool tracing_refused(const traced_run& run)
{
    return !run.traced && syscall_trace::refusal_allowed();
}

const std::string success_line = box_line(contract::success_text);
const std::string failure_line = box_line(contract::failure_text);

struct passing_case {
    const char* name;
    const call_filter* matches;
    int error;
};

void PrintTo(const passing_case& c, std::ostream* out)
{
    *out << c.name;
}

class FailureThatStops : public ::testing::TestWithParam<passing_case>
{
};

// The first three calls that match fail; the fourth try succeeds.
TEST_P(FailureThatStops, IsRiddenOut)
{
    const passing_case& c = GetParam();
    library folder;
    const traced_run run = run_failing(folder.work, *c.matches, c.error, 3);
    if (tracing_refused(run)) {
        GTEST_SKIP() << "ptrace is refused here, which this build allows";
    }
    ASSERT_TRUE(run.traced) << "ptrace was refused or calls cannot be failed";
    EXPECT_EQ(run.failed, 3);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.output, success_line);
    EXPECT_EQ(read_file(folder.lib + "/a.dcu"), unit_a);
    EXPECT_EQ(read_file(folder.lib + "/b.dcu"), unit_b);
    EXPECT_EQ(list(folder.work), std::vector<std::string>{contract::target_folder}) << "every source is gone";
    EXPECT_EQ(list(folder.lib), (std::vector<std::string>{"a.dcu", "b.dcu"})) << "no temporary is left";
    EXPECT_GE(run.sleeps, 3) << "each failure is waited for";
    // 10, 20 and 40 ms of waits; the rest is the run itself.
    EXPECT_LT(run.milliseconds, 2000);
}

const passing_case passing_cases[] = {
    {"SourceOpenInterrupted", &source_open_of_a, EINTR},
    {"DestinationLookInterrupted", &destination_look_of_a, EINTR},
    {"TemporaryCreationInterrupted", &temporary_creation_of_a, EINTR},
    {"FlushInterrupted", &flush_for_a, EINTR},
    {"RenameBusy", &any_rename, EBUSY},
    {"RenameInterrupted", &any_rename, EINTR},
    {"SourceRemovalBusy", &source_unlink_of_a, EBUSY},
    {"SourceRemovalInterrupted", &source_unlink_of_a, EINTR},
};

INSTANTIATE_TEST_SUITE_P(Calls, FailureThatStops, ::testing::ValuesIn(passing_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Every matching call fails, however often it is tried: the run ends within
// the budget of waits, which all units share.
struct budget_case {
    const char* name;
    const call_filter* matches;
    int error;
    int exit_code;
    bool installed; // both units reach LIB, else neither replaces what is there
};

void PrintTo(const budget_case& c, std::ostream* out)
{
    *out << c.name;
}

class FailureThatDoesNotStop : public ::testing::TestWithParam<budget_case>
{
};

TEST_P(FailureThatDoesNotStop, EndsWithinTheBudgetAllUnitsShare)
{
    const budget_case& c = GetParam();
    library folder;
    const traced_run run = run_failing(folder.work, *c.matches, c.error, -1);
    if (tracing_refused(run)) {
        GTEST_SKIP() << "ptrace is refused here, which this build allows";
    }
    ASSERT_TRUE(run.traced);
    EXPECT_EQ(run.exit_code, c.exit_code);
    if (c.installed) {
        EXPECT_EQ(run.output, success_line);
        EXPECT_EQ(read_file(folder.lib + "/a.dcu"), unit_a);
        EXPECT_EQ(read_file(folder.lib + "/b.dcu"), unit_b);
        EXPECT_EQ(list(folder.lib), (std::vector<std::string>{"a.dcu", "b.dcu"})) << "no temporary is left";
    } else {
        // The box names both units with the system's reason.
        const std::string reason = std::strerror(c.error);
        EXPECT_EQ(run.output, failure_line + "\na.dcu: " + reason + "\nb.dcu: " + reason + "\n");
        EXPECT_EQ(list(folder.lib), std::vector<std::string>{"a.dcu"}) << "no temporary is left";
        EXPECT_EQ(read_file(folder.lib + "/a.dcu"), "old a");
    }
    // Every source stays: its unit was not put in place, or it could not go.
    EXPECT_EQ(read_file(folder.work + "/a.dcu"), unit_a);
    EXPECT_EQ(read_file(folder.work + "/b.dcu"), unit_b);
    EXPECT_GE(run.failed, 10) << "the failing call was tried again";
    EXPECT_GE(run.milliseconds, long{contract::wait_budget_ms} - 100) << "the budget was used";
    EXPECT_LT(run.milliseconds, long{contract::wait_budget_ms} + 1500) << "the budget plus a little slack";
}

const budget_case budget_cases[] = {
    // Neither unit can be put in place. Without a shared budget each unit
    // would wait 5 s.
    {"EveryRenameBusy", &any_rename, EBUSY, 1, false},
    // The units are installed and their sources stay beside them.
    {"EverySourceRemovalInterrupted", &any_source_unlink, EINTR, 0, true},
};

INSTANTIATE_TEST_SUITE_P(Calls, FailureThatDoesNotStop, ::testing::ValuesIn(budget_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

struct lasting_case {
    const char* name;
    const call_filter* matches;
    int error;
    unsigned mode_of_a;
    int exit_code;
    bool a_installed;
    bool a_stays;
};

void PrintTo(const lasting_case& c, std::ostream* out)
{
    *out << c.name;
}

class FailureForGood : public ::testing::TestWithParam<lasting_case>
{
};

// Fails the first matching call once; nothing waits, and a.dcu ends as the
// failure leaves it, b.dcu installed.
TEST_P(FailureForGood, IsNotWaitedFor)
{
    const lasting_case& c = GetParam();
    library folder(c.mode_of_a);
    const traced_run run = run_failing(folder.work, *c.matches, c.error, 1);
    if (tracing_refused(run)) {
        GTEST_SKIP() << "ptrace is refused here, which this build allows";
    }
    ASSERT_TRUE(run.traced);
    EXPECT_EQ(run.failed, c.matches == &nothing ? 0 : 1);
    EXPECT_EQ(run.sleeps, 0) << "a failure for good was waited for";
    EXPECT_EQ(run.exit_code, c.exit_code);
    if (c.exit_code == 0) {
        EXPECT_EQ(run.output, success_line);
    } else {
        // The failure box names the unit left out, with the system's reason.
        EXPECT_EQ(run.output.rfind(failure_line + "\na.dcu: ", 0), 0u) << run.output;
    }
    EXPECT_EQ(read_file(folder.lib + "/a.dcu"), c.a_installed ? unit_a : "old a");
    EXPECT_EQ(exists(folder.work + "/a.dcu"), c.a_stays);
    EXPECT_EQ(read_file(folder.lib + "/b.dcu"), unit_b);
    EXPECT_FALSE(exists(folder.work + "/b.dcu"));
    EXPECT_LT(run.milliseconds, 2000);
}

const lasting_case lasting_cases[] = {
    {"RenameRefused", &rename_of_a, EACCES, 0644, 1, false, true},
    {"RenameOnAFullDisk", &rename_of_a, ENOSPC, 0644, 1, false, true},
    {"TemporaryOnAFullDisk", &temporary_creation_of_a, ENOSPC, 0644, 1, false, true},
    {"SourceOpenRefused", &source_open_of_a, EACCES, 0644, 1, false, true},
    {"NameTooLong", &destination_look_of_a, ENAMETOOLONG, 0644, 1, false, true},
    {"SourceRemovalRefused", &source_unlink_of_a, EACCES, 0644, 0, true, true},
    {"ReadOnlySource", &nothing, 0, 0444, 0, true, true},
};

INSTANTIATE_TEST_SUITE_P(Calls, FailureForGood, ::testing::ValuesIn(lasting_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A volume may drop the temporary as it refuses the rename (fusefat does, for
// a name it cannot hold). The rename tried again then finds nothing to
// rename: the box gives the refusal, which is what failed, never "No such
// file or directory". Here the refusal is EBUSY, which is tried again.
TEST(RenameThatDropsItsTemporary, IsReportedWithTheRefusal)
{
    library folder;
    int failed = 0;
    const syscall_trace::outcome ran =
        syscall_trace::run(folder.work, "quarnel-install", [&](const syscall_trace::call& c) {
            if (failed == 0 && rename_of_a(c, "a.dcu")) {
                ++failed;
                // The temporary's path, or its name in LIB's descriptor.
                const std::string& temporary = c.paths.at(0);
                const std::string path = temporary[0] == '/' ? temporary : folder.lib + "/" + temporary;
                EXPECT_EQ(unlink(path.c_str()), 0) << path;
                return syscall_trace::verdict::fail(EBUSY);
            }
            return syscall_trace::verdict::go_on;
        });
    if (!ran.traced && syscall_trace::refusal_allowed()) {
        GTEST_SKIP() << "ptrace is refused here, which this build allows";
    }
    ASSERT_TRUE(ran.traced);
    EXPECT_EQ(failed, 1);
    EXPECT_EQ(ran.exit_code, 1);
    EXPECT_EQ(ran.output, failure_line + "\na.dcu: " + std::strerror(EBUSY) + "\n");
    EXPECT_EQ(read_file(folder.work + "/a.dcu"), unit_a);
    EXPECT_EQ(list(folder.lib), (std::vector<std::string>{"a.dcu", "b.dcu"})) << "no temporary is left";
    EXPECT_EQ(read_file(folder.lib + "/a.dcu"), "old a");
}

} // namespace
