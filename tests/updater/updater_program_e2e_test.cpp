// The real updater program: its command line, and a whole update from a waiting parent to the
// restarted console, on the offscreen platform.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/updater/delta_fixture.h"

// POSIX leaves this declaration to the program; spawn() copies the child's environment from it.
extern char** environ;

namespace qv {
namespace {

namespace fs = std::filesystem;

// The test programs live in <build>/tests, the updater in <build>/updater.
const fs::path UPDATER = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "updater" / "updater";

// With `display` false the program gets no display of any kind, as on a machine without a desktop.
pid_t spawn(const std::vector<std::string>& args, const fs::path& output = "/dev/null", bool display = true) {
    // Holds bare pointers into args, which outlives the posix_spawn call. The null entry ends the
    // list.
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // O_TRUNC makes a second spawn with the same output file replace the first one's text, so a
    // test that reuses the file reads just the latest run.
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // File actions run in the order they were added: descriptor 1 must already be the output file
    // when 2 is duplicated from it.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // Owns the bytes that env points to, so it has to live until posix_spawn returns.
    std::vector<std::string> env_text = {"QT_QPA_PLATFORM=offscreen"};
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        // Inherited display settings are dropped even when display is true, so the child never
        // sees two values for QT_QPA_PLATFORM and the result doesn't depend on the desktop running
        // the tests.
        if (entry.starts_with("QT_QPA_PLATFORM=") || entry.starts_with("DISPLAY=") ||
            entry.starts_with("WAYLAND_DISPLAY="))
            continue;
        env.push_back(*e);
    }
    if (display) env.push_back(env_text[0].data());
    env.push_back(nullptr);
    pid_t pid = 0;
    // Takes argv[0] as a path without searching PATH, and returns the error number directly rather
    // than through errno.
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env.data());
    // Destroyed before rc is checked, so the throwing path releases the actions as well.
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("spawn failed");
    return pid;
}

// Exit status, or -1 when the program had to be killed after `seconds`.
int wait_exit(pid_t pid, int seconds) {
    // Twenty polls of 50 ms make one second, so a limit of 60 gives 1200 polls.
    for (int i = 0; i < seconds * 20; ++i) {
        int status = 0;
        // With WNOHANG the call returns 0 while the child runs. A child ended by a signal gives
        // -2, which differs from the timeout's -1 and from real exit statuses.
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid, SIGKILL);
    // Blocks until the killed child is reaped, so no zombie is left behind.
    waitpid(pid, nullptr, 0);
    return -1;
}

TEST(UpdaterProgram, UsageErrorsEndWithStatusTwoAndNoErrorFile) {
    test::TempDir dir;
    const fs::path out = dir.path / "out.txt";
    // There is no --package here and the version code is not a number.
    EXPECT_EQ(wait_exit(spawn({UPDATER.string(), "--install-dir", dir.path.string(), "--current-code", "x"}, out), 20),
              2);
    EXPECT_NE(test::read_file(out).find("usage: updater"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir.path / "assets" / "update_error.txt"));
    EXPECT_EQ(wait_exit(spawn({UPDATER.string(), "--help"}, out), 20), 0);
    EXPECT_NE(test::read_file(out).find("--parent-pid"), std::string::npos);
}

TEST(UpdaterProgram, WaitsForTheConsoleAppliesThePackageAndStartsTheNewConsole) {
    test::TempDir dir;
    // The space and the non-ASCII characters check that the path survives the command line, the
    // file work and the restart.
    const fs::path install = dir.path / "安装 目录";
    const fs::path marker = dir.path / "started";
    // Each edition of the program writes its own name to the marker, so the marker's content tells
    // which one was started.
    const auto script = [&](const std::string& edition) {
        return "#!/bin/sh\necho " + edition + " > '" + marker.string() + "'\n";
    };
    test::write_file(install / "Quorvane", script("old"));
    fs::permissions(install / "Quorvane", static_cast<fs::perms>(0755));
    test::write_file(install / "assets/config.json", "{}");

    // The hash is taken from the same script text that goes into the zip as files/Quorvane, and
    // baseVersionCode equals the --current-code passed below; change these in pairs.
    nlohmann::ordered_json manifest = {
        {"format", "velmora-delta-v1"},
        {"baseVersionCode", 1000013},
        {"launchPath", "Quorvane"},
        {"files", {{{"path", "Quorvane"}, {"sha256", test::sha256_hex(script("new"))}}}}};
    const fs::path package = install / "assets/update_cache/delta-1000013-to-1000014.zip";
    fs::create_directories(package.parent_path());
    test::make_zip(package, {{"manifest.json", manifest.dump()}, {"files/Quorvane", script("new")}});

    // Ends by itself after a second. It is a child of this test and is reaped only after the
    // updater exits, so in between its pid still exists as a zombie, which the updater must not
    // wait on forever.
    const pid_t console = spawn({"/bin/sleep", "1"});
    const pid_t updater = spawn({UPDATER.string(), "--package", package.string(), "--install-dir", install.string(),
                                 "--parent-pid", std::to_string(console), "--current-code", "1000013"},
                                dir.path / "updater.log");
    EXPECT_EQ(wait_exit(updater, 60), 0) << test::read_file(dir.path / "updater.log");
    waitpid(console, nullptr, 0);
    // The restarted program runs on its own and may write the marker after the updater has exited,
    // so allow up to 100 polls of 50 ms, five seconds.
    for (int i = 0; i < 100 && test::read_file(marker).empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(test::read_file(marker), "new\n");
    // A file that the manifest doesn't list keeps its content.
    EXPECT_EQ(test::read_file(install / "assets/config.json"), "{}");
    // The package itself lay in this directory, so a successful update removes its own input.
    EXPECT_FALSE(fs::exists(install / "assets/update_cache"));
    EXPECT_FALSE(fs::exists(install / "assets/update_error.txt"));
}

TEST(UpdaterProgram, WithoutAnyDisplayAFailingPackageStillLeavesItsErrorFile) {
    test::TempDir dir;
    const fs::path install = dir.path / "install";
    test::write_file(install / "Quorvane", "#!/bin/sh\n");
    const fs::path package = install / "assets/update_cache/delta-1000013-to-1000014.zip";
    // Plain text in place of an archive makes the update fail once the package is opened.
    test::write_file(package, "not a zip");
    const pid_t updater = spawn({UPDATER.string(), "--package", package.string(), "--install-dir", install.string(),
                                 "--current-code", "1000013"},
                                dir.path / "updater.log", false);
    // Status 1 separates a failed update from the usage errors' 2, and also shows that the missing
    // display neither crashed nor hung the program.
    EXPECT_EQ(wait_exit(updater, 60), 1) << test::read_file(dir.path / "updater.log");
    EXPECT_FALSE(test::read_file(install / "assets/update_error.txt").empty());
}

}  // namespace
}  // namespace qv
