#include "updater/update_apply.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "updater/bsdiff_patch.h"
#include "updater/delta_manifest.h"
#include "platform/file_digest.h"
#include "updater/package_extract.h"
#include "updater/update_apply_error.h"
#include "platform/path_inside.h"
#include "updater/update_paths.h"

namespace qv {
namespace fs = std::filesystem;

namespace {

std::string random_suffix() {
    static constexpr char ALPHABET[] = "abcdefghijklmnopqrstuvwxyz0123456789_";
    std::random_device device;
    std::string suffix;
    for (int i = 0; i < 8; ++i) suffix += ALPHABET[device() % (sizeof ALPHABET - 1)];
    return suffix;
}

void copy_with_times(const fs::path& from, const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::last_write_time(to, fs::last_write_time(from));
}

// One change made to the install folder: the target, and its backup unless it was a new file.
struct Touched {
    fs::path target;
    std::optional<fs::path> backup;
};

void roll_back(const std::vector<Touched>& touched) {
    for (auto it = touched.rbegin(); it != touched.rend(); ++it) {
        std::error_code ignored;
        if (it->backup && fs::exists(*it->backup, ignored)) {
            try {
                fs::create_directories(it->target.parent_path());
                copy_with_times(*it->backup, it->target);
            } catch (const std::exception&) {
                // One step that cannot be restored must not stop the others.
            }
        } else if (!it->backup && fs::is_regular_file(fs::symlink_status(it->target, ignored))) {
            fs::remove(it->target, ignored);
        }
    }
}

struct StagedFile {
    fs::path relative;
    fs::path staged;
};

// Refuses a manifest that names one install path twice: the second backup would hold the updated
// file, and a rollback could no longer restore the state before the run.
void refuse_repeated_paths(const std::vector<fs::path>& relatives, const std::vector<std::string>& values) {
    std::set<std::string> seen;
    for (std::size_t i = 0; i < relatives.size(); ++i) {
        if (!seen.insert(relatives[i].generic_string()).second) {
            throw UpdateApplyError("更新清单重复列出同一文件：" + values[i]);
        }
    }
}

void stage_files(const DeltaManifest& manifest, const fs::path& install, const fs::path& extraction,
                 const ProgressCallback& progress, std::vector<StagedFile>& staged) {
    const fs::path staged_root = extraction / "staged";
    const std::size_t n = std::max<std::size_t>(manifest.files.size(), 1);
    for (std::size_t i = 0; i < manifest.files.size(); ++i) {
        const DeltaFileEntry& entry = manifest.files[i];
        const fs::path relative = safe_relative(entry.path);
        const std::string shown = display_path(relative);
        report_progress(progress, 25 + (45 * (i + 1)) / n, "正在生成更新文件：" + shown);
        const fs::path target = staged_root / relative;
        if (entry.mode == "replace") {
            const fs::path payload = safe_relative(entry.payload.value_or("files/" + relative.generic_string()));
            if (!fs::is_regular_file(extraction / payload)) {
                throw std::runtime_error("差分包缺少文件：" + display_path(payload));
            }
            copy_with_times(extraction / payload, target);
        } else if (entry.mode == "bsdiff") {
            const fs::path base_relative = safe_relative(entry.base_path.value_or(entry.path));
            const fs::path base = install / base_relative;
            if (!fs::is_regular_file(base)) {
                throw UpdateApplyError("缺少二进制差分基础文件：" + display_path(base_relative));
            }
            if (!entry.base_sha256.empty() && sha256_file(base) != ascii_lower(entry.base_sha256)) {
                throw UpdateApplyError("基础文件校验失败：" + display_path(base_relative));
            }
            const fs::path patch = safe_relative(entry.payload.value_or(""));
            apply_bsdiff(base, extraction / patch, target);
            // A patched program keeps the permissions (the executable bit) of the file it came from.
            fs::permissions(target, fs::status(base).permissions() & fs::perms::all);
        } else {
            throw UpdateApplyError("不支持的差分操作：" + entry.mode);
        }
        if (entry.sha256.empty() || sha256_file(target) != ascii_lower(entry.sha256)) {
            throw UpdateApplyError("更新后文件校验失败：" + shown);
        }
        staged.push_back({relative, target});
    }
}

fs::path apply_steps(const fs::path& package, const fs::path& install, long long current_code,
                     const ProgressCallback& progress, const ApplyOptions& options, const fs::path& extraction,
                     const fs::path& backup_root, std::vector<Touched>& touched) {
    report_progress(progress, 12, "正在读取差分更新包…");
    safe_extract(package, extraction);

    report_progress(progress, 20, "正在校验更新清单…");
    const DeltaManifest manifest = read_delta_manifest(extraction / "manifest.json");
    if (manifest.format != DELTA_FORMAT) throw UpdateApplyError("不是受支持的Velmora差分包。");
    if (manifest.base_version_code != -1 && manifest.base_version_code != current_code) {
        throw UpdateApplyError("差分包基础版本与当前软件不一致。");
    }
    // Every path is judged before anything is staged, so a refused manifest does no work at all.
    std::vector<fs::path> relatives;
    std::vector<std::string> values;
    for (const DeltaFileEntry& entry : manifest.files) {
        relatives.push_back(safe_relative(entry.path));
        values.push_back(entry.path);
    }
    std::vector<fs::path> deletions;
    for (const std::string& value : manifest.delete_paths) {
        deletions.push_back(safe_relative(value));
        relatives.push_back(deletions.back());
        values.push_back(value);
    }
    refuse_repeated_paths(relatives, values);
    const fs::path launch_relative = safe_relative(manifest.launch_path);

    std::vector<StagedFile> staged;
    stage_files(manifest, install, extraction, progress, staged);

    fs::create_directories(backup_root);
    const std::size_t n = std::max<std::size_t>(staged.size(), 1);
    for (std::size_t i = 0; i < staged.size(); ++i) {
        const fs::path target = install / staged[i].relative;
        report_progress(progress, 72 + (18 * (i + 1)) / n, "正在备份并替换：" + display_path(staged[i].relative));
        std::optional<fs::path> backup;
        if (fs::exists(fs::symlink_status(target))) {
            backup = backup_root / staged[i].relative;
            copy_with_times(target, *backup);
            // The new file takes the place of the old one with the old one's permissions.
            fs::permissions(staged[i].staged, fs::status(target).permissions() & fs::perms::all);
        }
        touched.push_back({target, backup});
        fs::create_directories(target.parent_path());
        replace_with_retry(staged[i].staged, target, options.replace_timeout);
    }

    for (const fs::path& relative : deletions) {
        const fs::path target = install / relative;
        std::optional<fs::path> backup;
        if (fs::is_regular_file(fs::symlink_status(target))) {
            backup = backup_root / relative;
            copy_with_times(target, *backup);
            touched.push_back({target, backup});
            fs::remove(target);
        } else {
            touched.push_back({target, std::nullopt});
        }
    }

    // The program started after the update must be a file of the install folder itself, not a link
    // leading out of it.
    const fs::path launch = install / launch_relative;
    std::error_code error;
    const fs::path resolved = fs::canonical(launch, error);
    if (error || !fs::is_regular_file(resolved)) throw UpdateApplyError("更新完成后未找到主程序。");
    if (!path_inside_folder(resolved, fs::canonical(install), true)) {
        throw UpdateApplyError("更新清单指定的主程序不在安装目录内：" + manifest.launch_path);
    }
    report_progress(progress, 96, "更新文件校验完成…");
    return launch;
}

}  // namespace

void report_progress(const ProgressCallback& callback, double percent, std::string_view message) {
    if (!callback) return;
    const double bounded = std::clamp(std::isnan(percent) ? 0.0 : percent, 0.0, 100.0);
    callback(static_cast<int>(bounded), std::string(message));
}

void replace_with_retry(const fs::path& source, const fs::path& target, std::chrono::duration<double> timeout) {
    using Clock = std::chrono::steady_clock;
    const auto budget = std::max(timeout, std::chrono::duration<double>(1.0));
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(budget);
    int last_error = 0;
    while (Clock::now() < deadline) {
        if (std::rename(source.c_str(), target.c_str()) == 0) return;
        last_error = errno;
        if (last_error != EACCES && last_error != EPERM && last_error != EBUSY) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    throw std::system_error(last_error, std::generic_category(), "无法替换文件：" + target.string());
}

fs::path apply_update(const fs::path& package, const fs::path& install_dir, long long current_code,
                      const ProgressCallback& progress, const ApplyOptions& options) {
    const fs::path install = fs::absolute(install_dir).lexically_normal();
    const fs::path work_root = install / "assets" / ".update_work";
    fs::create_directories(work_root);
    fs::path extraction;
    do {
        extraction = work_root / ("velmora_update_" + random_suffix());
    } while (!fs::create_directory(extraction));
    const auto started =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    const fs::path backup_root = install / "assets" / "update_backup" / std::to_string(started.count());

    std::vector<Touched> touched;
    struct WorkCleanup {
        const fs::path& extraction;
        const fs::path& work_root;
        ~WorkCleanup() {
            std::error_code ignored;
            fs::remove_all(extraction, ignored);
            if (fs::is_empty(work_root, ignored)) fs::remove(work_root, ignored);
        }
    } cleanup{extraction, work_root};
    try {
        return apply_steps(package, install, current_code, progress, options, extraction, backup_root, touched);
    } catch (...) {
        roll_back(touched);
        throw;
    }
}

void cleanup_successful_update(const fs::path& package, const fs::path& install_dir) {
    const fs::path install = fs::absolute(install_dir).lexically_normal();
    const fs::path cache = install / "assets" / "update_cache";
    std::error_code ignored;
    const fs::path package_folder = fs::weakly_canonical(fs::absolute(package).parent_path(), ignored);
    if (!ignored && package_folder == fs::weakly_canonical(cache, ignored)) fs::remove(package, ignored);
    for (const char* folder : {"update_cache", "update_backup", ".update_work"}) {
        fs::remove_all(install / "assets" / folder, ignored);
    }
}

std::string utf8_text(std::string_view text) {
    using Json = nlohmann::json;
    const std::string quoted = Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
    return Json::parse(quoted).get<std::string>();
}

void write_update_error(const fs::path& install_dir, const std::string& text) {
    const fs::path assets = fs::absolute(install_dir) / "assets";
    fs::create_directories(assets);
    std::ofstream out(assets / "update_error.txt", std::ios::binary | std::ios::trunc);
    out << utf8_text(text);
    out.close();
    if (!out) throw std::runtime_error("无法写入 update_error.txt");
}

}  // namespace qv
