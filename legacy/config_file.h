#pragma once
// The legacy settings file "ini/config.json": its four sections, the exact text it is written in (indent 2,
// CRLF, key order kept, non-ASCII as is), loading with completion of missing sections, and saving.
#include <filesystem>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace qv::legacy {

inline constexpr const char* SECTION_ACCOUNTS = "账户管理";
inline constexpr const char* SECTION_LOCAL = "本地发布设置";
inline constexpr const char* SECTION_CLOUD = "云发布设置";
inline constexpr const char* SECTION_RECORDS = "发布记录";

// The settings object with every section and every key empty.
nlohmann::ordered_json default_config();
// The local tab's six keys, or the cloud tab's seven, each holding empty text.
nlohmann::ordered_json empty_publish_settings(bool cloud);

struct LoadedConfig {
    nlohmann::ordered_json config;
    // The file exists but could not be used (unreadable, not JSON, not an object, a section of the wrong type);
    // `config` then holds the defaults and `problem` says why.
    bool unreadable = false;
    std::string problem;
};

// Never throws. Missing sections are added in the order 账户管理, 发布记录, 云发布设置, 本地发布设置.
LoadedConfig load_config(const std::filesystem::path& file);
// The exact bytes of the file for this object.
std::string config_text(const nlohmann::ordered_json& config);
// Replaces the file atomically (never a half-written file); the folder is not created. Throws on failure.
void save_config(const std::filesystem::path& file, const nlohmann::ordered_json& config);

// The window's owner of the file: loads once, keeps an unreadable file as "<name>.bad" before the first save
// would overwrite it, and lets only one save run at a time.
class ConfigFile {
public:
    explicit ConfigFile(std::filesystem::path file);
    // Loads the file; remembers whether its content must be set aside before the first save.
    LoadedConfig load();
    // Saves the object. Before the first save over an unreadable file, that file is copied to "<name>.bad";
    // when the copy fails the save is refused (throws) so nothing is lost. True when this save set it aside.
    bool save(const nlohmann::ordered_json& config);
    const std::filesystem::path& path() const { return file_; }
    std::filesystem::path bad_copy_path() const;

private:
    std::filesystem::path file_;
    std::mutex save_mutex_;
    bool set_aside_pending_ = false;
};

}  // namespace qv::legacy
