/*
 * One folder, found on first use or set by set_app_dir, is the base from which every other path
 * here is built; the mutex guards it, and callers receive copies.
 */
#include "core/base/app_paths.h"

#include <mutex>
#include <optional>

namespace qv {

namespace {
std::mutex g_mutex;
std::optional<std::filesystem::path> g_app_dir;
}  // namespace

std::filesystem::path app_dir() {
    std::lock_guard lock(g_mutex);
    if (!g_app_dir) {
        std::error_code ec;
        auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
        // Falls back to the working directory when the link cannot be read.
        g_app_dir = ec ? std::filesystem::current_path() : exe.parent_path();
    }
    return *g_app_dir;
}

void set_app_dir(const std::filesystem::path& dir) {
    std::lock_guard lock(g_mutex);
    // Made absolute so that a later change of working directory does not move it.
    g_app_dir = std::filesystem::absolute(dir);
}

std::filesystem::path assets_dir() { return app_dir() / "assets"; }
std::filesystem::path accounts_root() { return app_dir() / "账号文件夹"; }
std::filesystem::path task_workbook_dir() { return app_dir() / "任务表格目录"; }
std::filesystem::path cloud_cache_dir() { return app_dir() / "云端素材缓存"; }

}  // namespace qv
