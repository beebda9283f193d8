#include "updater/console_process.h"

#include <string>
#include <thread>

#include "platform/process.h"
#include "updater/update_apply_error.h"
#include "platform/path_inside.h"
#include "updater/update_paths.h"

namespace qv {
namespace fs = std::filesystem;

void wait_for_parent(long long pid, std::chrono::duration<double> timeout, const ProgressCallback& progress) {
    if (pid <= 0) return;
    report_progress(progress, 5, "正在等待主程序安全退出…");
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
    while (std::chrono::steady_clock::now() < deadline) {
        // A zombie counts as ended: the console may stay one of whoever started it.
        if (pid > INT32_MAX || !process_alive(static_cast<int>(pid))) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    throw UpdateApplyError("等待主程序退出超时。");
}

void launch_application(const fs::path& path, const fs::path& install_dir) {
    std::error_code error;
    const fs::path program = fs::canonical(path, error);
    if (error || !fs::is_regular_file(program)) throw std::runtime_error("找不到要启动的程序：" + path.string());
    if (!path_inside_folder(program, fs::canonical(install_dir), true)) {
        throw std::runtime_error("拒绝启动安装目录以外的程序：" + path.string());
    }
    SpawnOptions options;
    options.working_dir = program.parent_path();
    // Its own process group, so the console does not share the updater's fate or terminal signals.
    options.new_process_group = true;
    spawn_process(program, options);
}

}  // namespace qv
