#include "updater/console_process.h"

#include <signal.h>
#include <spawn.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "updater/update_apply_error.h"
#include "updater/update_paths.h"

extern char** environ;

namespace qv {
namespace fs = std::filesystem;

bool process_running(pid_t pid) {
    if (pid <= 0) return false;
    if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
    // The console may stay a zombie of whoever started it; it has ended all the same.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const std::size_t close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() || (line[close + 2] != 'Z' && line[close + 2] != 'X');
}

void wait_for_parent(long long pid, std::chrono::duration<double> timeout, const ProgressCallback& progress) {
    if (pid <= 0) return;
    report_progress(progress, 5, "正在等待主程序安全退出…");
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
    while (std::chrono::steady_clock::now() < deadline) {
        if (pid > INT32_MAX || !process_running(static_cast<pid_t>(pid))) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    throw UpdateApplyError("等待主程序退出超时。");
}

void launch_application(const fs::path& path, const fs::path& install_dir) {
    std::error_code error;
    const fs::path program = fs::canonical(path, error);
    if (error || !fs::is_regular_file(program)) throw std::runtime_error("找不到要启动的程序：" + path.string());
    if (!lies_within(program, fs::canonical(install_dir))) {
        throw std::runtime_error("拒绝启动安装目录以外的程序：" + path.string());
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_addchdir_np(&actions, program.parent_path().c_str());
    // Its own session, so the console outlives the updater and its terminal.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    const std::string program_text = program.string();
    char* argv[] = {const_cast<char*>(program_text.c_str()), nullptr};
    pid_t child = 0;
    const int rc = posix_spawn(&child, program_text.c_str(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (rc != 0) throw std::runtime_error("无法启动 " + program_text + "：" + std::strerror(rc));
}

}  // namespace qv
