// The state file itself: default document, load with its migrations, save, accounts and proxy rows.
#include "core/store/json_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <unordered_map>
#include <utility>

#include "core/store/ai_presets.h"
#include "core/store/json_store_helpers.h"
#include "core/base/endpoints.h"
#include "core/base/json_values.h"
#include "core/base/service_constants.h"
#include "platform/atomic_file.h"
#include "platform/json_depth.h"

namespace qv {

using json = JsonStore::json;

namespace {

// Sections whose type the load steps cannot repair. A file holding one of them with another type is refused
// like a file that does not parse: reading on would drop every row and the next save would destroy them.
struct SectionType {
    const char* name;
    bool array;
};
constexpr SectionType STRICT_SECTIONS[] = {
    {"accounts", true},       {"proxy_profiles", true},     {"groups", true},       {"settings", false},
    {"task_progress", false}, {"task_daily_counts", false}, {"task_errors", false}, {"task_batches", false},
    {"group_proxy_bindings", false}, {"group_proxy_enabled", false},
};

// From this size on, handing the replaced file to a helper costs less than freeing its pages here.
constexpr size_t RELEASE_LATER_BYTES = 256 * 1024;

const std::set<std::string> UNREADABLE_IDS = {"", "—", "-", "未获取", "未知", "未读取到"};
const std::set<std::string> PLACEHOLDER_VALUES = {"", "未知", "未读取到", "等待登录"};

// Windows compared profile folders case-insensitively with either separator; the key keeps that rule.
std::string profile_key(const json& row) {
    std::string dir = json_member_text(row, "profile_dir");
    if (dir.empty()) return {};
    for (auto& c : dir)
        if (c == '\\') c = '/';
    std::filesystem::path p(dir);
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(p, ec);
    if (ec) abs = p;
    std::string key = abs.lexically_normal().string();
    while (key.size() > 1 && key.back() == '/') key.pop_back();
    key = lower_ascii(key);
    for (auto& c : key)
        if (c == '/') c = '\\';
    return key;
}

std::string readable_id(const json& row) {
    std::string id = trimmed(json_member_text(row, "kuaishou_id"));
    return UNREADABLE_IDS.count(id) ? std::string() : id;
}

bool move_legacy_id(json& row) {
    const std::string legacy(LEGACY_ACCOUNT_ID_KEY);
    if (!row.is_object() || row.contains("kuaishou_id") || !row.contains(legacy)) return false;
    json value = row[legacy];
    row.erase(legacy);
    row["kuaishou_id"] = std::move(value);
    return true;
}

void merge_into(json& kept, const json& row) {
    for (const auto& [key, value] : row.items()) {
        if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty())) continue;
        if ((key == "name" || key == "followers" || key == "kuaishou_id") &&
            PLACEHOLDER_VALUES.count(trimmed(json_text(value))))
            continue;
        kept[key] = value;
    }
}

std::string read_file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw StoreError("无法读取配置文件“" + path.string() + "”：文件无法打开。");
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw StoreError("无法读取配置文件“" + path.string() + "”：读取失败。");
    return bytes;
}

}  // namespace

nlohmann::ordered_json ProxyServiceConfig::to_json() const {
    return {{"enabled", enabled}, {"url", url}, {"managed_username", managed_username}};
}

nlohmann::ordered_json AiModelConfig::to_json() const {
    json out = {{"provider", provider},
                {"provider_label", provider_label},
                {"api_base", api_base},
                {"model", model},
                {"api_key_saved", api_key_saved}};
    if (api_key) out["api_key"] = *api_key;
    return out;
}

JsonStore::JsonStore(std::filesystem::path p) : path(std::move(p)), data(default_document()) {
    load();
}

json JsonStore::default_document() {
    json settings = json::object();
    settings["max_workers"] = 5;
    settings["headless"] = true;
    settings["proxy_service_enabled"] = true;
    settings["proxy_service_url"] = endpoints().whitelist_service;
    settings["managed_proxy_username"] = std::string(MANAGED_PROXY_USERNAME);
    settings["ai_copywriting"] = {{"provider", "deepseek"}, {"providers", json::object()}};

    json doc = json::object();
    doc["accounts"] = json::array();
    doc["proxy_profiles"] = json::array();
    doc["groups"] = json::array({std::string(DEFAULT_GROUP)});
    doc["group_proxy_bindings"] = json::object();
    doc["group_proxy_enabled"] = json::object();
    doc["settings"] = std::move(settings);
    doc["task_progress"] = json::object();
    doc["task_daily_counts"] = json::object();
    doc["task_errors"] = json::object();
    doc["task_batches"] = json::object();
    doc["violation_settings"] = json::object();
    return doc;
}

void JsonStore::load() {
    std::lock_guard guard(lock);
    std::error_code ec;
    bool exists = std::filesystem::exists(path, ec);
    if (ec) throw StoreError("无法读取配置文件“" + path.string() + "”：" + ec.message());
    json file;
    if (exists) {
        const std::string bytes = read_file_bytes(path);
        auto refuse = [&](const std::string& why) {
            return StoreError("无法读取配置文件“" + path.string() + "”：" + why);
        };
        // The parser would skip a byte-order mark silently; the format has none, so a file with one was not
        // written by us and is refused like any other foreign text.
        if (bytes.rfind("\xEF\xBB\xBF", 0) == 0) throw refuse("文件带有 UTF-8 BOM，不是本程序写出的格式。");
        if (!is_valid_utf8(bytes)) throw refuse("文件不是有效的 UTF-8 文本。");
        if (!json_depth_within(bytes)) {
            throw refuse("JSON 嵌套超过 " + std::to_string(MAX_JSON_DEPTH) + " 层，不是本程序写出的格式。");
        }
        try {
            file = json::parse(bytes);
        } catch (const json::parse_error& e) {
            throw refuse(std::string("JSON 格式错误（") + e.what() + "）。");
        }
        if (!file.is_object()) throw refuse("顶层不是 JSON 对象。");
        for (const auto& s : STRICT_SECTIONS) {
            auto it = file.find(s.name);
            if (it != file.end() && (s.array ? !it->is_array() : !it->is_object()))
                throw refuse(std::string("“") + s.name + "”的类型不正确。");
        }
        // A row that is not an account would otherwise be dropped and the shortened list saved at once.
        if (auto it = file.find("accounts"); it != file.end()) {
            for (size_t i = 0; i < it->size(); ++i) {
                if (!(*it)[i].is_object())
                    throw refuse("“accounts”的第 " + std::to_string(i + 1) + " 项不是账号记录（JSON 对象）。");
            }
        }
    }

    // Nothing below can fail, so data is only touched once the file has been accepted.
    for (auto& [key, value] : file.items()) data[key] = std::move(value);

    if (!data.contains("group_proxy_bindings") || !data["group_proxy_bindings"].is_object())
        data["group_proxy_bindings"] = json::object();
    if (!data.contains("groups")) data["groups"] = json::array({std::string(DEFAULT_GROUP)});
    if (!data.contains("accounts")) data["accounts"] = json::array();

    bool accounts_changed = false;
    json& rows = data["accounts"];
    for (auto& row : rows) accounts_changed = move_legacy_id(row) || accounts_changed;
    json deduplicated = _deduplicate_account_rows(rows);
    if (deduplicated.size() < rows.size()) accounts_changed = true;
    if (accounts_changed) rows = std::move(deduplicated);

    // Binding inference for groups saved before bindings existed: a group whose accounts share one proxy is
    // bound to it; one whose accounts use several stays unbound, so each keeps its own.
    std::vector<std::string> group_list{std::string(DEFAULT_GROUP)};
    for (const auto& g : data["groups"]) {
        if (!g.is_string()) continue;
        const auto& name = g.get_ref<const std::string&>();
        if (std::find(group_list.begin(), group_list.end(), name) == group_list.end()) group_list.push_back(name);
    }
    json& bindings = data["group_proxy_bindings"];
    for (const auto& group : group_list) {
        if (bindings.contains(group)) continue;
        std::set<std::string> ids;
        for (const auto& row : rows) {
            if (!row.is_object()) continue;
            std::string g = json_member_text(row, "group");
            if (g.empty()) g = DEFAULT_GROUP;
            if (g == group) ids.insert(json_member_text(row, "proxy_id"));
        }
        if (ids.size() <= 1) bindings[group] = ids.empty() ? std::string() : *ids.begin();
    }
    if (!data.contains("group_proxy_enabled") || !data["group_proxy_enabled"].is_object())
        data["group_proxy_enabled"] = json::object();
    json& flags = data["group_proxy_enabled"];
    for (const auto& group : group_list) {
        if (flags.contains(group)) continue;
        flags[group] = bindings.contains(group) && !json_text(bindings[group]).empty();
    }

    if (!data.contains("settings")) data["settings"] = json::object();
    json& settings = data["settings"];
    std::int64_t workers = 5;
    if (auto it = settings.find("max_workers"); it != settings.end() && !it->is_boolean())
        workers = json_whole_number(*it).value_or(5);
    settings["max_workers"] = std::clamp<std::int64_t>(workers, 1, 24);
    if (!settings.contains("proxy_service_enabled")) settings["proxy_service_enabled"] = true;
    if (!settings.contains("oem_website_cache") || !settings["oem_website_cache"].is_object())
        settings["oem_website_cache"] = json::object();
    if (!settings.contains("ai_copywriting") || !settings["ai_copywriting"].is_object())
        settings["ai_copywriting"] = {{"provider", "deepseek"}, {"providers", json::object()}};
    json& ai = settings["ai_copywriting"];
    auto provider = ai.find("provider");
    if (provider == ai.end() || !provider->is_string() || !is_ai_provider_id(provider->get<std::string>()))
        ai["provider"] = "deepseek";
    if (!ai.contains("providers") || !ai["providers"].is_object()) ai["providers"] = json::object();

    data.erase("poi_library");

    if (accounts_changed) save();
}

void JsonStore::save() {
    std::lock_guard guard(lock);
    std::error_code ec;
    auto folder = path.parent_path();
    if (!folder.empty()) std::filesystem::create_directories(folder, ec);
    if (ec) throw StoreError("无法保存配置文件“" + path.string() + "”：无法创建目录（" + ec.message() + "）。");
    auto tmp = path;
    tmp.replace_extension(".tmp");
    const size_t size = serialise_into(data, save_buffer_, save_scratch_);
    // A large file being replaced is held open through the rename and let go by a helper afterwards: the rename
    // would otherwise free its cached pages itself, which takes as long as writing them did. Opened without
    // following a link or waiting on a pipe; a file that is not there is not held.
    struct Held {
        int fd;
        ~Held() {
            if (fd >= 0) ::close(fd);
        }
    } replaced{size < RELEASE_LATER_BYTES
                   ? -1
                   : ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    try {
        atomic_write_file(path, std::string_view(save_buffer_.data(), size), tmp);
    } catch (const AtomicWriteError& e) {
        throw StoreError(std::string("无法保存配置文件：") + e.what());
    }
    if (replaced.fd >= 0) close_later(std::exchange(replaced.fd, -1));
}

json JsonStore::_deduplicate_account_rows(const json& rows) {
    struct Kept {
        json row;
        std::string key;
        std::string id;
        bool removed = false;
    };
    std::vector<Kept> kept;
    // Kept rows never match one another (a row matching two kept rows folds them into one), so each key and
    // each readable id names at most one kept row.
    std::unordered_map<std::string, size_t> by_key, by_id;
    auto index = [&](size_t i) {
        if (!kept[i].key.empty()) by_key[kept[i].key] = i;
        if (!kept[i].id.empty()) by_id[kept[i].id] = i;
    };
    auto unindex = [&](size_t i) {
        if (auto it = by_key.find(kept[i].key); it != by_key.end() && it->second == i) by_key.erase(it);
        if (auto it = by_id.find(kept[i].id); it != by_id.end() && it->second == i) by_id.erase(it);
    };
    if (rows.is_array()) {
        for (const auto& original : rows) {
            if (!original.is_object()) continue;
            json row = original;
            move_legacy_id(row);
            std::string key = profile_key(row);
            std::string id = readable_id(row);
            std::optional<size_t> a, b;
            if (!key.empty())
                if (auto it = by_key.find(key); it != by_key.end()) a = it->second;
            if (!id.empty())
                if (auto it = by_id.find(id); it != by_id.end()) b = it->second;
            if (!a && !b) {
                kept.push_back({std::move(row), std::move(key), std::move(id)});
                index(kept.size() - 1);
                continue;
            }
            size_t first = a && b ? std::min(*a, *b) : (a ? *a : *b);
            if (a && b && *a != *b) {
                size_t second = std::max(*a, *b);
                unindex(second);
                kept[second].removed = true;
            }
            unindex(first);
            merge_into(kept[first].row, row);
            kept[first].key = profile_key(kept[first].row);
            kept[first].id = readable_id(kept[first].row);
            index(first);
        }
    }
    json out = json::array();
    for (auto& k : kept)
        if (!k.removed) out.push_back(std::move(k.row));
    return out;
}

namespace {
// One record per stored row, in stored order; one row that cannot be built fails the whole call.
template <class Record>
std::vector<Record> records_of(const json& rows) {
    std::vector<Record> out;
    if (!rows.is_array()) return out;
    out.reserve(rows.size());
    for (const auto& row : rows) out.push_back(Record::from_json(row));
    return out;
}
}  // namespace

std::string RefusedAccountRow::who() const {
    const auto name = row.find("name");
    if (name != row.end() && name->is_string() && !trimmed(name->get_ref<const std::string&>()).empty())
        return "账号“" + name->get<std::string>() + "”";
    return "第 " + std::to_string(position) + " 个账号";
}

std::string RefusedAccountRow::message() const {
    return who() + "的记录无法读取：" + reason;
}

StoredAccounts JsonStore::stored_accounts() {
    std::lock_guard guard(lock);
    StoredAccounts out;
    const json& rows = section_("accounts", true);
    out.readable.reserve(rows.size());
    size_t position = 0;
    for (const auto& row : rows) {
        ++position;
        try {
            out.readable.push_back(Account::from_json(row));
        } catch (const RecordError& e) {
            out.refused.push_back({position, row, e.what()});
        } catch (const json::exception& e) {
            out.refused.push_back({position, row, std::string("账号记录无效：") + e.what()});
        }
    }
    return out;
}

std::vector<Account> JsonStore::accounts() {
    return stored_accounts().readable;
}

void JsonStore::upsert_account(const Account& account, const std::optional<std::string>&) {
    std::lock_guard guard(lock);
    json& rows = section_("accounts", true);
    rows.push_back(account.to_json());
    rows = _deduplicate_account_rows(rows);
    save();
}

void JsonStore::delete_account(const std::string& profile_dir) {
    std::lock_guard guard(lock);
    erase_elements_if(section_("accounts", true), [&](const json& row) {
        return row.is_object() && json_member_text(row, "profile_dir") == profile_dir;
    });
    save();
}

std::vector<ProxyEndpoint> JsonStore::proxies() {
    std::lock_guard guard(lock);
    return records_of<ProxyEndpoint>(section_("proxy_profiles", true));
}

json JsonStore::violation_settings() {
    std::lock_guard guard(lock);
    if (!data.contains("violation_settings")) data["violation_settings"] = json::object();
    const json& v = data["violation_settings"];
    return v.is_object() ? v : json::object();
}

void JsonStore::set_violation_settings(const json& settings) {
    std::lock_guard guard(lock);
    data["violation_settings"] = settings.is_object() ? settings : json::object();
    save();
}

void JsonStore::set_clock(Clock clock) {
    std::lock_guard guard(lock);
    clock_ = std::move(clock);
}

double JsonStore::now_() {
    auto t = clock_ ? clock_() : std::chrono::system_clock::now();
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// A section that outside code replaced with a value of the wrong type is reset rather than trusted; load()
// refuses such files, so this only guards against in-process mistakes.
json& JsonStore::section_(const char* name, bool array) {
    json& s = data[name];
    if (array ? !s.is_array() : !s.is_object()) s = array ? json::array() : json::object();
    return s;
}

json& JsonStore::settings_() {
    return section_("settings", false);
}

}  // namespace qv
