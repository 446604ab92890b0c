// The installer with each of its system calls failing in turn, and then with
// the removal of a temporary failing as well, on a fresh folder each time:
// whatever fails, no unit is lost, nothing partial stands under a unit's
// name, no temporary of the run is left, an old copy in LIB is kept unless
// replaced whole, and the exit code and the message say failure exactly when
// a unit was not installed. A unit that its calls did not put in LIB whole
// and on stable storage is still whole in the working folder, and the run
// says failure. A clean run after each finishes the job.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "contract_forms.h"
#include "host_fixture.h"
#include "syscall_trace.h"
#include "test_contract.h"
#include "unit_placement.h"
#include "wildcard.h"

namespace
{

using namespace host_fixture;

// Larger than the program's copy buffer: its copy takes several reads and
// writes, and each can fail.
const std::string big_unit(200 * 1024, 'b');

struct scenario {
    const char* name;
    std::map<std::string, std::string> units;      // in the working folder
    std::set<std::string> read_only_units;         // sources without write bits
    std::map<std::string, std::string> lib_before; // in LIB before the run
    std::set<std::string> read_only_in_lib;        // never replaced
    bool lib_leads_back = false;                   // LIB is a link to the working folder
    bool stale_temporary = false;                  // LIB holds one of an ended process
    int clean_exit = 0;
};

void PrintTo(const scenario& s, std::ostream* out)
{
    *out << s.name;
}

// The errors a call fails with, in turn: those the system gives for it in
// real life (a full disk, access refused, an input/output error, a busy
// file). None says that an existing file is missing. The first is also the
// one a clean-up call fails with.
std::vector<int> errors_for(const syscall_trace::call& c)
{
    const std::map<std::string, std::vector<int>> errors = {
        {"getcwd", {EACCES}},
        {"chdir", {EACCES}},
        {"mkdir", {ENOSPC, EACCES}},
        {"read", {EIO}},
        {"write", {ENOSPC, EIO}},
        {"fsync", {EIO, ENOSPC}},
        {"fdatasync", {EIO, ENOSPC}},
        {"fchmod", {EIO, EPERM}}, // EPERM: a volume without permission bits, which the copy goes on without
        {"fcntl", {EBADF}},
        {"close", {EIO}},
        {"getdents", {EIO}},
        {"fstat", {EIO}},
        {"stat", {EACCES, EIO}},
        {"rename", {EACCES, ENOSPC}},
        {"link", {EPERM}},
        {"unlink", {EBUSY, EACCES}},
        {"kill", {EPERM}},
        {"random", {ENOSYS}},
    };
    if (c.name == "open") {
        return (c.open_flags & O_CREAT) != 0 ? std::vector<int>{ENOSPC, EACCES} : std::vector<int>{EACCES, EMFILE};
    }
    const auto found = errors.find(c.name);
    return found != errors.end() ? found->second : std::vector<int>{};
}

// A failure of this call may be reported although every unit is safely in
// LIB: a read of the working folder that breaks off hides whether matches
// were left; a look at a unit's name (in LIB, or its source) that fails
// after its copy keeps the check before its source goes from telling that
// the copy stands in LIB, so the source stays, and a read-only one cannot
// show that. (A flush that fails leaves its unit not safely in LIB, which
// the unit's own calls show.)
bool may_leave_failure_shown(const syscall_trace::call& c, const std::string& work)
{
    if (c.name == "stat" && c.paths.size() == 1 && c.paths[0].size() > 4 &&
        c.paths[0].compare(c.paths[0].size() - 4, 4, ".dcu") == 0) {
        return true;
    }
    char resolved[PATH_MAX];
    return c.name == "getdents" && realpath(work.c_str(), resolved) != nullptr && c.fd_path == resolved;
}

// A call as the trace shows it: its name, paths and the descriptor's path.
std::string describe(const syscall_trace::call& c)
{
    std::string text = c.name;
    for (const std::string& path : c.paths) {
        text += " " + path;
    }
    if (c.fd >= 0) {
        text += " <" + std::to_string(c.fd) + " " + c.fd_path + ">";
    }
    return text;
}

bool names_temporary(const syscall_trace::call& c)
{
    for (const std::string& path : c.paths) {
        const std::size_t slash = path.rfind('/');
        if (contract_forms::has_temporary_head(slash == std::string::npos ? path : path.substr(slash + 1))) {
            return true;
        }
    }
    return false;
}

// A call by its name and its occurrence among the calls of that name.
struct call_point {
    std::string name;
    int occurrence = 0;
    int error = 0;
};

std::string describe(const std::vector<call_point>& points)
{
    std::string text;
    for (const call_point& p : points) {
        text += (text.empty() ? "" : " then ") + p.name + " #" + std::to_string(p.occurrence) + " (errno " +
                std::to_string(p.error) + ")";
    }
    return text;
}

// A fresh working folder laid out as the scenario says; stale names the
// temporary of an ended process in LIB, if any.
struct prepared {
    temp_dir dir;
    std::string work;
    std::string stale;
};

void prepare(const scenario& s, prepared* p)
{
    p->work = p->dir / "work";
    ASSERT_EQ(mkdir(p->work.c_str(), 0755), 0);
    for (const auto& [name, contents] : s.units) {
        write_file(p->work + "/" + name, contents, s.read_only_units.count(name) != 0 ? 0444 : 0644);
    }
    if (s.lib_leads_back) {
        ASSERT_EQ(symlink(".", (p->work + "/" + contract::target_folder).c_str()), 0);
        return;
    }
    if (s.lib_before.empty() && !s.stale_temporary) {
        return;
    }
    ASSERT_EQ(mkdir((p->work + "/" + contract::target_folder).c_str(), 0755), 0);
    for (const auto& [name, contents] : s.lib_before) {
        write_file(p->work + "/" + contract::target_folder + "/" + name, contents,
                   s.read_only_in_lib.count(name) != 0 ? 0444 : 0644);
    }
    if (s.stale_temporary) {
        // The pid of a process that has ended.
        const pid_t ended = fork();
        if (ended == 0) {
            _exit(0);
        }
        ASSERT_GT(ended, 0);
        waitpid(ended, nullptr, 0);
        p->stale = contract_forms::temporary_name(ended, 0);
        write_file(p->work + "/" + contract::target_folder + "/" + p->stale, "stale");
    }
}

struct allowances {
    bool output_may_be_missing = false; // the message's own write failed
    bool temporary_may_stay = false;    // the removal of a temporary failed
    // The search's read failed, so its end cannot be told; or a flush failed,
    // so a copy in LIB is not known to be on stable storage.
    bool failure_may_be_shown = false;
};

// Checks the folder after a run that ended with exit_code and output; with
// the calls the run made, as they completed, also that each unit is safely
// in LIB or left whole in the working folder by a run that says failure.
void check(const scenario& s, const prepared& p, int exit_code, const std::string& output, const allowances& allowed,
           const std::vector<syscall_trace::completed_call>* calls = nullptr)
{
    const std::string lib = p.work + "/" + contract::target_folder;
    std::set<std::string> in_work;
    std::set<std::string> in_lib;
    for (const std::string& name : list(p.work)) {
        const auto unit = s.units.find(name);
        if (unit != s.units.end()) {
            EXPECT_EQ(read_file(p.work + "/" + name), unit->second) << name << " changed in the working folder";
            in_work.insert(name);
        } else if (contract_forms::has_temporary_head(name) && s.lib_leads_back && allowed.temporary_may_stay) {
            EXPECT_FALSE(wildcard_match(contract::unit_pattern, name.c_str())) << name << " would be taken for a unit";
        } else if (name != contract::target_folder) {
            ADD_FAILURE() << name << " left in the working folder";
        }
    }
    if (!s.lib_leads_back) {
        for (const std::string& name : list(lib)) {
            const std::string contents = read_file(lib + "/" + name);
            const auto unit = s.units.find(name);
            const auto old = s.lib_before.find(name);
            if (name == p.stale) {
                EXPECT_EQ(contents, "stale") << "the stale temporary changed";
            } else if (unit != s.units.end() && contents == unit->second) {
                EXPECT_EQ(s.read_only_in_lib.count(name), 0u) << "the read-only LIB/" << name << " was replaced";
                in_lib.insert(name);
            } else if (old != s.lib_before.end()) {
                EXPECT_EQ(contents, old->second) << "LIB/" << name << " is neither its old nor its new copy";
            } else if (contract_forms::has_temporary_head(name)) {
                EXPECT_TRUE(allowed.temporary_may_stay) << "temporary LIB/" << name << " left";
                EXPECT_FALSE(wildcard_match(contract::unit_pattern, name.c_str()))
                    << name << " would be taken for a unit";
            } else {
                ADD_FAILURE() << "LIB/" << name << (unit != s.units.end() ? " is not whole" : " is unexpected");
            }
        }
        for (const std::string& name : s.read_only_in_lib) {
            EXPECT_EQ(mode_of(lib + "/" + name) & 0222, 0u) << "LIB/" << name << " is no longer read-only";
        }
    }

    bool all_installed = true;
    bool deletable_left = false;
    for (const auto& [name, contents] : s.units) {
        EXPECT_TRUE(in_work.count(name) != 0 || in_lib.count(name) != 0) << name << " was lost";
        all_installed = all_installed && in_lib.count(name) != 0;
        deletable_left = deletable_left || (in_work.count(name) != 0 && s.read_only_units.count(name) == 0);
    }
    // Whatever failed, and however the program dealt with it: a unit is
    // whole and on stable storage in LIB (its source may be gone), or it is
    // whole where it was and the run says failure.
    bool all_safe = all_installed;
    if (calls != nullptr) {
        all_safe = true;
        for (const auto& [name, contents] : s.units) {
            const std::string problem = unit_placement::of(*calls, name).problem;
            if (problem.empty()) {
                EXPECT_EQ(in_lib.count(name), 1u) << "the calls put " << name << " in LIB, but it is not there whole";
                continue;
            }
            all_safe = false;
            EXPECT_EQ(in_work.count(name), 1u)
                << name << " is not safely in LIB (" << problem << "), and not left in the working folder";
            EXPECT_EQ(exit_code, 1) << name << " is not safely in LIB (" << problem << "), and the run says "
                                    << (exit_code == 0 ? "success" : "neither success nor failure");
        }
    }
    if (exit_code == 0) {
        EXPECT_TRUE(all_installed) << "success reported, but a unit is not in LIB";
    } else {
        EXPECT_EQ(exit_code, 1) << "neither success nor failure";
        EXPECT_TRUE(!all_safe || deletable_left || allowed.failure_may_be_shown)
            << "failure reported, but every unit is safely in LIB";
    }
    // The success box is the message alone; the failure box starts with its
    // message and may say more.
    if (!(allowed.output_may_be_missing && output.empty())) {
        if (exit_code == 0) {
            EXPECT_EQ(output, box_line(contract::success_text));
        } else {
            EXPECT_EQ(output.rfind(box_line(contract::failure_text), 0), 0u) << "not a failure box: " << output;
        }
    }
}

// The run after a failing one finds the folder as the failure left it and
// must leave it as a clean run does. A read-only source whose copy is in LIB
// already is copied again over that copy, which is never read-only.
void check_next_run(const scenario& s, const prepared& p)
{
    allowances allowed;
    bool copies = false; // the temporaries of ended processes go with the first copy
    for (const auto& [name, contents] : s.units) {
        copies = copies || exists(p.work + "/" + name);
    }
    const run_result again = run_installer(p.work, "quarnel-install");
    if (!allowed.failure_may_be_shown) {
        EXPECT_EQ(again.exit_code, s.clean_exit) << "the next run";
    }
    check(s, p, again.exit_code, again.output, allowed);
    for (const auto& [name, contents] : s.units) {
        EXPECT_TRUE(s.clean_exit != 0 || read_file(p.work + "/" + contract::target_folder + "/" + name) == contents)
            << "the next run leaves " << name << " out of LIB";
    }
    if (!p.stale.empty() && copies) {
        EXPECT_FALSE(exists(p.work + "/" + contract::target_folder + "/" + p.stale))
            << "the next run leaves the stale temporary";
    }
}

// A run of the installer in work with calls failed. From the program's first
// getcwd on (before it, the loader and the runtime start), fail is asked at
// the entry of every call with the call and its index among those calls; a
// nonzero answer is the error number the call fails with, without being made.
struct failing_run : syscall_trace::outcome {
    std::vector<syscall_trace::call> calls;               // every call from the first getcwd on, made or failed
    std::vector<syscall_trace::completed_call> completed; // every call after the start, with its result
};

failing_run run_failing_calls(const std::string& work,
                              const std::function<int(const syscall_trace::call&, std::size_t index)>& fail)
{
    failing_run result;
    bool counting = false;
    syscall_trace::recording recorded =
        syscall_trace::record(work, "quarnel-install", [&](const syscall_trace::call& next) {
            counting = counting || next.name == "getcwd";
            if (!counting) {
                return syscall_trace::verdict::go_on;
            }
            const int error = fail(next, result.calls.size());
            result.calls.push_back(next);
            return error != 0 ? syscall_trace::verdict::fail(error) : syscall_trace::verdict::go_on;
        });
    static_cast<syscall_trace::outcome&>(result) = recorded.ran;
    result.completed = std::move(recorded.calls);
    return result;
}

class SyscallFailure : public ::testing::TestWithParam<scenario>
{
};

TEST_P(SyscallFailure, EachCallFailingInTurnLosesNothing)
{
    const scenario& s = GetParam();

    prepared clean_folder;
    prepare(s, &clean_folder);
    if (!syscall_trace::can_fail_calls()) {
        if (syscall_trace::refusal_allowed()) {
            GTEST_SKIP() << "system calls cannot be failed on this architecture, which this build allows";
        }
        FAIL() << "system calls cannot be failed on this architecture";
    }
    const failing_run clean =
        run_failing_calls(clean_folder.work, [](const syscall_trace::call&, std::size_t) { return 0; });
    if (!clean.traced) {
        if (syscall_trace::refusal_allowed()) {
            GTEST_SKIP() << "ptrace is refused here, which this build allows";
        }
        FAIL() << "ptrace was refused, or none of the program's calls was seen: they cannot be failed";
    }
    EXPECT_EQ(clean.exit_code, s.clean_exit);
    check(s, clean_folder, clean.exit_code, clean.output, {}, &clean.completed);
    if (!clean_folder.stale.empty()) {
        EXPECT_FALSE(exists(clean_folder.work + "/" + contract::target_folder + "/" + clean_folder.stale))
            << "a clean run sweeps the stale one";
    }
    ASSERT_FALSE(HasFailure()) << "the clean run";

    // Every call the clean run made that can fail, as name and occurrence.
    std::vector<call_point> singles;
    std::map<std::string, int> seen;
    std::set<std::string> failed_kinds;
    for (const syscall_trace::call& c : clean.calls) {
        const int occurrence = seen[c.name]++;
        for (const int error : errors_for(c)) {
            singles.push_back({c.name, occurrence, error});
            failed_kinds.insert(c.name);
        }
    }

    std::vector<std::vector<call_point>> pairs;
    std::size_t runs = 0;
    auto run_failing = [&](const std::vector<call_point>& points) {
        SCOPED_TRACE(std::string(s.name) + ": " + describe(points));
        prepared folder;
        prepare(s, &folder);
        std::map<std::string, int> counts;
        std::vector<bool> hit(points.size(), false);
        std::string failed_calls;
        allowances allowed;
        std::size_t first_failed = 0;
        const failing_run run = run_failing_calls(folder.work, [&](const syscall_trace::call& c, std::size_t index) {
            const int occurrence = counts[c.name]++;
            for (std::size_t k = 0; k < points.size(); ++k) {
                if (points[k].name == c.name && points[k].occurrence == occurrence) {
                    hit[k] = true;
                    failed_calls += (failed_calls.empty() ? "" : "; ") + describe(c);
                    if (k == 0) {
                        first_failed = index;
                    }
                    allowed.output_may_be_missing = allowed.output_may_be_missing || (c.name == "write" && c.fd == 1);
                    allowed.temporary_may_stay = allowed.temporary_may_stay || (k > 0 && c.name == "unlink");
                    allowed.failure_may_be_shown =
                        allowed.failure_may_be_shown || may_leave_failure_shown(c, folder.work);
                    return points[k].error;
                }
            }
            return 0;
        });
        ++runs;
        ASSERT_TRUE(run.traced);
        for (std::size_t k = 0; k < points.size(); ++k) {
            ASSERT_TRUE(hit[k]) << points[k].name << " #" << points[k].occurrence << " was never made";
        }
        SCOPED_TRACE("failed: " + failed_calls);
        check(s, folder, run.exit_code, run.output, allowed, &run.completed);
        check_next_run(s, folder);
        if (points.size() == 1) {
            // The removals of this run's temporaries that follow the failure
            // are its clean-up: each is failed too, in a run of its own.
            std::map<std::string, int> later;
            for (std::size_t i = 0; i < run.calls.size(); ++i) {
                const syscall_trace::call& c = run.calls[i];
                const int occurrence = later[c.name]++;
                if (i > first_failed && c.name == "unlink" && names_temporary(c) &&
                    c.paths[0].find(folder.stale.empty() ? "\n" : folder.stale) == std::string::npos) {
                    pairs.push_back({points[0], {c.name, occurrence, errors_for(c).front()}});
                }
            }
        }
    };

    for (const call_point& point : singles) {
        run_failing({point});
        if (HasFailure()) {
            return;
        }
    }
    const std::size_t single_runs = runs;
    ASSERT_GT(single_runs, 0u) << "no call of the clean run was failed: the sweep proved nothing";
    for (const std::vector<call_point>& pair : pairs) {
        run_failing(pair);
        if (HasFailure()) {
            return;
        }
    }
    std::string kinds;
    for (const std::string& kind : failed_kinds) {
        kinds += " " + kind;
    }
    std::printf("%s: %zu system calls in a clean run; %zu runs with one failing, %zu with a failing clean-up;"
                " failed:%s\n",
                s.name, clean.calls.size(), single_runs, runs - single_runs, kinds.c_str());
    // The failures reached into the copy itself, not only around it.
    const std::vector<const char*> copy_calls = {"open", "read", "write", "fsync", "close"};
    for (const char* kind : copy_calls) {
        EXPECT_TRUE(s.lib_leads_back || failed_kinds.count(kind) == 1) << "no " << kind << " was failed";
    }
}

const scenario scenarios[] = {
    {"OldCopyReadOnlySourceStaleTemporary",
     {{"a.dcu", "unit a"}, {"b.dcu", big_unit}, {"c.dcu", "unit c"}},
     {"c.dcu"},
     {{"b.dcu", "old b"}},
     {},
     false,
     true,
     0},
    {"LibMissing", {{"a.dcu", "unit a"}, {"c.dcu", "unit c"}}, {"c.dcu"}, {}, {}, false, false, 0},
    {"ReadOnlyCopyInLib",
     {{"a.dcu", "unit a"}, {"r.dcu", "new r"}},
     {},
     {{"r.dcu", "old r"}},
     {"r.dcu"},
     false,
     false,
     1},
    {"LibLeadsBackToTheFolder", {{"a.dcu", "unit a"}}, {}, {}, {}, true, false, 1},
};

INSTANTIATE_TEST_SUITE_P(Scenarios, SyscallFailure, ::testing::ValuesIn(scenarios),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

} // namespace
