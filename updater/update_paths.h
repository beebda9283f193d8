#pragma once
// Which install-relative paths a delta package may name.
#include <array>
#include <filesystem>
#include <string>
#include <string_view>

namespace qv {

inline constexpr std::string_view DELTA_FORMAT = "velmora-delta-v1";

// The console's run log, state file and two databases.
inline constexpr std::array<std::string_view, 4> PROTECTED_EXACT = {
    "assets/运行日志.txt", "assets/config.json", "assets/publish_records.db", "assets/violation_monitor.db"};
// The account browser profiles and the task workbooks.
inline constexpr std::array<std::string_view, 2> PROTECTED_PREFIXES = {"账号文件夹/", "任务表格目录/"};
// The updater's own working data: a package that wrote there could destroy the backups its rollback needs.
inline constexpr std::array<std::string_view, 1> UPDATER_OWN_EXACT = {"assets/update_error.txt"};
inline constexpr std::array<std::string_view, 3> UPDATER_OWN_FOLDERS = {"assets/update_backup", "assets/.update_work",
                                                                        "assets/update_cache"};

// A manifest path (backslashes allowed, leading "/" stripped) as an install-relative path with its
// components in their given case; throws UpdateApplyError for unsafe, protected or runtime-data paths.
std::filesystem::path safe_relative(std::string_view value);

// Upper-case ASCII letters lowered; other bytes (Chinese text included) kept.
std::string ascii_lower(std::string text);

// The path as shown in messages: "/" between the components.
std::string display_path(const std::filesystem::path& relative);

}  // namespace qv
