/*
 * Builds the window title, the short provider names and the paths of the program's data files;
 * each path is put together anew on every call, and nothing here creates a file or checks that it
 * exists.
 */
#include "console/app_constants.h"

#include "core/base/app_paths.h"

namespace qv {

std::string app_window_title() { return std::string(APP_NAME) + " " + std::string(APP_VERSION); }

const std::map<std::string, std::string>& ai_provider_task_short_names() {
    // Built on the first call and kept until the program ends, so references and iterators into it
    // stay valid. An id not listed here needs a fallback, as in AiSettingsBox::short_name.
    static const std::map<std::string, std::string> names = {
        {"deepseek", "DeepSeek"}, {"qwen", "通义千问"}, {"doubao", "豆包"}};
    return names;
}

std::filesystem::path config_file() { return assets_dir() / "config.json"; }
std::filesystem::path runtime_log_file() { return assets_dir() / "运行日志.txt"; }
std::filesystem::path update_config_file() { return assets_dir() / "update_config.json"; }
std::filesystem::path update_cache_dir() { return assets_dir() / "update_cache"; }
std::filesystem::path app_icon_file() { return assets_dir() / "app_icon.ico"; }
std::filesystem::path brand_image_file() { return assets_dir() / "brand.png"; }
std::filesystem::path combo_down_arrow_file() { return assets_dir() / "combo_down_arrow.xpm"; }
std::filesystem::path publish_records_db() { return assets_dir() / "publish_records.db"; }
std::filesystem::path violation_monitor_db() { return assets_dir() / "violation_monitor.db"; }
std::filesystem::path updater_program() { return assets_dir() / "updater"; }
// Unlike the paths above, this one starts from app_dir(), not assets_dir().
std::filesystem::path updater_resource_file() { return app_dir() / "resources" / "updater"; }

}  // namespace qv
