// Per-task state: progress, today's counters, the last task error and the task batches.
#include <ctime>

#include "core/store/json_store.h"
#include "core/base/json_values.h"

namespace qv {

using json = JsonStore::json;

namespace {

// Counts and rows reach the store from wizard settings and worker events; anything that is not a number or
// integer text is refused before the store changes.
std::int64_t required_whole(const json& value, const char* what) {
    // Booleans are turned away before the conversion is tried, so true can never pass as 1. The
    // message shows the value as JSON, which tells the text "x" from other types by its quotes.
    if (value.is_boolean()) throw StoreError(std::string(what) + "必须是整数：" + value.dump());
    auto n = json_whole_number(value);
    if (!n) throw StoreError(std::string(what) + "必须是整数：" + value.dump());
    return *n;
}

// Any mode other than the interval one, blank or unknown included, is stored as sequential, so a
// batch entry holds one of just two values.
std::string normalised_mode(const std::string& mode) {
    return mode == "间隔发布" ? mode : std::string("顺序发布");
}

// The fraction of a millisecond is cut off, not rounded: 12.3456 seconds gives 12345.
std::int64_t ms_since_epoch(double seconds) {
    return static_cast<std::int64_t>(seconds * 1000.0);
}

bool is_digit_text(const std::string& s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// The saved ids that are non-negative whole numbers or digit-only text, without repeats, ascending.
std::set<std::int64_t> saved_ids(const json& entry) {
    // Unusable elements are skipped one by one, so a damaged entry does not lose the rest of the
    // list. For example [3, 3.0, 2.5, -1] gives just {3}.
    std::set<std::int64_t> ids;
    if (!entry.is_object()) return ids;
    auto it = entry.find("completed");
    if (it == entry.end() || !it->is_array()) return ids;
    for (const auto& v : *it) {
        if (v.is_number_integer()) {
            if (v.is_number_unsigned() || v.get<std::int64_t>() >= 0) ids.insert(v.get<std::int64_t>());
        } else if (v.is_number_float()) {
            double d = v.get<double>();
            // Casting to an integer and back shows whether a fraction was lost: 4.0 is kept as 4,
            // while 4.5 comes back as 4.0 and is dropped.
            if (d >= 0 && d == static_cast<double>(static_cast<std::int64_t>(d)))
                ids.insert(static_cast<std::int64_t>(d));
        } else if (v.is_string() && is_digit_text(v.get_ref<const std::string&>())) {
            if (auto n = json_whole_number(v)) ids.insert(*n);
        }
    }
    return ids;
}

// The published count is taken from the ids themselves, so the two cannot disagree. The array is
// created before the loop so that an empty set is written as [] and not left out.
json progress_object(const std::set<std::int64_t>& ids, std::int64_t total) {
    json out = json::object();
    out["published"] = ids.size();
    out["total"] = total;
    out["completed"] = json::array();
    for (auto id : ids) out["completed"].push_back(id);
    return out;
}

}  // namespace

json JsonStore::task_progress(const std::string& task_name, std::int64_t total) {
    std::lock_guard guard(lock);
    const json& all = section_("task_progress", false);
    auto it = all.find(task_name);
    std::set<std::int64_t> ids = it == all.end() ? std::set<std::int64_t>{} : saved_ids(*it);
    // Valid ids run from 0 to total - 1. The set is ascending, so everything from the first id not
    // below the total can be cut off at once: {0, 2, 5} with a total of 5 leaves {0, 2}. A
    // negative total is treated as 0 here and removes all ids. Only the result is trimmed; the
    // saved entry is not touched.
    ids.erase(ids.lower_bound(std::max<std::int64_t>(total, 0)), ids.end());
    return progress_object(ids, total);
}

json JsonStore::task_progress_snapshot(const std::string& task_name) {
    std::lock_guard guard(lock);
    const json& all = section_("task_progress", false);
    auto it = all.find(task_name);
    if (it == all.end()) return progress_object({}, 0);
    std::set<std::int64_t> ids = saved_ids(*it);
    std::int64_t saved_total = 0;
    if (it->is_object())
        if (auto t = it->find("total"); t != it->end()) saved_total = json_whole_number(*t).value_or(0);
    // The total is raised to the number of ids where it is smaller, so published never exceeds it:
    // a saved total of 3 with five ids is reported as 5.
    return progress_object(ids, std::max<std::int64_t>(saved_total, static_cast<std::int64_t>(ids.size())));
}

// The new set replaces the saved one and is not merged with it, so the caller must pass all
// completed ids each time. Ids outside 0 to total - 1 are dropped without an error.
void JsonStore::set_task_progress(const std::string& task_name, const std::set<std::int64_t>& completed,
                                  std::int64_t total) {
    std::lock_guard guard(lock);
    std::set<std::int64_t> ids;
    for (auto id : completed)
        if (id >= 0 && id < total) ids.insert(id);
    section_("task_progress", false)[task_name] = progress_object(ids, total);
    save();
}

// The entry stays, with no ids and the new total, and the daily counters are left alone;
// delete_task_progress removes both. The lock is taken by the method called.
void JsonStore::reset_task_progress(const std::string& task_name, std::int64_t total) {
    set_task_progress(task_name, {}, total);
}

void JsonStore::delete_task_progress(const std::string& task_name) {
    std::lock_guard guard(lock);
    section_("task_progress", false).erase(task_name);
    json& counts = section_("task_daily_counts", false);
    // Counters per account have keys made by _daily_task_key, so the separator must be the same in
    // both places. It also protects other tasks: deleting "a" drops "a" and "a::u1" but keeps
    // "ab".
    const std::string prefix = task_name + "::";
    json kept = json::object();
    // The counters that stay are moved into a new object, so nothing is erased from the one being
    // walked. rfind with position 0 matches only at the start of the key.
    for (auto& [key, value] : counts.items())
        if (key != task_name && key.rfind(prefix, 0) != 0) kept[key] = std::move(value);
    counts = std::move(kept);
    save();
}

// The date is in local time, so daily counters roll over at local midnight. Time comes from
// now_(), the same clock that stamps errors and batch ids.
std::string JsonStore::_today_key() {
    std::lock_guard guard(lock);
    std::time_t t = static_cast<std::time_t>(now_());
    std::tm local{};
    ::localtime_r(&t, &local);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
    return buf;
}

// A blank account name selects the counter of the task as a whole. With an account the name is
// trimmed first, so "a" and " u1 " give "a::u1".
std::string JsonStore::_daily_task_key(const std::string& task_name, const std::string& account_name) {
    std::string account = trimmed(account_name);
    return account.empty() ? task_name : task_name + "::" + account;
}

namespace {
// Today's counter under the key, created or rolled over to today as the rules say; reports whether it changed.
std::int64_t todays_count(json& counts, const std::string& key, const std::string& today, std::int64_t seed,
                          bool& changed) {
    // Indexing inserts a null for a new key, so the test below catches a missing counter and a
    // malformed one alike. The caller must therefore save whenever changed is set.
    json& counter = counts[key];
    if (!counter.is_object()) {
        counter = {{"date", today}, {"published", std::max<std::int64_t>(0, seed)}};
        changed = true;
        return std::max<std::int64_t>(0, seed);
    }
    // The seed applies only when there is no counter at all; a new day starts from 0. With a seed
    // of 5, a first call returns 5, and the first call on the next day returns 0.
    if (json_member_text(counter, "date") != today) {
        counter = {{"date", today}, {"published", 0}};
        changed = true;
        return 0;
    }
    auto it = counter.find("published");
    std::int64_t n = it == counter.end() ? 0 : json_whole_number(*it).value_or(0);
    return std::max<std::int64_t>(0, n);
}
}  // namespace

std::int64_t JsonStore::task_daily_published(const std::string& task_name, const json& seed_if_missing,
                                             const std::string& account_name) {
    std::lock_guard guard(lock);
    // The seed is checked even when a counter exists and it will not be used, and before
    // todays_count can insert anything.
    const std::int64_t seed = required_whole(seed_if_missing, "已发布数量");
    bool changed = false;
    std::int64_t n = todays_count(section_("task_daily_counts", false), _daily_task_key(task_name, account_name),
                                  _today_key(), seed, changed);
    // A read may write the file: on the first call for a key and on the first call of a day. Other
    // calls save nothing.
    if (changed) save();
    return n;
}

std::int64_t JsonStore::add_task_daily_published(const std::string& task_name, const json& increment,
                                                 const std::string& account_name) {
    std::lock_guard guard(lock);
    const std::int64_t inc = required_whole(increment, "新增发布数量");
    json& counts = section_("task_daily_counts", false);
    const std::string key = _daily_task_key(task_name, account_name);
    bool changed = false;
    // A negative increment counts as 0, so the counter never goes down here. With 7 published
    // today, adding 3 gives 10; if the 7 belong to an earlier day, the result is 3. The changed
    // flag is not needed, since this method saves in any case.
    std::int64_t n = todays_count(counts, key, _today_key(), 0, changed) + std::max<std::int64_t>(0, inc);
    counts[key]["published"] = n;
    save();
    return n;
}

void JsonStore::reset_task_daily_published(const std::string& task_name, const std::string& account_name) {
    std::lock_guard guard(lock);
    section_("task_daily_counts", false)[_daily_task_key(task_name, account_name)] = {{"date", _today_key()},
                                                                                      {"published", 0}};
    save();
}

json JsonStore::task_error(const std::string& task_name) {
    std::lock_guard guard(lock);
    const json& all = section_("task_errors", false);
    auto it = all.find(task_name);
    return it != all.end() && it->is_object() ? *it : json::object();
}

void JsonStore::set_task_error(const std::string& task_name, const json& error) {
    std::lock_guard guard(lock);
    // An error that is not an object is still recorded, with the fallback stage and reason, so the
    // failure of the task is not lost.
    const json e = error.is_object() ? error : json::object();
    auto text_or = [&](const char* key, const char* fallback) {
        std::string t = json_member_text(e, key);
        return t.empty() ? std::string(fallback) : t;
    };
    std::int64_t row = 0;
    // A missing, null or empty row is stored as 0. Anything else must be a whole number, or the
    // call throws before the previous error is replaced.
    if (auto it = e.find("row");
        it != e.end() && !it->is_null() && !(it->is_string() && it->get<std::string>().empty()))
        row = required_whole(*it, "错误行号");
    json stored = json::object();
    stored["stage"] = text_or("stage", "任务执行");
    stored["reason"] = text_or("reason", "未知异常");
    stored["advice"] = json_member_text(e, "advice");
    stored["row"] = row;
    stored["media"] = json_member_text(e, "media");
    stored["updated_at"] = now_();
    section_("task_errors", false)[task_name] = std::move(stored);
    save();
}

void JsonStore::clear_task_error(const std::string& task_name) {
    std::lock_guard guard(lock);
    // Nothing to clear is no reason to rewrite the whole file.
    if (section_("task_errors", false).erase(task_name) > 0) save();
}

// Each member gets its own full entry under its task name, so task_batch finds the whole batch
// from any one of them. The price is that later changes must be made in every entry with the same
// batch id.
void JsonStore::register_task_batch(const std::string& batch_name, const std::vector<std::string>& task_names,
                                    const std::string& mode, const json& switch_count, const json& settings,
                                    const std::vector<std::string>& account_names) {
    std::lock_guard guard(lock);
    const std::int64_t turns = std::max<std::int64_t>(1, required_whole(switch_count, "切换条数"));
    json members = json::array();
    // Blank names are skipped, but the others are stored untrimmed, because they are also the keys
    // by which the other methods look tasks up. Account names are trimmed.
    for (const auto& t : task_names)
        if (!trimmed(t).empty()) members.push_back(t);
    if (members.empty()) return;
    json accounts = json::array();
    for (const auto& a : account_names)
        if (auto t = trimmed(a); !t.empty()) accounts.push_back(t);
    // The id is built once, before the loop, so that all members share it. At 12.5 seconds with
    // "a" as first member it is "12500-a".
    const std::string batch_id = std::to_string(ms_since_epoch(now_())) + "-" + members[0].get<std::string>();
    json& batches = section_("task_batches", false);
    for (size_t i = 0; i < members.size(); ++i) {
        json entry = json::object();
        entry["batch_id"] = batch_id;
        entry["batch_name"] = trimmed(batch_name);
        entry["members"] = members;
        entry["mode"] = normalised_mode(mode);
        entry["switch_count"] = turns;
        entry["position"] = i;
        entry["accounts"] = accounts;
        entry["settings"] = settings.is_object() ? settings : json::object();
        batches[members[i].get<std::string>()] = std::move(entry);
    }
    save();
}

json JsonStore::task_batch(const std::string& task_name) {
    std::lock_guard guard(lock);
    const json& all = section_("task_batches", false);
    auto it = all.find(task_name);
    return it != all.end() && it->is_object() ? *it : json::object();
}

void JsonStore::delete_task_batch_member(const std::string& task_name) {
    std::lock_guard guard(lock);
    json& batches = section_("task_batches", false);
    auto it = batches.find(task_name);
    if (it != batches.end()) {
        // Both facts are read before the erase, which makes the iterator invalid. An entry that is
        // not an object belongs to no batch, so removing it must leave the other entries alone.
        const bool was_entry = it->is_object();
        const std::string batch_id = json_member_text(*it, "batch_id");
        batches.erase(task_name);
        for (auto& [key, entry] : batches.items()) {
            if (!was_entry || !entry.is_object() || json_member_text(entry, "batch_id") != batch_id) continue;
            auto m = entry.find("members");
            if (m == entry.end() || !m->is_array()) continue;
            // Only the member lists shrink. The remaining entries keep their positions, so after
            // removing the second of three tasks the others still have 0 and 2.
            erase_elements_if(*m, [&](const json& name) { return json_text(name) == task_name; });
        }
    }
    save();
}

std::vector<std::string> JsonStore::update_task_batch_settings(const std::string& task_name, const json& settings,
                                                               const std::string& mode, const json& switch_count,
                                                               const std::optional<std::string>& batch_name) {
    std::lock_guard guard(lock);
    // A count below 1 is raised to 1, as in register_task_batch, and a value that is not a whole
    // number throws before any entry changes.
    const std::int64_t turns = std::max<std::int64_t>(1, required_whole(switch_count, "切换条数"));
    const json settings_copy = settings.is_object() ? settings : json::object();
    json& batches = section_("task_batches", false);
    std::string batch_id;
    if (auto own = batches.find(task_name); own != batches.end() && own->is_object())
        batch_id = json_member_text(*own, "batch_id");
    std::vector<std::string> changed;
    for (auto& [key, entry] : batches.items()) {
        if (!entry.is_object()) continue;
        // The empty check matters: without it, a task that has no batch id would match every other
        // entry that has none. The task's own entry is matched by its key, so it is updated either
        // way.
        bool target = key == task_name || (!batch_id.empty() && json_member_text(entry, "batch_id") == batch_id);
        if (!target) continue;
        entry["settings"] = settings_copy;
        entry["mode"] = normalised_mode(mode);
        entry["switch_count"] = turns;
        // Without a batch name each entry keeps the one it has; a given name is written even when
        // it is blank.
        if (batch_name) entry["batch_name"] = trimmed(*batch_name);
        changed.push_back(key);
    }
    // This is reached when the task has no entry or one that is not an object; it then becomes a
    // batch with itself as the only member. Such an entry has no accounts member.
    if (changed.empty()) {
        std::string name = batch_name ? trimmed(*batch_name) : std::string();
        // The fallback name is the file name without folder and extension: "dir/list.xlsx" gives
        // "list".
        if (name.empty()) name = std::filesystem::path(task_name).stem().string();
        json entry = json::object();
        entry["batch_id"] = std::to_string(ms_since_epoch(now_())) + "-" + task_name;
        entry["batch_name"] = name;
        entry["members"] = json::array({task_name});
        entry["mode"] = normalised_mode(mode);
        entry["switch_count"] = turns;
        entry["position"] = 0;
        entry["settings"] = settings_copy;
        batches[task_name] = std::move(entry);
        changed.push_back(task_name);
    }
    save();
    return changed;
}

}  // namespace qv
