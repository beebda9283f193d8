// Bringing the legacy edition's accounts over from its settings file "ini/config.json".
#include <algorithm>
#include <fstream>
#include <iterator>

#include "core/accounts/account_service.h"
#include "core/browser/chrome_lookup.h"
#include "core/store/json_store.h"
#include "core/base/json_values.h"
#include "platform/json_depth.h"

namespace qv {

namespace {

using ordered_json = nlohmann::ordered_json;

std::string member_text(const ordered_json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return {};
    return trimmed(json_text(*it));
}

std::string folder_key(const std::string& dir) {
    return lower_ascii(comparable_profile_path(dir));
}

// The legacy window kept profile folders relative to its own working folder (the one holding "ini"), with
// Windows separators; resolved here so that the browser opens the profile that holds the login.
std::string legacy_folder(std::string text, const std::filesystem::path& legacy_dir) {
    std::replace(text.begin(), text.end(), '\\', '/');
    std::filesystem::path p(text);
    if (p.is_relative()) p = legacy_dir / p;
    return p.lexically_normal().string();
}

const std::set<std::string> UNREADABLE_IDS = {"", "—", "-", "未获取", "未知", "未读取到"};

}  // namespace

int AccountService::import_legacy_accounts(const std::filesystem::path& config_path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(config_path, ec))
        throw AccountError("没有找到旧版账号配置：" + config_path.string());
    std::ifstream in(config_path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) throw AccountError("没有找到旧版账号配置：" + config_path.string());
    if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
    if (!is_valid_utf8(text)) throw AccountError("旧版账号配置不是 UTF-8 文本：" + config_path.string());
    if (!json_depth_within(text)) throw AccountError("旧版账号配置嵌套层数过多：" + config_path.string());
    ordered_json doc;
    try {
        doc = ordered_json::parse(text);
    } catch (const std::exception& e) {
        throw AccountError(std::string("旧版账号配置无法解析：") + e.what());
    }
    if (!doc.is_object()) throw AccountError("旧版账号配置不是 JSON 对象：" + config_path.string());
    auto section = doc.find("账户管理");
    if (section == doc.end() || section->is_null()) return 0;
    if (!section->is_object()) throw AccountError("旧版账号配置的“账户管理”不是分组对象。");

    std::error_code abs_ec;
    const auto legacy_dir = std::filesystem::absolute(config_path, abs_ec).parent_path().parent_path();
    std::set<std::string> names, folders, ids;
    std::set<int> ports;
    for (const auto& a : accounts_holding_keys_()) {
        names.insert(a.name);
        ports.insert(a.port);
        if (!a.profile_dir.empty()) folders.insert(folder_key(a.profile_dir));
        if (!UNREADABLE_IDS.count(trimmed(a.kuaishou_id))) ids.insert(trimmed(a.kuaishou_id));
    }

    int count = 0;
    for (const auto& [section_group, entries] : section->items()) {
        if (!entries.is_array()) throw AccountError("旧版账号配置的分组“" + section_group + "”不是账号列表。");
        for (const auto& entry : entries) {
            if (!entry.is_object())
                throw AccountError("旧版账号配置的分组“" + section_group + "”中有一项不是账号对象。");
            const std::string name = member_text(entry, "昵称");
            std::string folder = member_text(entry, "账号目录");
            if (folder.empty()) folder = member_text(entry, "用户路径");
            if (name.empty() || folder.empty() || names.count(name)) continue;
            folder = legacy_folder(folder, legacy_dir);
            // An entry already stored under another name (its nickname was re-read since the last import) stays
            // as it is: a merge would put the legacy name, group, port and login state back onto it.
            const std::string id = member_text(entry, "快手号");
            if (folders.count(folder_key(folder)) || (!UNREADABLE_IDS.count(id) && ids.count(id))) {
                names.insert(name);  // a later entry of the same nickname is that account's duplicate
                continue;
            }

            const int port = free_port(KUAISHOU_DEBUG_PORT_START, KUAISHOU_DEBUG_PORT_END, ports);
            std::string group = member_text(entry, "账号组");
            if (group.empty()) group = trimmed(section_group);
            if (group.empty()) group = DEFAULT_GROUP;

            Account account;
            account.name = name;
            account.group = group;
            account.profile_dir = folder;
            account.port = port;
            account.kuaishou_id = id;
            account.followers = member_text(entry, "粉丝");
            account.status = "登录正常";
            store_.upsert_account(account);

            names.insert(name);
            ports.insert(port);
            folders.insert(folder_key(folder));
            if (!UNREADABLE_IDS.count(id)) ids.insert(id);
            ++count;
        }
    }
    return count;
}

}  // namespace qv
