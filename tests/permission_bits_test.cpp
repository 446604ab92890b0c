// The real program where the volume keeps no permission bits: fusefat
// refuses fchmod with ENOSYS, other volumes and kernels answer EPERM or
// ENOTSUP. Setting the copy's bits is then no part of the copy that can
// fail it: every unit is installed whole, the run succeeds. Any other failure
// of the same call still fails the copy, which keeps the unit where it was.
// The failures are made through ptrace, at every fchmod of the run.
#include <gtest/gtest.h>
#include <sys/stat.h>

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

class FchmodFailing : public ::testing::TestWithParam<fchmod_case>
{
};

TEST_P(FchmodFailing, FailsTheCopyOnlyWhenTheVolumeHasBits)
{
    const fchmod_case& c = GetParam();
    temp_dir dir;
    const std::string work = dir / "work";
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    write_file(work + "/a.dcu", "unit a");
    write_file(work + "/big.dcu", big);

    int failed = 0;
    const syscall_trace::outcome ran =
        syscall_trace::run(work, "quarnel-install", [&](const syscall_trace::call& call) {
            if (call.name == "fchmod") {
                ++failed;
                return syscall_trace::verdict::fail(c.error);
            }
            return syscall_trace::verdict::go_on;
        });
    if (!ran.traced && syscall_trace::refusal_allowed()) {
        GTEST_SKIP() << "ptrace is refused here, which this build allows";
    }
    ASSERT_TRUE(ran.traced) << "ptrace was refused or calls cannot be failed";
    EXPECT_GE(failed, 2) << "every copy sets its bits";

    const std::string title = "[quarnel-install] ";
    if (c.installed) {
        EXPECT_EQ(ran.exit_code, 0);
        EXPECT_EQ(ran.output, title + contract::success_text + "\n");
        EXPECT_EQ(read_file(work + "/" + lib + "/a.dcu"), "unit a");
        EXPECT_EQ(read_file(work + "/" + lib + "/big.dcu"), big);
        EXPECT_EQ(list(work), std::vector<std::string>{lib}) << "every source is gone";
    } else {
        const std::string reason = std::strerror(c.error);
        EXPECT_EQ(ran.exit_code, 1);
        EXPECT_EQ(ran.output, title + contract::failure_text + "\n\na.dcu: " + reason + "\nbig.dcu: " + reason + "\n");
        EXPECT_EQ(read_file(work + "/a.dcu"), "unit a");
        EXPECT_EQ(read_file(work + "/big.dcu"), big);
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
