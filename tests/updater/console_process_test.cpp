// Waiting for the console to end and starting it again, with real processes.
#include "updater/console_process.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "tests/updater/delta_fixture.h"

extern char** environ;

namespace qv {
namespace {

namespace fs = std::filesystem;

// Starts a program without waiting; the caller must reap it. posix_spawn does not search PATH, so
// args[0] has to be a full path. The argv pointers borrow from `args`, and the closing null marks
// the end of the list.
pid_t spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) throw std::runtime_error("spawn");
    return pid;
}

TEST(WaitForParent, ReturnsWhenTheConsoleHasEndedAndTimesOutWhileItRuns) {
    std::vector<int> percents;
    const ProgressCallback record = [&](int percent, const std::string&) { percents.push_back(percent); };

    wait_for_parent(0, std::chrono::seconds(1), record);
    EXPECT_TRUE(percents.empty()) << "no wait, no message";

    // An ended console that nobody has reaped yet is a zombie: it has ended all the same.
    const pid_t ended = spawn({"/bin/true"});
    // Gives /bin/true time to exit, so that it is already a zombie when the wait begins.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto started = std::chrono::steady_clock::now();
    wait_for_parent(ended, std::chrono::seconds(5), record);
    // Well below the 5-second limit, which shows that the end was noticed at once.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    EXPECT_EQ(percents, std::vector<int>{5});
    // Reaped only after the wait; doing it earlier would remove the zombie this step is about.
    waitpid(ended, nullptr, 0);

    const pid_t running = spawn({"/bin/sleep", "30"});
    try {
        wait_for_parent(running, std::chrono::milliseconds(600), record);
        ADD_FAILURE() << "returned while the process runs";
    } catch (const std::exception& error) {
        EXPECT_STREQ(error.what(), "等待主程序退出超时。");
    }
    // The sleeping process would otherwise outlive the test by up to 30 seconds.
    kill(running, SIGKILL);
    waitpid(running, nullptr, 0);
}

TEST(LaunchApplication, StartsOnlyAProgramInsideTheInstallFolder) {
    test::TempDir dir;
    const fs::path install = dir.path / "install";
    const fs::path marker = dir.path / "started-in";
    test::write_file(install / "bin/Quorvane", "#!/bin/sh\npwd > '" + marker.string() + "'\n");
    fs::permissions(install / "bin/Quorvane", static_cast<fs::perms>(0755));
    // Executable on purpose, so only its location can be the reason for refusal. It would create
    // "ran" if it were ever started.
    test::write_file(dir.path / "outside", "#!/bin/sh\ntouch '" + (dir.path / "ran").string() + "'\n");
    fs::permissions(dir.path / "outside", static_cast<fs::perms>(0755));
    // The link lies inside the install folder but leads out of it, so the check must follow links.
    fs::create_symlink(dir.path / "outside", install / "link");

    EXPECT_THROW(launch_application(dir.path / "outside", install), std::runtime_error);
    EXPECT_THROW(launch_application(install / "link", install), std::runtime_error);
    EXPECT_THROW(launch_application(install / "missing", install), std::runtime_error);

    launch_application(install / "bin/Quorvane", install);
    // The launch does not wait for the program, so the marker is polled for up to 100 × 50 ms = 5
    // s. The test is for content, not existence, because the shell creates the file before pwd
    // writes to it.
    for (int i = 0; i < 100 && test::read_file(marker).empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(test::read_file(marker), (install / "bin").string() + "\n") << "started in its own folder";
    EXPECT_FALSE(fs::exists(dir.path / "ran"));
}

}  // namespace
}  // namespace qv
