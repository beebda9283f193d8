// Start to first shown window, offscreen: the console (asset preparation, style sheet, main window) against a
// separately built minimal Qt program that shows one empty QMainWindow, measured in the same run. Goal: at most 1.5
// times the minimal program. Each sample is a fresh process, timed from spawn to the line it prints once its window
// has been shown and the event loop has turned.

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

#include "app/console_app.h"
#include "bench/bench_table.h"
#include "core/base/app_paths.h"

extern char** environ;
namespace fs = std::filesystem;

namespace {

fs::path g_install;

void report_shown() {
    std::fputs("shown\n", stdout);
    std::fflush(stdout);
    std::_Exit(0);
}

int console_child(const char* install) {
    int argc = 1;
    char name[] = "bench";
    char* argv[] = {name, nullptr};
    // The console's own start (its name is not one the bridge repair acts on).
    qv::set_app_dir(install);
    return qv::run_console(argc, argv, report_shown);
}

double spawn_until_shown(const char* mode) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    const fs::path self = fs::read_symlink("/proc/self/exe");
    std::string exe = std::strcmp(mode, "--bare") == 0 ? (self.parent_path() / "minimal_qt_window").string() : self.string();
    std::string install = g_install.string();
    char* args[] = {exe.data(), const_cast<char*>(mode), install.data(), nullptr};
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, args, environ);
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

Samples measure(int rounds) {
    Samples out;
    for (int i = 0; i < rounds; ++i) {
        // Interleaved, so that a busy moment of the machine weighs on both alike.
        out.bare.push_back(spawn_until_shown("--bare"));
        out.console.push_back(spawn_until_shown("--console"));
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--console") == 0) return console_child(argv[2]);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    g_install = fs::temp_directory_path() / ("qv_startup_bench_" + std::to_string(getpid()));
    fs::create_directories(g_install / "assets");
    const fs::path shipped = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "console" / "assets";
    for (const char* image : {"app_icon.ico", "brand.png", "combo_down_arrow.xpm"}) {
        std::error_code ec;
        fs::copy_file(shipped / image, g_install / "assets" / image, fs::copy_options::overwrite_existing, ec);
    }
    const Samples samples = measure(15);
    const auto bare = qv::bench::spread(samples.bare), console = qv::bench::spread(samples.console);
    const bool failed = bare.min < 0 || console.min < 0;
    const double ratio = !failed && bare.known() ? console.median / bare.median : 0;
    qv::bench::table_row("console start to first window", "ms", console, {}, bare, ratio,
                         "<= 1.5x a minimal Qt program", ratio > 0 && ratio <= 1.5);
    fs::remove_all(g_install);
    return 0;
}
