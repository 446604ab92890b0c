// The installer killed with SIGKILL at random moments, again and again over
// one folder of thousands of units, then left to finish. After every kill
// each unit is whole in the working folder or in LIB (or both), LIB never
// holds a partial file under a unit's name, and what a kill leaves behind is
// at most a temporary that no later run takes for a unit, and that the next
// run clears.
//
// QUARNEL_KILL_ROUNDS sets the number of kills (a longer soak), and
// QUARNEL_KILL_SEED the random seed; the seed used is printed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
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
using clock_type = std::chrono::steady_clock;

constexpr int unit_count = 3000;

unsigned long setting(const char* name, unsigned long fallback)
{
    const char* text = std::getenv(name);
    return text != nullptr && *text != '\0' ? std::strtoul(text, nullptr, 10) : fallback;
}

std::string unit_name(int i)
{
    char name[32];
    std::snprintf(name, sizeof name, "unit%04d.dcu", i);
    return name;
}

// Known contents, 1 byte to 4 KiB, different for every unit, so that a cut
// or a mix-up shows.
std::string unit_contents(int i)
{
    const std::size_t size = 1 + (static_cast<std::uint32_t>(i) * 2654435761u >> 8) % 4096;
    std::string contents = unit_name(i) + ":";
    for (std::size_t k = 0; contents.size() < size; ++k) {
        contents += static_cast<char>((i * 131 + static_cast<int>(k) * 7) & 0xff);
    }
    contents.resize(size);
    return contents;
}

TEST(Kill, EveryUnitStaysWholeThroughRandomKillsAndAFinalRun)
{
    const unsigned long rounds = setting("QUARNEL_KILL_ROUNDS", 40);
    const unsigned long seed = setting("QUARNEL_KILL_SEED", 20240611);
    std::printf("kill test: %lu rounds, seed %lu (QUARNEL_KILL_ROUNDS, QUARNEL_KILL_SEED)\n", rounds, seed);
    RecordProperty("seed", std::to_string(seed));
    std::mt19937_64 random(seed);

    temp_dir dir;
    const std::string work = dir / "work";
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    std::map<std::string, std::string> units;
    for (int i = 0; i < unit_count; ++i) {
        units[unit_name(i)] = unit_contents(i);
        write_file(work + "/" + unit_name(i), units[unit_name(i)]);
    }

    // The kill falls anywhere in the time the program would take for its
    // share of the remaining units; the time per unit is learnt as it goes.
    double seconds_per_unit = 0.005;
    double seconds_alive = 0;
    long units_moved = 0;
    int killed = 0;
    int killed_while_moving = 0; // kills that fell after a run's first unit and before its last
    int refills = 0;
    int most_temporaries = 0;
    int remaining = unit_count;
    for (unsigned long round = 0; round < rounds && !HasFailure(); ++round) {
        if (remaining == 0) {
            // Everything is in LIB: put it back so the next kill has work to
            // cut into.
            for (int i = 0; i < unit_count; ++i) {
                const std::string name = unit_name(i);
                ASSERT_EQ(
                    rename((work + "/" + contract::target_folder + "/" + name).c_str(), (work + "/" + name).c_str()),
                    0);
            }
            remaining = unit_count;
            ++refills;
        }
        // One share more than there are rounds left, for the last run.
        const double share = remaining * seconds_per_unit / static_cast<double>(rounds - round + 1);
        const double delay = std::uniform_real_distribution<double>(0, 2 * share)(random);

        const auto start = clock_type::now();
        const started_installer child = start_installer(work, "quarnel-install");
        ASSERT_GT(child.pid, 0);
        const std::string own_temporaries = contract_forms::temporaries_of(child.pid);
        std::this_thread::sleep_for(std::chrono::duration<double>(delay));
        kill(child.pid, SIGKILL);
        drain(child.output);
        int status = 0;
        ASSERT_EQ(waitpid(child.pid, &status, 0), child.pid);
        const double alive = std::chrono::duration<double>(clock_type::now() - start).count();
        if (WIFSIGNALED(status)) {
            ++killed;
        } else {
            EXPECT_EQ(WEXITSTATUS(status), 0) << "a run that was not killed";
        }

        const folder_census::census counted = folder_census::take(work, units);
        most_temporaries = std::max(most_temporaries, counted.temporaries);
        const bool moved_some = counted.in_work < remaining;
        if (WIFSIGNALED(status) && moved_some && counted.in_work > 0) {
            ++killed_while_moving;
        }
        // A run that got to its copies cleared what the runs killed before
        // it left: the only temporary it may leave is its own.
        if (moved_some) {
            for (const std::string& name : list(work + "/" + contract::target_folder)) {
                const bool left_by_another =
                    contract_forms::has_temporary_head(name) && name.rfind(own_temporaries, 0) != 0;
                EXPECT_FALSE(left_by_another)
                    << "LIB/" << name << " outlived a later run that copied units (round " << round << ")";
            }
        }
        units_moved += remaining - counted.in_work;
        seconds_alive += alive;
        remaining = counted.in_work;
        if (units_moved > 0) {
            seconds_per_unit = seconds_alive / static_cast<double>(units_moved);
        }
    }

    const int left_for_the_last_run = remaining;
    const run_result last = run_installer(work, "quarnel-install");
    EXPECT_EQ(last.exit_code, 0);
    EXPECT_EQ(last.output, box_line(contract::success_text));
    const folder_census::census final_census = folder_census::take(work, units);
    EXPECT_EQ(final_census.in_lib, unit_count);
    EXPECT_EQ(list(work), std::vector<std::string>{contract::target_folder}) << "the working folder is free of units";
    EXPECT_EQ(final_census.temporaries, 0) << "the final run leaves nothing but units in LIB";

    // The kills must have cut into the work: a kill before a run's first
    // unit or after its last proves nothing about a unit in transit.
    EXPECT_GE(killed_while_moving, std::max(1, static_cast<int>(rounds / 4)))
        << "of " << rounds << " runs, " << killed << " were killed, " << killed_while_moving
        << " of them while moving units";

    std::printf("kill test: %d of %lu runs killed (%d while moving units), %d refills, %.2f ms per unit, "
                "%d units left for the last run, %d temporaries left in LIB (at most %d after a kill)\n",
                killed, rounds, killed_while_moving, refills, seconds_per_unit * 1000, left_for_the_last_run,
                final_census.temporaries, most_temporaries);
    RecordProperty("temporaries_left", final_census.temporaries);
}

} // namespace
