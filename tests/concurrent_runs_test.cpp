// Several runs of the installer over one folder at once, and what a run does
// with the temporaries that other runs left in LIB.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "contract_forms.h"
#include "folder_census.h"
#include "host_fixture.h"
#include "test_contract.h"

namespace
{

using namespace host_fixture;
using contract_forms::temporary_name;

// A pid that no running process has: a child that has ended and was reaped.
long ended_pid()
{
    const pid_t child = fork();
    if (child == 0) {
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return child;
}

// Starts count runs of the installer in work at one moment: each stops
// itself before the program starts, and all are let go together once every
// one has stopped.
std::vector<started_installer> start_together(const std::string& work, int count)
{
    std::vector<started_installer> runs;
    for (int i = 0; i < count; ++i) {
        runs.push_back(start_installer(work, "quarnel-install", {}, [] { raise(SIGSTOP); }));
        if (runs.back().pid <= 0) {
            ADD_FAILURE() << "cannot start a run";
            return runs;
        }
        int status = 0;
        if (waitpid(runs.back().pid, &status, WUNTRACED) != runs.back().pid || !WIFSTOPPED(status)) {
            ADD_FAILURE() << "a run did not stop before its start";
        }
    }
    for (const started_installer& run : runs) {
        kill(run.pid, SIGCONT);
    }
    return runs;
}

bool has_ended(const started_installer& run)
{
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(run.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
}

// Watches LIB while the runs go on, until every run has ended or, when
// stop_at_overlap is set, until the first sight of an overlap; returns the
// most runs seen copying at the same moment (each with its temporary in
// LIB).
int most_runs_copying_at_once(const std::string& lib, const std::vector<started_installer>& runs, bool stop_at_overlap)
{
    int most = 0;
    for (;;) {
        bool all_ended = true;
        for (const started_installer& run : runs) {
            all_ended = all_ended && has_ended(run);
        }
        std::set<long> copying;
        for (const std::string& name : list(lib)) {
            for (const started_installer& run : runs) {
                if (name.rfind(contract_forms::temporaries_of(run.pid), 0) == 0) {
                    copying.insert(run.pid);
                }
            }
        }
        most = std::max(most, static_cast<int>(copying.size()));
        if (all_ended || (stop_at_overlap && most >= 2)) {
            return most;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

TEST(ConcurrentRuns, LoseNothingAndALaterRunFinishesTheJob)
{
    temp_dir dir;
    const std::string work = dir / "work";
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    std::map<std::string, std::string> units;
    for (int i = 0; i < 400; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "unit%03d.dcu", i);
        // Some units span several of the copy's writes.
        units[name] = std::string(i % 10 == 0 ? 300000 : 100 + i, static_cast<char>('a' + i % 26)) + name;
        write_file(work + "/" + name, units[name]);
    }

    // Four runs to their end. LIB is watched meanwhile: the runs must be
    // seen copying at the same moment, not one after the other.
    const std::vector<started_installer> runs = start_together(work, 4);
    ASSERT_EQ(runs.size(), 4u);
    const int overlap = most_runs_copying_at_once(work + "/" + contract::target_folder, runs, false);
    EXPECT_GE(overlap, 2) << "the runs were never seen copying at the same moment";
    for (const started_installer& run : runs) {
        const std::string output = drain(run.output);
        int status = 0;
        ASSERT_EQ(waitpid(run.pid, &status, 0), run.pid);
        ASSERT_TRUE(WIFEXITED(status));
        // A run whose match another run took first reports the failure; one
        // that met no such match reports success.
        const int code = WEXITSTATUS(status);
        EXPECT_EQ(code == 0 ? output : first_line(output),
                  box_line(code == 0 ? contract::success_text : contract::failure_text));
    }
    const folder_census::census together = folder_census::take(work, units);
    EXPECT_EQ(together.temporaries, 0) << "every run removes its own temporaries";

    // The units back in the working folder, and four runs again, all killed
    // as soon as two are seen copying at once: they leave units to move and
    // temporaries of ended processes, the later run's work.
    for (const auto& unit : units) {
        ASSERT_EQ(rename((work + "/" + contract::target_folder + "/" + unit.first).c_str(),
                         (work + "/" + unit.first).c_str()),
                  0);
    }
    const std::vector<started_installer> killed = start_together(work, 4);
    ASSERT_EQ(killed.size(), 4u);
    const int killed_overlap = most_runs_copying_at_once(work + "/" + contract::target_folder, killed, true);
    for (const started_installer& run : killed) {
        kill(run.pid, SIGKILL);
        drain(run.output);
        waitpid(run.pid, nullptr, 0);
    }
    EXPECT_GE(killed_overlap, 2) << "the runs to be killed were never seen copying at the same moment";
    const folder_census::census cut_short = folder_census::take(work, units);
    EXPECT_GT(cut_short.in_work, 0) << "the killed runs left the later run nothing to do";
    std::printf("concurrent runs: up to %d copying at once; %d units and %d temporaries left by the killed runs\n",
                overlap, cut_short.in_work, cut_short.temporaries);

    const run_result later = run_installer(work, "quarnel-install");
    EXPECT_EQ(later.exit_code, 0);
    const folder_census::census after = folder_census::take(work, units);
    EXPECT_EQ(after.in_lib, static_cast<int>(units.size()));
    EXPECT_EQ(after.in_work, 0);
    EXPECT_EQ(after.temporaries, 0);
}

TEST(ConcurrentRuns, OnlyTemporariesOfEndedProcessesAreCleared)
{
    temp_dir dir;
    const std::string work = dir / "work";
    const std::string lib = work + "/" + contract::target_folder;
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(lib.c_str(), 0755), 0);
    write_file(work + "/a.dcu", "unit a");

    // A process that is still running, as a run in the middle of its copy.
    const pid_t running = fork();
    if (running == 0) {
        pause();
        _exit(0);
    }
    ASSERT_GT(running, 0);
    const long ended = ended_pid();

    const std::string stale = temporary_name(ended, 3);
    const std::string live = temporary_name(running, 0);
    write_file(lib + "/" + stale, "cut short");
    write_file(lib + "/" + live, "being written");
    // Names that are not exactly a temporary's (one of the form before the
    // random part among them), and a folder with one.
    const std::string pid = std::to_string(ended);
    const std::string random = contract_forms::sample_random();
    std::string upper_random = random;
    for (char& c : upper_random) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    const std::vector<std::string> others = {contract::temporary_head + pid + contract::temporary_tail,
                                             contract_forms::old_temporary_name(ended, 1),
                                             temporary_name(ended, 1) + ".keep",
                                             temporary_name("0" + pid, "1", random),
                                             temporary_name(pid, "1", upper_random),
                                             temporary_name(pid, "1", random.substr(1)),
                                             temporary_name(pid, "1", random + "0"),
                                             "notes" + std::string(contract::temporary_tail),
                                             "b.dcu"};
    for (const std::string& name : others) {
        write_file(lib + "/" + name, name);
    }
    const std::string folder = temporary_name(ended, 4);
    ASSERT_EQ(mkdir((lib + "/" + folder).c_str(), 0755), 0);

    const run_result run = run_installer(work, "quarnel-install");
    kill(running, SIGKILL);
    waitpid(running, nullptr, 0);

    EXPECT_EQ(run.exit_code, 0);
    EXPECT_FALSE(exists(lib + "/" + stale)) << "left by a process that has ended";
    EXPECT_EQ(read_file(lib + "/" + live), "being written") << "a running process's temporary is its own";
    for (const std::string& name : others) {
        EXPECT_EQ(read_file(lib + "/" + name), name);
    }
    EXPECT_TRUE(is_dir(lib + "/" + folder));
    EXPECT_EQ(read_file(lib + "/a.dcu"), "unit a");
}

} // namespace
