/*
 * Gets the program's files in order at start: it carries files of older layouts into the assets
 * folder, refreshes the updater there and, when started under the bridge name, puts a copy of
 * itself under the canonical name. The updater and the program are first written to a side file
 * and then renamed over the target, so a half-written copy does not take the target's place. A
 * failed copy of an old file or of the updater lets the start go on, while a failed bridge repair
 * throws StartupError.
 */
#include "console/startup.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <fstream>
#include <thread>
#include <utility>

#include <QString>

namespace qv {

namespace fs = std::filesystem;

// The times are set last because writing the copy changes them. Each step reports failure as a
// filesystem_error, so callers need only one kind of catch.
void copy_file_with_times(const fs::path& from, const fs::path& to) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    struct stat st {};
    if (::stat(from.c_str(), &st) != 0) {
        throw fs::filesystem_error("stat", from, std::error_code(errno, std::generic_category()));
    }
    const std::array<timespec, 2> times = {st.st_atim, st.st_mtim};
    if (::utimensat(AT_FDCWD, to.c_str(), times.data(), 0) != 0) {
        throw fs::filesystem_error("utimensat", to, std::error_code(errno, std::generic_category()));
    }
}

// Errors that may pass with time, such as a file still in use. The bridge repair tries again on
// these and gives up at once on others, a full disk for example.
bool is_permission_error(const std::error_code& ec) {
    return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted ||
           ec == std::errc::text_file_busy || ec == std::errc::device_or_resource_busy;
}

BridgeFileOps BridgeFileOps::real() {
    BridgeFileOps ops;
    ops.copy_with_times = copy_file_with_times;
    ops.replace = [](const fs::path& from, const fs::path& to) { fs::rename(from, to); };
    ops.now = system_steady_clock();
    ops.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    return ops;
}

namespace {

bool same_name_folded(const fs::path& file, std::string_view name) {
    return QString::fromStdString(file.filename().string()).toCaseFolded() ==
           QString::fromUtf8(name.data(), static_cast<int>(name.size())).toCaseFolded();
}

std::string error_text(const fs::filesystem_error& e) {
    std::string text = e.code().message();
    if (!e.path1().empty()) text += ": " + e.path1().string();
    return text;
}

// Compares sizes first, then contents in 64 KiB blocks; a file that cannot be read counts as
// different. For two equal files of 102400 bytes the reads give 65536 and then 36864, the second
// read sets eof on both streams, and the result is true.
bool files_equal(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    auto size_a = fs::file_size(a, ec);
    if (ec) return false;
    auto size_b = fs::file_size(b, ec);
    if (ec || size_a != size_b) return false;
    std::ifstream in_a(a, std::ios::binary);
    std::ifstream in_b(b, std::ios::binary);
    if (!in_a || !in_b) return false;
    std::array<char, 64 * 1024> buf_a{};
    std::array<char, 64 * 1024> buf_b{};
    while (in_a && in_b) {
        in_a.read(buf_a.data(), buf_a.size());
        in_b.read(buf_b.data(), buf_b.size());
        if (in_a.gcount() != in_b.gcount()) return false;
        if (!std::equal(buf_a.begin(), buf_a.begin() + in_a.gcount(), buf_b.begin())) return false;
    }
    return in_a.eof() && in_b.eof();
}

}  // namespace

// True means that the updater in assets matches the resource, or that there is no resource to
// install.
bool refresh_updater(const fs::path& assets, const fs::path& resource) {
    std::error_code ec;
    if (!fs::is_regular_file(resource, ec)) return true;
    const fs::path target = assets / updater_program().filename();
    if (fs::is_regular_file(target, ec) && files_equal(resource, target)) return true;
    // Staged in the same folder, so the rename stays on one file system and replaces the target in
    // one step.
    const fs::path staged = target.string() + ".new";
    try {
        copy_file_with_times(resource, staged);
        fs::rename(staged, target);
    } catch (const fs::filesystem_error&) {
        // The updater in place stays as it was; a later update refuses to start it.
        fs::remove(staged, ec);
        return false;
    }
    return files_equal(resource, target);
}

void repair_bridge_executable(const fs::path& running_exe, const BridgeFileOps& ops) {
    const fs::path folder = running_exe.parent_path();
    const fs::path target = folder / std::string(CANONICAL_EXE_NAME);
    // Already running under the canonical name: only a left-over bridge file remains to be
    // removed, and a failure to do so is ignored.
    if (same_name_folded(running_exe, CANONICAL_EXE_NAME)) {
        std::error_code ec;
        fs::remove(folder / std::string(BRIDGE_EXE_NAME), ec);
        return;
    }
    // A program started under some third name is left alone.
    if (!same_name_folded(running_exe, BRIDGE_EXE_NAME)) return;

    const fs::path staged = target.string() + std::string(BRIDGE_TEMP_SUFFIX);
    // The deadline is checked after a try, so there is at least one. With tries that fail at once
    // and pauses of 250 ms, 20 seconds allow about 80.
    const auto deadline = ops.now() + std::chrono::seconds(20);
    std::string last_error;
    while (true) {
        try {
            ops.copy_with_times(running_exe, staged);
            ops.replace(staged, target);
            return;
        } catch (const fs::filesystem_error& e) {
            if (!is_permission_error(e.code())) {
                std::error_code ec;
                fs::remove(staged, ec);
                throw StartupError("桥接升级无法更新主程序：" + error_text(e));
            }
            last_error = error_text(e);
        }
        if (ops.now() >= deadline) break;
        ops.sleep(std::chrono::milliseconds(250));
    }
    std::error_code ec;
    fs::remove(staged, ec);
    throw StartupError("桥接升级无法更新主程序：" + last_error);
}

void repair_bridge_executable() {
    std::error_code ec;
    // On Linux this link names the running program's file. If it cannot be read, the repair is
    // skipped.
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return;
    repair_bridge_executable(exe, BridgeFileOps::real());
}

fs::path prepare_runtime_assets(const fs::path& app_dir, const fs::path& updater_resource) {
    const fs::path assets = app_dir / "assets";
    // This call may throw, unlike the copies below: the rest of the function needs the folder.
    fs::create_directories(assets);

    static const std::array<std::pair<const char*, const char*>, 3> older_layouts = {{
        {"数据/config.json", "config.json"},
        {"运行日志.txt", "运行日志.txt"},
        {"任务表格模板.xlsx", "任务表格模板.xlsx"},
    }};
    for (const auto& [old_rel, new_name] : older_layouts) {
        const fs::path old_file = app_dir / fs::u8path(old_rel);
        const fs::path new_file = assets / fs::u8path(new_name);
        std::error_code ec;
        // A file already in assets wins, so a later start does not overwrite newer data with the
        // old copy. An error in either check also skips the entry.
        if (fs::exists(new_file, ec) || ec || !fs::exists(old_file, ec) || ec) continue;
        try {
            copy_file_with_times(old_file, new_file);
        } catch (const fs::filesystem_error&) {
            // One unreadable old file must not stop the start; the console begins without it.
        }
    }
    // The result is not used: a failed refresh does not stop the start.
    refresh_updater(assets, updater_resource);
    return assets;
}

}  // namespace qv
