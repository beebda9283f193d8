// Start to first shown window, offscreen: the console (asset preparation, style sheet, main window) against a
// bare Qt program that shows one empty QMainWindow, measured in the same run. Goal: at most 1.5 times the bare
// program. Each sample is a fresh process of this program, timed from spawn to the line it prints once its
// window has been shown and the event loop has turned.
#include <benchmark/benchmark.h>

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

#include <QApplication>
#include <QMainWindow>
#include <QTimer>

#include "app/console_app.h"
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

int child(const char* mode, const char* install) {
    int argc = 1;
    char name[] = "bench";
    char* argv[] = {name, nullptr};
    if (std::strcmp(mode, "--console") == 0) {
        // The console's own start (its name is not one the bridge repair acts on).
        qv::set_app_dir(install);
        return qv::run_console(argc, argv, report_shown);
    }
    QApplication app(argc, argv);
    QMainWindow window;
    window.show();
    QTimer::singleShot(0, report_shown);
    return app.exec();
}

double spawn_until_shown(const char* mode) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    std::string exe = fs::read_symlink("/proc/self/exe").string();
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

void BM_StartToFirstWindow(benchmark::State& state) {
    double bare_total = 0;
    double console_total = 0;
    for (auto _ : state) {
        const double bare = spawn_until_shown("--bare");
        const double console = spawn_until_shown("--console");
        if (bare < 0 || console < 0) {
            state.SkipWithError("a start failed");
            return;
        }
        bare_total += bare;
        console_total += console;
        state.SetIterationTime((bare + console) / 1000.0);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["bare_ms"] = bare_total / n;
    state.counters["console_ms"] = console_total / n;
    state.counters["ratio"] = console_total / bare_total;
    state.counters["goal_ratio"] = 1.5;
}
BENCHMARK(BM_StartToFirstWindow)->UseManualTime()->Iterations(15)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && (std::strcmp(argv[1], "--bare") == 0 || std::strcmp(argv[1], "--console") == 0)) {
        return child(argv[1], argv[2]);
    }
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    g_install = fs::temp_directory_path() / ("qv_startup_bench_" + std::to_string(getpid()));
    fs::create_directories(g_install / "assets");
    const fs::path shipped = fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "console" / "assets";
    for (const char* image : {"app_icon.ico", "brand.png", "combo_down_arrow.xpm"}) {
        std::error_code ec;
        fs::copy_file(shipped / image, g_install / "assets" / image, fs::copy_options::overwrite_existing, ec);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fs::remove_all(g_install);
    return 0;
}
