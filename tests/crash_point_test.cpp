// The installer killed at the entry of each system call in turn, from the
// moment it first turns to LIB to its end: wherever it dies, every unit is
// whole in the working folder or in LIB, a copy in LIB is the old one or the
// new one and never a part of either, and the next run finishes the job.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>

#include "folder_census.h"
#include "host_fixture.h"
#include "syscall_trace.h"
#include "test_contract.h"

namespace
{

using namespace host_fixture;

// Larger than the program's copy buffer, so that its copy takes several
// writes and a kill can fall between them.
const std::string big_unit(200 * 1024, 'b');

struct scenario {
    const char* name;
    std::map<std::string, std::string> lib_before;
};

void PrintTo(const scenario& s, std::ostream* out)
{
    *out << s.name;
}

class CrashPoint : public ::testing::TestWithParam<scenario>
{
};

TEST_P(CrashPoint, EverySystemCallIsASafePlaceToDie)
{
    const std::map<std::string, std::string> units = {{"a.dcu", "unit a"}, {"b.dcu", big_unit}, {"c.dcu", ""}};
    const auto& lib_before = GetParam().lib_before;
    std::set<std::string> killed_at;

    for (int kill_at = 0;; ++kill_at) {
        temp_dir dir;
        const std::string work = dir / "work";
        ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
        for (const auto& [name, contents] : units) {
            write_file(work + "/" + name, contents);
        }
        if (!lib_before.empty()) {
            ASSERT_EQ(mkdir((work + "/" + contract::target_folder).c_str(), 0755), 0);
            for (const auto& [name, contents] : lib_before) {
                write_file(work + "/" + contract::target_folder + "/" + name, contents);
            }
        }

        int seen = -1;
        std::string last_call;
        const syscall_trace::outcome run =
            syscall_trace::run(work, "quarnel-install", [&](const syscall_trace::call& next) {
                if (seen < 0) {
                    bool about_lib = false;
                    for (const std::string& path : next.paths) {
                        about_lib = about_lib || path.find(contract::target_folder) != std::string::npos;
                    }
                    if (!about_lib) {
                        return syscall_trace::verdict::go_on;
                    }
                }
                if (++seen < kill_at) {
                    return syscall_trace::verdict::go_on;
                }
                last_call = next.name;
                for (const std::string& path : next.paths) {
                    last_call += " " + path;
                }
                return syscall_trace::verdict::kill;
            });
        if (!run.traced) {
            if (syscall_trace::refusal_allowed()) {
                GTEST_SKIP() << "ptrace is refused here, which this build allows";
            }
            FAIL() << "ptrace was refused, or none of the program's calls was seen: it cannot be stopped at its system "
                      "calls";
        }
        if (!run.killed) {
            // Past its last call: the sweep is done, and so is the program.
            EXPECT_EQ(run.exit_code, 0);
            EXPECT_EQ(run.output, box_line(contract::success_text));
            ASSERT_GT(kill_at, 0) << "the program never turned to LIB";
            std::printf("crash points: %d system calls, each a kill\n", kill_at);
            break;
        }
        killed_at.insert(last_call.substr(0, last_call.find(' ')));
        SCOPED_TRACE("killed at call " + std::to_string(kill_at) + ": " + last_call);
        folder_census::take(work, units, lib_before);

        const run_result again = run_installer(work, "quarnel-install");
        EXPECT_EQ(again.exit_code, 0);
        EXPECT_EQ(again.output, box_line(contract::success_text));
        const folder_census::census after = folder_census::take(work, units, lib_before);
        EXPECT_EQ(after.in_work, 0) << "the next run moves everything";
        EXPECT_EQ(after.in_lib, static_cast<int>(units.size()));
        EXPECT_EQ(after.temporaries, 0) << "the next run clears what the killed one left";
        if (HasFailure()) {
            return;
        }
    }
    // The kills fell inside the copies, not only around them.
    for (const char* step : {"open", "write", "fsync", "rename", "unlink"}) {
        EXPECT_EQ(killed_at.count(step), 1u) << "never killed at a " << step;
    }
}

const scenario scenarios[] = {
    {"LibMissing", {}},
    {"LibHoldsAnOldCopy", {{"b.dcu", "old b"}, {"keep.dcu", "keep"}}},
};

INSTANTIATE_TEST_SUITE_P(Scenarios, CrashPoint, ::testing::ValuesIn(scenarios),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

} // namespace
