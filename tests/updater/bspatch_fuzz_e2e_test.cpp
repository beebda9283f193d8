// A short, bounded libFuzzer run of the BSDIFF40 reader (built with clang outside the main build):
// no crash, no sanitizer report, no allocation beyond the fuzzer's limit.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "tests/updater/delta_fixture.h"

namespace qv {
namespace {

TEST(BspatchFuzz, BoundedRunFindsNothing) {
    test::TempDir work;
    const std::string command = "bash '" + std::string(QV_SOURCE_DIR) + "/fuzz/run_fuzz.sh' 90 '" + work.path.string() +
                                "' > '" + (work.path / "fuzz.log").string() + "' 2>&1";
    const int status = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << test::read_file(work.path / "fuzz.log");
}

}  // namespace
}  // namespace qv
