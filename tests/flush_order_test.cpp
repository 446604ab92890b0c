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
#include "syscall_trace.h"
#include "test_contract.h"
#include "unit_placement.h"

namespace
{

using namespace host_fixture;
using syscall_trace::completed_call;

// What is wrong with the order of one unit's calls, or "" when nothing is.
std::string order_problem(const std::vector<completed_call>& calls, const std::string& unit)
{
    const unit_placement::placement placed = unit_placement::of(calls, unit);
    if (placed.problem.empty() && !placed.source_unlinked) {
        return "its source was never unlinked";
    }
    return placed.problem;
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
    ASSERT_EQ(mkdir((work + "/" + contract::target_folder).c_str(), 0755), 0);
    write_file(work + "/" + contract::target_folder + "/old.dcu", "old copy");
    for (const auto& [name, contents] : units) {
        write_file(work + "/" + name, contents);
    }

    const syscall_trace::recording trace = syscall_trace::record(
        work, "quarnel-install", c.variant ? QUARNEL_FLUSH_FAULT_BINARY : "", {{"QUARNEL_FLUSH_FAULT", c.fault}});
    if (!trace.ran.traced) {
        if (syscall_trace::refusal_allowed()) {
            GTEST_SKIP() << "ptrace is refused here, which this build allows";
        }
        FAIL() << "ptrace was refused, or none of the program's calls was seen: they cannot be read";
    }
    // Whatever its flushes do, the run itself goes through.
    EXPECT_EQ(trace.ran.exit_code, 0);
    EXPECT_EQ(trace.ran.output, box_line(contract::success_text));
    EXPECT_EQ(list(work), std::vector<std::string>{contract::target_folder});
    for (const auto& [name, contents] : units) {
        EXPECT_EQ(read_file(work + "/" + contract::target_folder + "/" + name), contents);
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
    // Every way of writing to a file counts as a write: one made after the
    // file's flush leaves the flush too early.
    {"VariantWritingWithPwriteAfterTheFileFlush", true, "late-pwrite",
     "its temporary was not flushed after its last write and before the rename"},
    {"VariantWritingWithWritevAfterTheFileFlush", true, "late-writev",
     "its temporary was not flushed after its last write and before the rename"},
    {"VariantWritingWithSendfileAfterTheFileFlush", true, "late-sendfile",
     "its temporary was not flushed after its last write and before the rename"},
    {"VariantWritingWithCopyFileRangeAfterTheFileFlush", true, "late-copy",
     "its temporary was not flushed after its last write and before the rename"},
};

INSTANTIATE_TEST_SUITE_P(Units, FlushOrder, ::testing::ValuesIn(flush_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

} // namespace
