// Groups, their proxy bindings and on/off flags, stored proxy profiles, and which proxy an account really uses.
#include <algorithm>

#include "core/store/json_store.h"
#include "core/base/json_values.h"

namespace qv {

using json = JsonStore::json;

namespace {

// The same rule for names handed in by callers: "  " and "" both become the default group, and " a
// " becomes "a". The lookups use it. The setters further down use trimmed() alone, so that they
// refuse an empty name instead of changing the default group.
std::string normalised_group(const std::string& group) {
    std::string g = trimmed(group);
    return g.empty() ? std::string(DEFAULT_GROUP) : g;
}

// An account row's group, a missing or empty one being the default group.
std::string row_group(const json& row) {
    std::string g = json_member_text(row, "group");
    return g.empty() ? std::string(DEFAULT_GROUP) : g;
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

// Builds the list afresh on each call, in a fixed order: the default group, then the stored list,
// then names found just on account rows. Other methods call this with the lock already held, so
// the lock has to be one that the same thread can take again.
std::vector<std::string> JsonStore::groups() {
    std::lock_guard guard(lock);
    std::vector<std::string> out;
    // Names are compared after trimming and the first one seen keeps its place, so "a" and " a"
    // give one entry; blank names are dropped.
    auto add = [&](const std::string& name) {
        std::string t = trimmed(name);
        if (!t.empty() && !contains(out, t)) out.push_back(t);
    };
    add(std::string(DEFAULT_GROUP));
    for (const auto& g : section_("groups", true)) add(json_text(g));
    const auto stored = stored_accounts();
    for (const auto& account : stored.readable) add(account.group);
    // A row that cannot be read still names its group, which must not vanish from the lists meanwhile.
    for (const auto& refused : stored.refused) {
        const auto group = refused.row.find("group");
        if (group != refused.row.end() && group->is_string()) add(group->get<std::string>());
    }
    return out;
}

// A stored binding decides, even when it is "", which means bound to no proxy. Without one the
// answer is inferred from the group's account rows.
std::string JsonStore::group_proxy_id(const std::string& group) {
    std::lock_guard guard(lock);
    const std::string name = normalised_group(group);
    const json& bindings = section_("group_proxy_bindings", false);
    if (auto it = bindings.find(name); it != bindings.end()) return json_text(*it);
    std::set<std::string> ids;
    for (const auto& row : section_("accounts", true))
        if (row.is_object() && row_group(row) == name) ids.insert(json_member_text(row, "proxy_id"));
    // The rows must agree: ids p1, p1 give p1, while p1, p2 or no rows at all give an empty
    // string.
    return ids.size() == 1 ? *ids.begin() : std::string();
}

bool JsonStore::is_group_proxy_enabled(const std::string& group) {
    std::lock_guard guard(lock);
    const std::string name = normalised_group(group);
    const json& flags = section_("group_proxy_enabled", false);
    // The flag may be stored as something other than a boolean and is then read by truthiness: 0,
    // "", null and empty containers are off. Text counts by length alone, so "false" is on.
    if (auto it = flags.find(name); it != flags.end()) {
        if (it->is_boolean()) return it->get<bool>();
        if (it->is_number()) return it->get<double>() != 0;
        if (it->is_string()) return !it->get_ref<const std::string&>().empty();
        return !it->is_null() && !it->empty();
    }
    // With no flag stored, a group counts as enabled when it has a proxy, bound or inferred.
    return !group_proxy_id(name).empty();
}

// Once the group has a binding entry, the account's own proxy_id is ignored: the result is the
// group's proxy, or empty while the group is switched off. The account's own id counts when there
// is no entry, and the flag is then not consulted.
std::string JsonStore::effective_proxy_id(const Account& account) {
    std::lock_guard guard(lock);
    const json& bindings = section_("group_proxy_bindings", false);
    if (auto it = bindings.find(account.group); it != bindings.end())
        return is_group_proxy_enabled(account.group) ? json_text(*it) : std::string();
    return account.proxy_id;
}

// Goes through group_proxy_id, so inferred proxies match too and switched-off groups are included.
// An empty proxy_id finds the groups without a single agreed proxy.
std::vector<std::string> JsonStore::groups_for_proxy(const std::string& proxy_id) {
    std::lock_guard guard(lock);
    std::vector<std::string> out;
    for (const auto& g : groups())
        if (group_proxy_id(g) == proxy_id) out.push_back(g);
    return out;
}

void JsonStore::add_group(const std::string& name) {
    std::lock_guard guard(lock);
    const std::string t = trimmed(name);
    if (t.empty()) throw StoreError("分组名称不能为空。");
    // Checked against groups(), so a name that exists just on an account row is taken as well.
    if (contains(groups(), t)) throw StoreError("该分组已经存在。");
    section_("groups", true).push_back(t);
    // An explicit empty binding stops group_proxy_id from inferring a proxy from accounts that
    // join later.
    section_("group_proxy_bindings", false)[t] = "";
    section_("group_proxy_enabled", false)[t] = false;
    save();
}

// The name is held in the group list, the account rows and both maps, and all of them change under
// one lock before the single save. A target equal to old_name passes the checks and just saves.
void JsonStore::rename_group(const std::string& old_name, const std::string& new_name) {
    std::lock_guard guard(lock);
    if (old_name == DEFAULT_GROUP) throw StoreError("“未分组”是系统默认分组，不能重命名。");
    const std::string target = trimmed(new_name);
    if (target.empty()) throw StoreError("分组名称不能为空。");
    if (target != old_name && contains(groups(), target)) throw StoreError("该分组已经存在。");
    if (target != old_name) {
        for (auto& g : section_("groups", true))
            if (g.is_string() && g.get_ref<const std::string&>() == old_name) g = target;
        for (auto& row : section_("accounts", true))
            if (row.is_object() && json_member_text(row, "group") == old_name) row["group"] = target;
        for (const char* section : {"group_proxy_bindings", "group_proxy_enabled"}) {
            json& map = section_(section, false);
            if (auto it = map.find(old_name); it != map.end()) {
                // Copied out first, because the erase ends the life of the element the iterator
                // points to.
                json value = *it;
                map.erase(old_name);
                map[target] = std::move(value);
            }
        }
    }
    save();
}

// Its accounts move to the default group. Rows left with the old name would bring it back, since
// groups() also collects names from accounts.
void JsonStore::delete_group(const std::string& name) {
    std::lock_guard guard(lock);
    if (name == DEFAULT_GROUP) throw StoreError("“未分组”是系统默认分组，不能删除。");
    erase_elements_if(section_("groups", true),
                      [&](const json& g) { return g.is_string() && g.get_ref<const std::string&>() == name; });
    section_("group_proxy_bindings", false).erase(name);
    section_("group_proxy_enabled", false).erase(name);
    const json& bindings = section_("group_proxy_bindings", false);
    auto fallback = bindings.find(std::string(DEFAULT_GROUP));
    // Takes the default group's stored binding alone, with no inference from its rows; without a
    // binding the moved accounts get an empty proxy_id.
    const std::string proxy = fallback == bindings.end() ? std::string() : json_text(*fallback);
    for (auto& row : section_("accounts", true)) {
        if (!row.is_object() || json_member_text(row, "group") != name) continue;
        row["group"] = std::string(DEFAULT_GROUP);
        row["proxy_id"] = proxy;
    }
    save();
}

namespace {
// An empty id means "no proxy", so callers test for that before asking here.
bool proxy_stored(const json& profiles, const std::string& id) {
    for (const auto& p : profiles)
        if (p.is_object() && json_member_text(p, "proxy_id") == id) return true;
    return false;
}
}  // namespace

// Binding, flag and account rows are set together. An empty proxy_id unbinds the group and
// switches it off; any other id must be a stored profile and switches it on. Both checks come
// before the first write, so a refusal changes nothing.
void JsonStore::set_group_proxy(const std::string& group, const std::string& proxy_id) {
    std::lock_guard guard(lock);
    const std::string name = trimmed(group);
    if (name.empty() || !contains(groups(), name)) throw StoreError("目标分组不存在。");
    if (!proxy_id.empty() && !proxy_stored(section_("proxy_profiles", true), proxy_id))
        throw StoreError("目标代理IP不存在。");
    section_("group_proxy_bindings", false)[name] = proxy_id;
    section_("group_proxy_enabled", false)[name] = !proxy_id.empty();
    for (auto& row : section_("accounts", true))
        if (row.is_object() && row_group(row) == name) row["proxy_id"] = proxy_id;
    save();
}

void JsonStore::set_group_proxy_enabled(const std::string& group, bool enabled) {
    std::lock_guard guard(lock);
    const std::string name = trimmed(group);
    if (name.empty() || !contains(groups(), name)) throw StoreError("目标分组不存在。");
    // An inferred proxy is enough to enable a group; switching off needs none.
    if (enabled && group_proxy_id(name).empty()) throw StoreError("请先为该分组设置代理IP。");
    section_("group_proxy_enabled", false)[name] = enabled;
    save();
}

// The group name is matched as given, without trimming, and rows whose profile_dir is not in the
// set are left alone.
void JsonStore::set_accounts_group(const std::set<std::string>& profile_dirs, const std::string& group) {
    std::lock_guard guard(lock);
    if (!contains(groups(), group)) throw StoreError("目标分组不存在。");
    // Read before any row moves, because the id may be inferred from the group's rows. If they all
    // hold p1 and a row with p2 joined first, the two ids would no longer agree and the result
    // would be empty.
    const std::string proxy = group_proxy_id(group);
    for (auto& row : section_("accounts", true)) {
        if (!row.is_object() || !profile_dirs.count(json_member_text(row, "profile_dir"))) continue;
        row["group"] = group;
        row["proxy_id"] = proxy;
    }
    save();
}

// Changes the rows alone. For an account whose group has a binding entry, effective_proxy_id still
// goes by the group.
void JsonStore::set_accounts_proxy(const std::set<std::string>& profile_dirs, const std::string& proxy_id) {
    std::lock_guard guard(lock);
    if (!proxy_id.empty() && !proxy_stored(section_("proxy_profiles", true), proxy_id))
        throw StoreError("目标代理IP不存在。");
    for (auto& row : section_("accounts", true))
        if (row.is_object() && profile_dirs.count(json_member_text(row, "profile_dir"))) row["proxy_id"] = proxy_id;
    save();
}

// A profile with the same proxy_id is replaced where it stands, keeping its place in the list; a
// new one goes to the end.
void JsonStore::upsert_proxy(const ProxyEndpoint& proxy) {
    std::lock_guard guard(lock);
    json& profiles = section_("proxy_profiles", true);
    bool replaced = false;
    for (auto& p : profiles) {
        if (p.is_object() && json_member_text(p, "proxy_id") == proxy.proxy_id) {
            p = proxy.to_json();
            replaced = true;
            break;
        }
    }
    if (!replaced) profiles.push_back(proxy.to_json());
    save();
}

// Also clears the id wherever accounts and groups refer to it, so none points at a profile that is
// gone.
void JsonStore::delete_proxy(const std::string& proxy_id) {
    std::lock_guard guard(lock);
    erase_elements_if(section_("proxy_profiles", true),
                      [&](const json& p) { return p.is_object() && json_member_text(p, "proxy_id") == proxy_id; });
    for (auto& row : section_("accounts", true))
        if (row.is_object() && json_member_text(row, "proxy_id") == proxy_id) row["proxy_id"] = "";
    // The binding is blanked, not erased: with the entry gone, the group would fall back to
    // inference and its accounts to their own ids.
    for (auto& [group, bound] : section_("group_proxy_bindings", false).items())
        if (json_text(bound) == proxy_id) bound = "";
    save();
}

}  // namespace qv
