// The real program's start order, seen from outside: the worker check comes before anything else, and the
// name repair and the assets come before the window toolkit. Runs copies of the built program in a temporary
// install folder with no display, so a start that reaches the toolkit stops there with its own message.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "platform/process.h"
#include "publishing/worker_entry.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct ProgramRun {
    int status;
    std::string output;
};

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class StartOrder : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        dir = fs::temp_directory_path() / ("qv_start_" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(dir);
        built = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "console" / "Quorvane";
        ASSERT_TRUE(fs::exists(built)) << built;
    }
    void TearDown() override { fs::remove_all(dir); }

    // Runs the program without any display and without a platform choice.
    ProgramRun run(const fs::path& program, std::vector<std::string> args = {}) {
        const fs::path log = dir / "output.txt";
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        qv::SpawnOptions options;
        options.args = std::move(args);
        options.environment = std::vector<std::string>{"HOME=" + dir.string(), "PATH=/usr/bin:/bin"};
        options.working_dir = dir;
        options.inherit_fds = {{fd, 1}, {fd, 2}};
        const int pid = qv::spawn_process(program, options);
        ::close(fd);
        const auto status = qv::wait_child(pid, 60s);
        EXPECT_TRUE(status.has_value());
        return {status.value_or(-999), read_file(log)};
    }

    fs::path dir;
    fs::path built;
};

bool reached_the_toolkit(const std::string& output) { return output.find("qt.qpa") != std::string::npos; }

}  // namespace

TEST_F(StartOrder, WorkerStartTouchesNoFileAndNoWindowToolkit) {
    fs::copy_file(built, dir / "Quorvane");
    const ProgramRun worker = run(dir / "Quorvane", {std::string(qv::WORKER_ARGUMENT)});
    EXPECT_NE(worker.status, 0);  // no job was handed over
    EXPECT_FALSE(reached_the_toolkit(worker.output)) << worker.output;
    EXPECT_FALSE(fs::exists(dir / "assets"));

    // The same program started as the console gets as far as the toolkit.
    const ProgramRun console = run(dir / "Quorvane");
    EXPECT_TRUE(reached_the_toolkit(console.output)) << console.output;
    EXPECT_TRUE(fs::is_directory(dir / "assets"));
}

TEST_F(StartOrder, BridgeProgramReplacesTheConsoleWhichThenRemovesIt) {
    fs::copy_file(built, dir / "HarlowenV3.0.17");
    { std::ofstream(dir / "Quorvane") << "the console of the earlier version"; }
    fs::create_directories(dir / "数据");
    { std::ofstream(dir / "数据" / "config.json") << "{}"; }

    const ProgramRun bridge = run(dir / "HarlowenV3.0.17");
    EXPECT_TRUE(reached_the_toolkit(bridge.output)) << bridge.output;
    EXPECT_EQ(read_file(dir / "Quorvane"), read_file(built));
    EXPECT_FALSE(fs::exists(dir / "Quorvane.bridge-new"));
    EXPECT_EQ(read_file(dir / "assets" / "config.json"), "{}");

    run(dir / "Quorvane");
    EXPECT_FALSE(fs::exists(dir / "HarlowenV3.0.17"));
}
