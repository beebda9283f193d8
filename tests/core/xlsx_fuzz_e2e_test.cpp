// A short, bounded libFuzzer run of the .xlsx reader (built with clang outside the main build): no crash, no
// sanitizer report, no time-out, no allocation beyond the fuzzer's limit.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "tests/support/temp_home.h"

namespace qv {
namespace {

TEST(XlsxFuzz, BoundedRunFindsNothing) {
    testing::TempDir work;
    const std::string log = (work.path() / "fuzz.log").string();
    const std::string command = "bash '" + std::string(QV_SOURCE_DIR) + "/fuzz/run_xlsx_fuzz.sh' 90 '" +
                                work.path().string() + "' > '" + log + "' 2>&1";
    const int status = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << testing::read_bytes(log);
}

}  // namespace
}  // namespace qv
