// Every platform call of one installation made to fail in turn, then every
// pair of them: nothing is lost, nothing is written outside the working folder
// and LIB, and the box and the exit code tell the truth. The expected outcome
// of a failure is worked out from which call failed, read from the log of a
// clean run, so the sweep follows the flow wherever it goes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "install/installer.h"

namespace
{

const std::string work = "C:\\lib\\quarnel";
const std::string lib = work + "\\LIB";

// The matches that are files; "units.dcu" is a matching folder.
const std::vector<std::string> sources = {"a.dcu", "B.DCU", "c.dcu"};

struct scenario {
    const char* name;
    bool lib_exists; // with B.DCU already in it
};

const scenario scenarios[] = {{"LibMissing", false}, {"LibPresent", true}};

void arrange(const scenario& s)
{
    fake::reset(work);
    fake::set_command_line(R"("C:\tools\quarnel-install.exe")");
    for (const std::string& name : sources) {
        fake::add_file(name, "unit " + name);
    }
    fake::add_dir("units.dcu");
    fake::add_file("units.dcu\\inner.dcu", "inner");
    fake::add_file("readme.txt", "readme");
    if (s.lib_exists) {
        fake::add_dir(lib);
        fake::add_file(lib + "\\B.DCU", "old B");
        fake::add_file(lib + "\\keep.dcu", "keep");
    }
}

int run_installer()
{
    char arguments[] = "";
    return WinMain(nullptr, nullptr, arguments, SW_SHOWDEFAULT);
}

std::vector<std::string> clean_log(const scenario& s)
{
    arrange(s);
    run_installer();
    return fake::calls();
}

std::string function_of(const std::string& call)
{
    return call.substr(0, call.find('('));
}

std::string argument_of(const std::string& call)
{
    const std::size_t open = call.find('(');
    return call.substr(open + 1, call.size() - open - 2);
}

// The source named by a copy_file_durably or DeleteFileA call.
std::string source_of(const std::string& call)
{
    const std::string argument = argument_of(call);
    return argument.substr(0, argument.find(", "));
}

// Where a matching file ends up, from worst to best.
enum class fate { stays, copied, moved };

struct outcome {
    int exit_code = 0;
    std::map<std::string, fate> fates;
    bool lib_after = true;
    bool searched = true;
    bool search_closed = true;
};

// What the rules say a run makes of the clean run's calls at the given
// indexes failing. Each failure only ever makes things worse, so a pair's
// outcome is the worse of its two.
outcome expected_outcome(const std::vector<std::string>& log, const std::vector<std::size_t>& failing, bool lib_existed)
{
    outcome want;
    for (const std::string& name : sources) {
        want.fates[name] = fate::moved;
    }
    auto worsen = [&want](const std::string& name, fate at_best) {
        want.fates[name] = std::min(want.fates[name], at_best);
    };
    auto nothing_moves = [&] {
        want.exit_code = 1;
        for (const std::string& name : sources) {
            worsen(name, fate::stays);
        }
    };

    for (std::size_t index : failing) {
        const std::string& call = log[index];
        const std::string function = function_of(call);
        if (function == "GetCurrentDirectoryA") {
            nothing_moves();
            want.searched = want.search_closed = false;
            want.lib_after = lib_existed;
        } else if (function == "SetCurrentDirectoryA" && argument_of(call) == work) {
            // The return to the start folder: nothing is searched.
            nothing_moves();
            want.searched = want.search_closed = false;
        } else if (function == "CreateDirectoryA") {
            nothing_moves();
            want.lib_after = false;
        } else if (function == "FindFirstFileA") {
            nothing_moves();
            want.search_closed = false;
        } else if (function == "copy_file_durably") {
            want.exit_code = 1;
            worsen(source_of(call), fate::stays);
        } else if (function == "copy_still_in_place") {
            // The copy is in LIB, but the source is not deleted.
            want.exit_code = 1;
            worsen(source_of(call), fate::copied);
        } else if (function == "DeleteFileA") {
            worsen(source_of(call), fate::copied);
        } else if (function == "FindNextFileA") {
            // The search breaks off: what it had not reported yet stays.
            want.exit_code = 1;
            for (std::size_t later = index + 1; later < log.size(); ++later) {
                if (function_of(log[later]) == "copy_file_durably") {
                    worsen(source_of(log[later]), fate::stays);
                }
            }
        }
        // The probe of LIB (a missing LIB is created), FindClose, the command
        // line and the box change nothing that was done.
    }
    return want;
}

// The fake's tree as comparable text, one value per path.
std::map<std::string, std::string> describe(const std::map<std::string, fake::entry>& tree)
{
    std::map<std::string, std::string> described;
    for (const auto& [path, found] : tree) {
        described[path] = found.is_dir ? "<folder>" : (found.read_only ? "<read-only> " : "") + found.contents;
    }
    return described;
}

std::map<std::string, std::string> expected_tree(const std::map<std::string, fake::entry>& before, const outcome& want)
{
    std::map<std::string, std::string> tree = describe(before);
    if (want.lib_after) {
        tree[lib] = "<folder>";
    }
    for (const auto& [name, where] : want.fates) {
        const std::string contents = before.at(work + "\\" + name).contents;
        if (where != fate::stays) {
            tree[lib + "\\" + name] = contents;
        }
        if (where == fate::moved) {
            tree.erase(work + "\\" + name);
        }
    }
    return tree;
}

bool directly_inside(const std::string& path, const std::string& folder)
{
    return path.size() > folder.size() + 1 && path.compare(0, folder.size() + 1, folder + "\\") == 0 &&
           path.find('\\', folder.size() + 1) == std::string::npos;
}

// Holds whatever the faults: every source's contents are still in the
// working folder or whole in LIB, and nothing was written anywhere else.
void expect_nothing_lost_or_strayed(const std::map<std::string, fake::entry>& before)
{
    const auto& after = fake::tree();
    for (const std::string& name : sources) {
        const std::string contents = before.at(work + "\\" + name).contents;
        const auto in_work = after.find(work + "\\" + name);
        const auto in_lib = after.find(lib + "\\" + name);
        const bool kept = (in_work != after.end() && in_work->second.contents == contents) ||
                          (in_lib != after.end() && in_lib->second.contents == contents);
        EXPECT_TRUE(kept) << name << " was lost";
    }
    for (const std::string& path : fake::written_paths()) {
        EXPECT_TRUE(path == lib || directly_inside(path, work) || directly_inside(path, lib))
            << "written outside the working folder and LIB: " << path;
    }
}

void expect_outcome(const std::vector<std::string>& log, const std::vector<std::size_t>& failing, int exit_code,
                    const std::map<std::string, fake::entry>& before, bool lib_existed)
{
    const outcome want = expected_outcome(log, failing, lib_existed);

    EXPECT_EQ(exit_code, want.exit_code);
    ASSERT_EQ(fake::messages().size(), 1u);
    const std::string& text = fake::messages()[0].text;
    EXPECT_EQ(want.exit_code == 0 ? text : text.substr(0, text.find('\n')),
              want.exit_code == 0 ? success_message : failure_message);
    EXPECT_EQ(describe(fake::tree()), expected_tree(before, want));
    expect_nothing_lost_or_strayed(before);

    const auto names = fake::call_names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "FindFirstFileA"), want.searched ? 1 : 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), "FindClose"), want.search_closed ? 1 : 0)
        << "a search that started is closed, once";
    const bool return_failed = std::any_of(failing.begin(), failing.end(), [&log](std::size_t index) {
        return function_of(log[index]) == "SetCurrentDirectoryA" && argument_of(log[index]) == work;
    });
    if (!return_failed) {
        EXPECT_EQ(fake::current_directory(), work) << "the flow ends in the start folder";
    }
}

// How many calls of the same function the log holds up to and with index.
int occurrence_of(const std::vector<std::string>& log, std::size_t index)
{
    const std::string function = function_of(log[index]);
    return static_cast<int>(
        std::count_if(log.begin(), log.begin() + static_cast<long>(index) + 1,
                      [&function](const std::string& call) { return function_of(call) == function; }));
}

// One call of the clean run's log.
struct call_point {
    std::size_t scenario_index;
    std::vector<std::string> log;
    std::size_t index;
};

std::vector<call_point> every_call()
{
    std::vector<call_point> points;
    for (std::size_t s = 0; s < std::size(scenarios); ++s) {
        const std::vector<std::string> log = clean_log(scenarios[s]);
        for (std::size_t i = 0; i < log.size(); ++i) {
            points.push_back({s, log, i});
        }
    }
    return points;
}

void PrintTo(const call_point& point, std::ostream* out)
{
    *out << scenarios[point.scenario_index].name << ": " << point.log[point.index] << " fails";
}

class SingleFault : public ::testing::TestWithParam<call_point>
{
};

TEST_P(SingleFault, LosesNothingAndReportsHonestly)
{
    const call_point& point = GetParam();
    const scenario& s = scenarios[point.scenario_index];

    arrange(s);
    const auto before = fake::tree();
    fake::fail_call(function_of(point.log[point.index]), occurrence_of(point.log, point.index));
    const int exit_code = run_installer();

    expect_outcome(point.log, {point.index}, exit_code, before, s.lib_exists);
}

INSTANTIATE_TEST_SUITE_P(EveryCall, SingleFault, ::testing::ValuesIn(every_call()), [](const auto& param_info) {
    const call_point& point = param_info.param;
    char index[8];
    std::snprintf(index, sizeof index, "%02zu", point.index);
    return std::string(scenarios[point.scenario_index].name) + "_" + index + "_" + function_of(point.log[point.index]) +
           "_" + std::to_string(occurrence_of(point.log, point.index));
});

class FaultSweep : public ::testing::TestWithParam<std::size_t>
{
};

TEST_P(FaultSweep, CleanRunMovesEveryFile)
{
    const scenario& s = scenarios[GetParam()];
    arrange(s);
    const auto before = fake::tree();
    const int exit_code = run_installer();
    expect_outcome(fake::calls(), {}, exit_code, before, s.lib_exists);
}

TEST_P(FaultSweep, EveryPairOfFailingCallsLosesNothingAndReportsHonestly)
{
    const scenario& s = scenarios[GetParam()];
    const std::vector<std::string> log = clean_log(s);

    for (std::size_t first = 0; first < log.size(); ++first) {
        for (std::size_t second = first + 1; second < log.size(); ++second) {
            SCOPED_TRACE(log[first] + " and " + log[second] + " fail");
            arrange(s);
            const auto before = fake::tree();
            // By the logged call, not the function's count: an earlier failure
            // can change how often a function is called before the second.
            for (std::size_t index : {first, second}) {
                fake::fail_logged_call(
                    log[index],
                    static_cast<int>(std::count(log.begin(), log.begin() + static_cast<long>(index) + 1, log[index])));
            }
            const int exit_code = run_installer();
            expect_outcome(log, {first, second}, exit_code, before, s.lib_exists);
            if (HasFailure()) {
                return;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, FaultSweep, ::testing::Range<std::size_t>(0, std::size(scenarios)),
                         [](const auto& param_info) { return std::string(scenarios[param_info.param].name); });

} // namespace
