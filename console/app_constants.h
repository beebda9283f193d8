#pragma once
// The console's own constants: file names inside the install folder, the window title, fixed column widths and
// the short labels of the AI providers. Paths are functions because the install folder is only known at run time.
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "core/base/platform_config.h"

namespace qv {

// The program as installed and as the earlier product's one-time bridge (compared case-folded).
inline constexpr std::string_view CANONICAL_EXE_NAME = "Quorvane";
inline constexpr std::string_view BRIDGE_EXE_NAME = "HarlowenV3.0.17";
inline constexpr std::string_view BRIDGE_TEMP_SUFFIX = ".bridge-new";

inline constexpr int ACCOUNT_ACTION_COLUMN_WIDTH = 275;
inline constexpr int PROXY_ACTION_COLUMN_WIDTH = 270;
inline constexpr int GROUP_ACTION_COLUMN_WIDTH = 372;

// "{APP_NAME} {APP_VERSION}"
std::string app_window_title();

// Short provider labels for the settings page and the task wizard; an id missing here shows its preset's label.
const std::map<std::string, std::string>& ai_provider_task_short_names();

std::filesystem::path config_file();        // assets/config.json
std::filesystem::path runtime_log_file();   // assets/运行日志.txt
std::filesystem::path update_config_file(); // assets/update_config.json
std::filesystem::path update_cache_dir();   // assets/update_cache
std::filesystem::path app_icon_file();      // assets/app_icon.ico
std::filesystem::path brand_image_file();   // assets/brand.png
std::filesystem::path combo_down_arrow_file();  // assets/combo_down_arrow.xpm
std::filesystem::path publish_records_db();     // assets/publish_records.db
std::filesystem::path violation_monitor_db();   // assets/violation_monitor.db
std::filesystem::path updater_program();        // assets/updater

// The updater program as shipped with this console version, outside "assets": <install>/resources/updater.
// Every start copies it over "assets/updater" when the two differ.
std::filesystem::path updater_resource_file();

}  // namespace qv
