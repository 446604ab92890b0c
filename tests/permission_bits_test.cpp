// The real program where the volume keeps no permission bits: fusefat
// refuses fchmod with ENOSYS, other volumes and kernels answer EPERM or
// ENOTSUP. Setting the copy's bits is then no part of the copy that can
// fail it: every unit is installed whole, a read-only one too (its source
// stays beside its copy, as a read-only file does), and the run succeeds.
// Any other failure of the same call still fails the copy, which keeps the
// unit where it was and leaves nothing in LIB. The failures are made through
// ptrace, at every fchmod of the run.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "host_fixture.h"
#include "syscall_trace.h"
#include "test_contract.h"

namespace
{

using namespace host_fixture;

const std::string big(300 * 1024, 'b');
const std::string lib = contract::target_folder;

struct fchmod_case {
    const char* name;
    int error;
    bool installed;
};

void PrintTo(const fchmod_case& c, std::ostream* out)
{
    *out << c.name;
}

// The lines of text after its first two (the box's message and the blank
// line after it), sorted: the units' lines come in the folder's own order.
std::vector<std::string> details(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (int skipped = 0; skipped < 2 && start < text.size(); ++skipped) {
        const std::size_t end = text.find('\n', start);
        start = end == std::string::npos ? text.size() : end + 1;
    }
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

class FchmodFailing : public ::testing::TestWithParam<fchmod_case>
{
};

TEST_P(FchmodFailing, FailsTheCopyOnlyWhenTheVolumeHasBits)
{
    const fchmod_case& c = GetParam();
    temp_dir dir;
    const std::string work = dir / "work";
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    write_file(work + "/a.dcu", "unit a", 0640);
    write_file(work + "/big.dcu", big);
    write_file(work + "/read_only.dcu", "unit read_only", 0444);

    int failed = 0;
    const syscall_trace::outcome ran =
        syscall_trace::run(work, "quarnel-install", [&](const syscall_trace::call& call) {
            if (call.name == "fchmod") {
                ++failed;
                return syscall_trace::verdict::fail(c.error);
            }
            return syscall_trace::verdict::go_on;
        });
    if (!ran.traced || !syscall_trace::can_fail_calls()) {
        if (syscall_trace::refusal_allowed()) {
            GTEST_SKIP() << "system calls cannot be failed here, which this build allows";
        }
        FAIL() << "ptrace was refused, or calls cannot be failed";
    }
    EXPECT_EQ(failed, 3) << "one fchmod per unit, none tried again";

    if (c.installed) {
        EXPECT_EQ(ran.exit_code, 0) << std::strerror(c.error);
        EXPECT_EQ(ran.output, box_line(contract::success_text));
        EXPECT_EQ(read_file(work + "/" + lib + "/a.dcu"), "unit a");
        EXPECT_TRUE(read_file(work + "/" + lib + "/big.dcu") == big) << "big.dcu is not whole in LIB";
        EXPECT_EQ(read_file(work + "/" + lib + "/read_only.dcu"), "unit read_only");
        EXPECT_EQ(read_file(work + "/read_only.dcu"), "unit read_only") << "a read-only source stays beside its copy";
        EXPECT_EQ(list(work), (std::vector<std::string>{lib, "read_only.dcu"})) << "every other source is gone";
        EXPECT_EQ(list(work + "/" + lib), (std::vector<std::string>{"a.dcu", "big.dcu", "read_only.dcu"}))
            << "the units and nothing else";
    } else {
        const std::string reason = std::strerror(c.error);
        EXPECT_EQ(ran.exit_code, 1);
        EXPECT_EQ(first_line(ran.output), box_line(contract::failure_text));
        EXPECT_EQ(details(ran.output),
                  (std::vector<std::string>{"a.dcu: " + reason, "big.dcu: " + reason, "read_only.dcu: " + reason}))
            << ran.output;
        EXPECT_EQ(read_file(work + "/a.dcu"), "unit a");
        EXPECT_TRUE(read_file(work + "/big.dcu") == big) << "big.dcu is not whole in the folder";
        EXPECT_EQ(read_file(work + "/read_only.dcu"), "unit read_only");
        EXPECT_EQ(list(work), (std::vector<std::string>{lib, "a.dcu", "big.dcu", "read_only.dcu"}));
        EXPECT_EQ(list(work + "/" + lib), std::vector<std::string>{}) << "no temporary is left";
    }
}

const fchmod_case fchmod_cases[] = {
    {"NotImplemented", ENOSYS, true},
    {"NotPermitted", EPERM, true},
    {"NotSupported", ENOTSUP, true},
    {"InputOutputError", EIO, false},
};

INSTANTIATE_TEST_SUITE_P(Volumes, FchmodFailing, ::testing::ValuesIn(fchmod_cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

} // namespace
