// The order of the real program's system calls for every unit it moves: the
// last write of the unit's temporary, the flush of the temporary, its rename
// into place, the flush of LIB, and only then the unlink of the source. A
// kill cannot show a missing flush (the page cache outlives the process), so
// the calls themselves are read, as they complete, through ptrace.
//
// A test-only build of the program whose flushes are faulty
// (support/flush_faults.cpp) must fail the same check, each fault for its
// own reason.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "host_fixture.h"
#include "install/installer.h"
#include "syscall_trace.h"

namespace
{

using namespace host_fixture;
using syscall_trace::completed_call;

bool ends_with(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

bool is_flush(const completed_call& c)
{
    return c.made.name == "fsync" || c.made.name == "fdatasync";
}

// What is wrong with the order of one unit's calls, or "" when nothing is:
// the calls are checked in the order they completed, and only successful
// calls count.
std::string order_problem(const std::vector<completed_call>& calls, const std::string& unit)
{
    // The rename that put the unit in place, and the temporary it came from.
    long rename_at = -1;
    for (long i = 0; i < static_cast<long>(calls.size()); ++i) {
        const completed_call& c = calls[i];
        if (c.made.name == "rename" && c.result == 0 && c.made.paths.size() == 2 &&
            ends_with(c.made.paths[1], "/LIB/" + unit)) {
            rename_at = i;
        }
    }
    if (rename_at < 0) {
        return "never renamed into LIB";
    }
    const std::string temporary = calls[rename_at].made.paths[0];
    const std::string destination = calls[rename_at].made.paths[1];
    const std::string folder = destination.substr(0, destination.size() - unit.size() - 1);

    // What each descriptor stands for, as the calls open and close them.
    std::map<long long, std::string> open_as;
    auto path_of = [&open_as](long long fd) {
        const auto found = open_as.find(fd);
        return found != open_as.end() ? found->second : std::string();
    };
    long temporary_flushed = -1; // after the last write so far
    long folder_flushed = -1;    // after the rename
    long unlinked = -1;
    for (long i = 0; i < static_cast<long>(calls.size()); ++i) {
        const completed_call& c = calls[i];
        if (c.made.name == "open" && c.result >= 0) {
            open_as[c.result] = c.made.paths[0];
        } else if (c.made.name == "close") {
            open_as.erase(c.made.fd);
        } else if (c.made.name == "write" && c.result > 0 && path_of(c.made.fd) == temporary) {
            if (i > rename_at) {
                return "its temporary was written after the rename";
            }
            temporary_flushed = -1;
        } else if (is_flush(c) && c.result == 0 && path_of(c.made.fd) == temporary && i < rename_at) {
            temporary_flushed = i;
        } else if (is_flush(c) && c.result == 0 && path_of(c.made.fd) == folder && i > rename_at && unlinked < 0) {
            folder_flushed = i;
        } else if (c.made.name == "unlink" && c.result == 0 && c.made.paths.size() == 1 &&
                   (c.made.paths[0] == unit || ends_with(c.made.paths[0], "/" + unit)) &&
                   !ends_with(c.made.paths[0], "/LIB/" + unit)) {
            if (i < rename_at) {
                return "its source was unlinked before the rename";
            }
            unlinked = i;
        }
    }
    if (temporary_flushed < 0) {
        return "its temporary was not flushed after its last write and before the rename";
    }
    if (unlinked < 0) {
        return "its source was never unlinked";
    }
    if (folder_flushed < 0) {
        return "LIB was not flushed between the rename and the unlink of the source";
    }
    return "";
}

// Several units: one larger than the program's copy buffer (several writes),
// an empty one (no write at all), and one that replaces an old copy in LIB.
const std::map<std::string, std::string> units = {
    {"a.dcu", "unit a"}, {"big.dcu", std::string(200 * 1024, 'b')}, {"empty.dcu", ""}, {"old.dcu", "new old"}};

struct flush_case {
    const char* name;
    bool variant;        // the test-only build with faulty flushes, else the program
    const char* fault;   // QUARNEL_FLUSH_FAULT for the variant
    const char* problem; // what the check must find for every unit; "" for none
};

void PrintTo(const flush_case& c, std::ostream* out)
{
    *out << c.name;
}

class FlushOrder : public ::testing::TestWithParam<flush_case>
{
};

TEST_P(FlushOrder, EveryUnitIsOnStableStorageBeforeItsSourceGoes)
{
    const flush_case& c = GetParam();
    temp_dir dir;
    const std::string work = dir / "work";
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((work + "/LIB").c_str(), 0755), 0);
    write_file(work + "/LIB/old.dcu", "old copy");
    for (const auto& [name, contents] : units) {
        write_file(work + "/" + name, contents);
    }

    const syscall_trace::recording trace = syscall_trace::record(
        work, "quarnel-install", c.variant ? QUARNEL_FLUSH_FAULT_BINARY : "", {{"QUARNEL_FLUSH_FAULT", c.fault}});
    if (!trace.ran.traced) {
        if (syscall_trace::refusal_allowed()) {
            GTEST_SKIP() << "ptrace is refused here, which this build allows";
        }
        FAIL() << "ptrace was refused: the program's system calls cannot be read";
    }
    // Whatever its flushes do, the run itself goes through.
    EXPECT_EQ(trace.ran.exit_code, 0);
    EXPECT_EQ(trace.ran.output, "[quarnel-install] " + std::string(success_message) + "\n");
    EXPECT_EQ(list(work), std::vector<std::string>{"LIB"});
    for (const auto& [name, contents] : units) {
        EXPECT_EQ(read_file(work + "/LIB/" + name), contents);
        EXPECT_EQ(order_problem(trace.calls, name), c.problem) << name;
    }
}

const flush_case flush_cases[] = {
    {"Program", false, "", ""},
    // The variant itself, without a fault, passes: its failures below are
    // its faults'.
    {"VariantWithoutAFault", true, "", ""},
    {"VariantWithoutTheFileFlush", true, "file",
     "its temporary was not flushed after its last write and before the rename"},
    {"VariantWithoutTheFolderFlush", true, "folder",
     "LIB was not flushed between the rename and the unlink of the source"},
    {"VariantFlushingTheFolderAfterTheUnlink", true, "folder-late",
     "LIB was not flushed between the rename and the unlink of the source"},
};

INSTANTIATE_TEST_SUITE_P(Units, FlushOrder, ::testing::ValuesIn(flush_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

} // namespace
