// Several runs of the installer over one folder at once, and what a run does
// with the temporaries that other runs left in LIB.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "folder_census.h"
#include "host_fixture.h"
#include "install/installer.h"

namespace
{

using namespace host_fixture;

std::string temporary_of(long pid, unsigned n)
{
    char name[64];
    std::snprintf(name, sizeof name, ".quarnel-%ld-%u.partial", pid, n);
    return name;
}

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

    std::vector<started_installer> runs;
    for (int i = 0; i < 4; ++i) {
        runs.push_back(start_installer(work, "quarnel-install"));
        ASSERT_GT(runs.back().pid, 0);
    }
    for (const started_installer& run : runs) {
        const std::string output = drain(run.output);
        int status = 0;
        ASSERT_EQ(waitpid(run.pid, &status, 0), run.pid);
        ASSERT_TRUE(WIFEXITED(status));
        // A run whose match another run took first reports the failure; one
        // that met no such match reports success.
        const int code = WEXITSTATUS(status);
        EXPECT_EQ(output, "[quarnel-install] " + std::string(code == 0 ? success_message : failure_message) + "\n");
    }
    const folder_census::census together = folder_census::take(work, units);
    EXPECT_EQ(together.temporaries, 0) << "every run removes its own temporaries";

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
    const std::string lib = work + "/LIB";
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

    const std::string stale = temporary_of(ended, 3);
    const std::string live = temporary_of(running, 0);
    write_file(lib + "/" + stale, "cut short");
    write_file(lib + "/" + live, "being written");
    // Names that are not exactly a temporary's, and a folder with one.
    const std::vector<std::string> others = {
        ".quarnel-" + std::to_string(ended) + ".partial", ".quarnel-" + std::to_string(ended) + "-1.partial.keep",
        ".quarnel-0" + std::to_string(ended) + "-1.partial", "notes.partial", "b.dcu"};
    for (const std::string& name : others) {
        write_file(lib + "/" + name, name);
    }
    const std::string folder = temporary_of(ended, 4);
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
