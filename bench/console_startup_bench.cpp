// Start to first shown window, offscreen: the shipped console program (the Quorvane executable, started from a
// fresh install folder) against a separately built minimal Qt program that shows one empty QMainWindow, measured in
// the same run. Goal: at most 1.5 times the minimal program. Each sample is a fresh process, timed from spawn to
// the line both print once their window has been shown and the event loop has turned (the console does so when
// QUORVANE_EXIT_WHEN_SHOWN is set).

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_table.h"

extern char** environ;
namespace fs = std::filesystem;

namespace {

double spawn_until_shown(const fs::path& exe) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::string program = exe.string();
    char* args[] = {program.data(), nullptr};
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, args, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return -1;
    }
    char buf[16];
    const ssize_t n = read(fds[0], buf, sizeof buf);
    const auto end = std::chrono::steady_clock::now();
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (n <= 0) return -1;
    return std::chrono::duration<double, std::milli>(end - start).count();
}

struct Samples {
    std::vector<double> bare, console;
};

Samples measure(const fs::path& bare, const fs::path& console, int rounds) {
    Samples out;
    for (int i = 0; i < rounds; ++i) {
        // Interleaved, so that a busy moment of the machine weighs on both alike.
        out.bare.push_back(spawn_until_shown(bare));
        out.console.push_back(spawn_until_shown(console));
    }
    return out;
}

// A fresh install folder: the shipped executable (linked, not copied, where the file system allows) and its images.
// It lies in the build folder so that the link stays on one file system.
fs::path make_install(const fs::path& build) {
    const fs::path install = build / "bench" / ("qv_startup_install_" + std::to_string(getpid()));
    fs::create_directories(install / "assets");
    const fs::path shipped = build / "console";
    std::error_code ec;
    fs::create_hard_link(shipped / "Quorvane", install / "Quorvane", ec);
    if (ec) fs::copy_file(shipped / "Quorvane", install / "Quorvane", fs::copy_options::overwrite_existing);
    fs::copy(shipped / "assets", install / "assets", fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    return install;
}

}  // namespace

int main() {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("QUORVANE_EXIT_WHEN_SHOWN", "1", 1);
    const fs::path build = fs::read_symlink("/proc/self/exe").parent_path().parent_path();
    const fs::path install = make_install(build);
    const Samples samples = measure(build / "bench" / "minimal_qt_window", install / "Quorvane", 15);
    const auto bare = qv::bench::spread(samples.bare), console = qv::bench::spread(samples.console);
    const bool failed = bare.min < 0 || console.min < 0;
    const double ratio = !failed && bare.known() ? console.median / bare.median : 0;
    qv::bench::table_row("console start to first window", "ms", console, {}, bare, ratio,
                         "<= 1.5x a minimal Qt program", ratio > 0 && ratio <= 1.5);
    fs::remove_all(install);
    return 0;
}
