/*
 * Loads, completes and saves a JSON settings object whose key order is kept. load_config turns a
 * missing or unusable file into defaults, and flags the unusable case. ConfigFile carries that
 * flag from load() to the next save(), which copies the old bytes aside before replacing them. The
 * flag is shared state and is touched only under save_mutex_.
 */
#include "legacy/config_file.h"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "platform/atomic_file.h"

namespace qv::legacy {

namespace {

// The order here is the order in the saved file, because ordered_json keeps insertion order.
const char* const PUBLISH_KEYS[] = {"每个账号每天发布", "线程数量", "随机间隔", "固定间隔", "间隔分钟", "间隔发布"};

// Binary mode keeps line ends as stored. An empty file counts as read and yields empty text, which
// the JSON parse then rejects; on failure *out is left alone.
bool read_whole(const std::filesystem::path& file, std::string* out) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return false;
    *out = text.str();
    return true;
}

}  // namespace

nlohmann::ordered_json empty_publish_settings(bool cloud) {
    nlohmann::ordered_json section = nlohmann::ordered_json::object();
    for (const char* key : PUBLISH_KEYS) section[key] = "";
    if (cloud) section["每个任务下载"] = "";
    return section;
}

nlohmann::ordered_json default_config() {
    nlohmann::ordered_json config = nlohmann::ordered_json::object();
    config[SECTION_ACCOUNTS] = nlohmann::ordered_json::object();
    config[SECTION_LOCAL] = empty_publish_settings(false);
    config[SECTION_CLOUD] = empty_publish_settings(true);
    config[SECTION_RECORDS] = nlohmann::ordered_json::object();
    return config;
}

LoadedConfig load_config(const std::filesystem::path& file) {
    LoadedConfig loaded;
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) {
        loaded.config = default_config();
        return loaded;
    }
    // All refusals pass through here, so defaults, flag and reason are set together.
    auto refuse = [&](std::string why) {
        loaded.config = default_config();
        loaded.unreadable = true;
        loaded.problem = std::move(why);
        return loaded;
    };
    std::string text;
    if (!read_whole(file, &text)) return refuse("文件无法读取");
    // The false turns exceptions off: bad input comes back as a discarded value, tested next.
    nlohmann::ordered_json doc = nlohmann::ordered_json::parse(text, nullptr, false);
    if (doc.is_discarded()) return refuse("文件不是有效的 JSON");
    if (!doc.is_object()) return refuse("文件内容不是 JSON 对象");
    // A section of the wrong type would break every reader of it: such a file is kept aside like a broken one.
    for (const char* section : {SECTION_ACCOUNTS, SECTION_LOCAL, SECTION_CLOUD, SECTION_RECORDS}) {
        auto it = doc.find(section);
        // An absent section is accepted here, since it is completed further down.
        if (it != doc.end() && !it->is_object()) return refuse(std::string("“") + section + "”不是 JSON 对象");
    }
    for (const auto& [group, entries] : doc[SECTION_ACCOUNTS].items()) {
        if (!entries.is_array()) return refuse("账号分组“" + group + "”不是列表");
        for (const auto& entry : entries) {
            // The window walks the keys of each account entry, so anything but an object has to be
            // stopped here.
            if (!entry.is_object()) return refuse("账号分组“" + group + "”中有一项不是 JSON 对象");
        }
    }
    // operator[] above added 账户管理 when it was absent, which is the first completion step anyway.
    if (!doc.contains(SECTION_RECORDS)) doc[SECTION_RECORDS] = nlohmann::ordered_json::object();
    if (!doc.contains(SECTION_CLOUD)) doc[SECTION_CLOUD] = empty_publish_settings(true);
    if (!doc.contains(SECTION_LOCAL)) doc[SECTION_LOCAL] = empty_publish_settings(false);
    loaded.config = std::move(doc);
    return loaded;
}

std::string config_text(const nlohmann::ordered_json& config) {
    // The false keeps non-ASCII text as it is, and the replace handler puts U+FFFD for invalid
    // UTF-8 where the default would throw.
    const std::string lf = config.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    std::string out;
    out.reserve(lf.size() + lf.size() / 16);
    for (char c : lf) {
        // dump escapes line breaks inside strings, so a raw '\n' is always layout and the added
        // '\r' cannot alter a value.
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

void save_config(const std::filesystem::path& file, const nlohmann::ordered_json& config) {
    atomic_write_file(file, config_text(config));
}

ConfigFile::ConfigFile(std::filesystem::path file) : file_(std::move(file)) {}

// += extends the file name without a separator: "config.json" becomes "config.json.bad".
std::filesystem::path ConfigFile::bad_copy_path() const {
    std::filesystem::path bad = file_;
    bad += ".bad";
    return bad;
}

LoadedConfig ConfigFile::load() {
    LoadedConfig loaded = load_config(file_);
    std::lock_guard lock(save_mutex_);
    // Set on each load, so a later good load cancels a pending copy.
    set_aside_pending_ = loaded.unreadable;
    return loaded;
}

bool ConfigFile::save(const nlohmann::ordered_json& config) {
    std::lock_guard lock(save_mutex_);
    bool set_aside = false;
    if (set_aside_pending_) {
        std::string old;
        std::error_code ec;
        // If the file has vanished since loading there is nothing to keep, and the result stays
        // false.
        if (std::filesystem::exists(file_, ec)) {
            if (!read_whole(file_, &old)) {
                throw std::runtime_error("无法保留原设置文件“" + file_.string() + "”：文件无法读取，设置未保存");
            }
            atomic_write_file(bad_copy_path(), old);
            set_aside = true;
        }
        // Cleared only once the copy has been written: when copying throws, the flag stays up and
        // the next save tries again before touching the original.
        set_aside_pending_ = false;
    }
    save_config(file_, config);
    return set_aside;
}

}  // namespace qv::legacy
