/*
 * Turns a task's wizard choices into a JSON object and back. Writing is direct, while reading goes
 * through small lookup helpers that test the stored type first and hand back a default on a
 * mismatch, so a value of the wrong type costs its own field and not the record. Numbers are then
 * clamped and choices matched against fixed lists before they reach the struct. The AI copywriting
 * block is a nested record with its own pair of conversions, called from the outer pair. The daily
 * limit can also be read straight from the raw JSON, without building the struct.
 */
#include "tasks/queue/task_settings.h"

#include <algorithm>
#include <regex>

#include "core/base/unicode_text.h"
#include "core/workbooks/publish_schedule.h"
#include "core/workbooks/task_row.h"

namespace qv {

using json = nlohmann::ordered_json;

namespace {

// A value of another type, such as a number, is treated like a missing key, because
// get<std::string> would throw on it.
std::string text(const json& o, const char* key, const std::string& fallback = "") {
    auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return fallback;
    return it->get<std::string>();
}

// The match is exact, with no trimming, and anything else gives the first entry. That entry
// therefore has to equal the struct's default, and the list must not be empty because its first
// element is dereferenced.
std::string choice(const json& o, const char* key, std::initializer_list<const char*> allowed) {
    const std::string value = text(o, key);
    for (const char* a : allowed)
        if (value == a) return value;
    return *allowed.begin();
}

// Booleans are turned away before whole_number sees them, so a stored true gives the fallback
// whatever whole_number would make of it.
long long whole(const json& o, const char* key, long long fallback) {
    auto it = o.find(key);
    long long n = 0;
    if (it == o.end() || it->is_boolean() || !whole_number(*it, n)) return fallback;
    return n;
}

// Needs a real JSON true; the number 1 or the string "true" reads as false.
bool flag(const json& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_boolean() && it->get<bool>();
}

// Entries that are not strings are dropped and the rest keep their order: ["a", 1, "b"] gives a
// and b.
std::vector<std::string> texts(const json& o, const char* key) {
    std::vector<std::string> out;
    auto it = o.find(key);
    if (it == o.end() || !it->is_array()) return out;
    for (const auto& v : *it)
        if (v.is_string()) out.push_back(v.get<std::string>());
    return out;
}

}  // namespace

json AiCopywritingSettings::to_json() const {
    return {{"theme", theme},
            {"audience", audience},
            {"tone", tone},
            {"length", length},
            {"topic_count", topic_count},
            {"count", count},
            {"required_words", required_words},
            {"forbidden_words", forbidden_words},
            {"custom_prompt", custom_prompt},
            {"by_filename", by_filename},
            {"model_providers", model_providers}};
}

AiCopywritingSettings AiCopywritingSettings::from_json(const json& o) {
    AiCopywritingSettings s;
    if (!o.is_object()) return s;
    s.theme = text(o, "theme");
    s.audience = text(o, "audience");
    s.tone = choice(o, "tone", {"自然真诚", "种草推荐", "专业可信", "轻松幽默", "简洁直接"});
    // The default covers a missing or unreadable number, the clamp a readable one out of range: no
    // length gives 100, 5 gives 20 and 900 gives 500.
    s.length = static_cast<int>(std::clamp(whole(o, "length", 100), 20LL, 500LL));
    s.topic_count = static_cast<int>(std::clamp(whole(o, "topic_count", 3), 1LL, 10LL));
    s.count = static_cast<int>(std::max(0LL, whole(o, "count", 0)));
    s.required_words = text(o, "required_words");
    s.forbidden_words = text(o, "forbidden_words");
    s.custom_prompt = text(o, "custom_prompt");
    s.by_filename = flag(o, "by_filename");
    s.model_providers = texts(o, "model_providers");
    return s;
}

// Holds the same keys in the same order as TaskSettings::to_json, but as a separate list, so a key
// added or moved there needs the same change here. retry_row_indices is left out because it does
// not belong to the stored batch.
const std::vector<std::string>& task_settings_keys() {
    static const std::vector<std::string> keys = {
        "source_type",          "source_label",         "content_mode",      "horizontal_cover", "vertical_cover",
        "music_mode",           "music_names",          "caption",           "topic",            "copywriting_mode",
        "copywriting_strategy", "copywriting_items",    "ai_copywriting",    "mount",            "mount_value",
        "hotspot",              "location",             "account_publish_mode", "switch_count",  "publish_mode",
        "timed_hour_counts",    "timed_start_date",     "daily_count",       "interval",         "delete_after_publish",
        "collection_enabled",   "collection_name",      "declaration",       "source_folder",    "cloud_items",
        "cloud_task_ids"};
    return keys;
}

json TaskSettings::to_json() const {
    json hours = json::object();
    // The hour becomes a string key, as JSON objects require: a count of 2 at index 9 is written
    // as "9": 2, and no counts at all give an empty object.
    for (int h = 0; h < 24; ++h)
        if (timed_hour_counts[static_cast<std::size_t>(h)] > 0)
            hours[std::to_string(h)] = timed_hour_counts[static_cast<std::size_t>(h)];
    json items = json::array();
    for (const auto& item : copywriting_items) items.push_back(item);
    // ordered_json keeps insertion order, so the order of this initializer is the order of the
    // written record.
    json out = {{"source_type", source_type},
                {"source_label", source_label},
                {"content_mode", content_mode},
                {"horizontal_cover", horizontal_cover},
                {"vertical_cover", vertical_cover},
                {"music_mode", music_mode},
                {"music_names", music_names},
                {"caption", caption},
                {"topic", topic},
                {"copywriting_mode", copywriting_mode},
                {"copywriting_strategy", copywriting_strategy},
                {"copywriting_items", items},
                {"ai_copywriting", ai_copywriting.to_json()},
                {"mount", mount},
                {"mount_value", mount_value},
                {"hotspot", hotspot},
                {"location", location},
                {"account_publish_mode", account_publish_mode},
                {"switch_count", switch_count},
                {"publish_mode", publish_mode},
                {"timed_hour_counts", hours},
                {"timed_start_date", timed_start_date},
                {"daily_count", daily_count},
                {"interval", interval},
                {"delete_after_publish", delete_after_publish},
                {"collection_enabled", collection_enabled},
                {"collection_name", collection_name},
                {"declaration", declaration},
                {"source_folder", source_folder},
                {"cloud_items", cloud_items.is_array() ? cloud_items : json::array()},
                {"cloud_task_ids", cloud_task_ids}};
    if (retry_row_indices) out["retry_row_indices"] = *retry_row_indices;
    return out;
}

TaskSettings TaskSettings::from_json(const json& object, const std::string& tomorrow) {
    TaskSettings s;
    // Input that is not an object becomes an empty one, so the lookups below fall to their
    // defaults without a special case.
    const json o = object.is_object() ? object : json::object();
    s.source_type = text(o, "source_type") == "cloud" ? "cloud" : "local";
    // The label is derived from the type and a stored source_label is ignored, so the two cannot
    // disagree after a read.
    s.source_label = s.source_type == "cloud" ? "云端剪辑素材" : "本地电脑素材";
    s.content_mode = choice(o, "content_mode", {"视频", "自定义图文", "随机图文", "全景"});
    s.horizontal_cover = trim(text(o, "horizontal_cover"));
    s.vertical_cover = trim(text(o, "vertical_cover"));
    s.music_mode = choice(o, "music_mode", {"不添加音乐", "随机热门榜", "自定义搜索"});
    for (const auto& name : texts(o, "music_names"))
        if (!trim(name).empty()) s.music_names.push_back(trim(name));
    s.caption = trim(text(o, "caption"));
    s.topic = trim(text(o, "topic"));
    s.copywriting_mode = choice(o, "copywriting_mode", {"手动统一", "批量导入", "AI批量生成"});
    s.copywriting_strategy =
        choice(o, "copywriting_strategy", {"顺序循环", "随机不重复（不足时循环）", "按账号分别循环", "指定账号/视频优先"});
    // The contains test must come first: o is const, and operator[] on a const object may not be
    // used with an absent key.
    if (o.contains("copywriting_items") && o["copywriting_items"].is_array())
        for (const auto& v : o["copywriting_items"]) {
            if (!v.is_object()) continue;
            CopywritingItem item;
            try {
                // The conversion can throw on a malformed entry; catching inside the loop loses
                // that entry and keeps the others.
                item = v.get<CopywritingItem>();
            } catch (const std::exception&) {
                continue;
            }
            // An entry needs a caption or a topic to be kept; one with both empty is dropped.
            if (!item.caption.empty() || !item.topic.empty()) s.copywriting_items.push_back(item);
        }
    s.ai_copywriting = AiCopywritingSettings::from_json(o.value("ai_copywriting", json::object()));
    s.mount = choice(o, "mount", {"不挂载", "关联小程序", "关联商品", "关联推广任务", "关联变现任务"});
    s.mount_value = trim(text(o, "mount_value"));
    s.hotspot = trim(text(o, "hotspot"));
    s.location = trim(text(o, "location"));
    s.account_publish_mode = choice(o, "account_publish_mode", {"顺序发布", "间隔发布"});
    s.switch_count = static_cast<int>(std::clamp(whole(o, "switch_count", 1), 1LL, 99LL));
    s.publish_mode = choice(o, "publish_mode", {"立即发布", "定时发布", "监控发布"});
    // The raw value goes to normalize_timed_hour_counts, which yields the 24 slots that to_json
    // later walks by index.
    s.timed_hour_counts = normalize_timed_hour_counts(o.value("timed_hour_counts", json::object()));
    const std::string date = text(o, "timed_start_date");
    static const std::regex date_form(R"(\d{4}-\d{2}-\d{2})");
    // regex_match has to cover the whole string, so a one-digit month or a trailing time makes the
    // date fall back to tomorrow. The pattern checks the shape and not the calendar.
    s.timed_start_date = std::regex_match(date, date_form) ? date : tomorrow;
    s.daily_count = static_cast<int>(std::clamp(whole(o, "daily_count", 5), 1LL, 99LL));
    // Kept as written, without trimming or a check of its form; the default replaces a missing or
    // non-string value, not an empty string.
    s.interval = text(o, "interval", "30-50");
    s.delete_after_publish = flag(o, "delete_after_publish");
    s.collection_enabled = flag(o, "collection_enabled");
    s.collection_name = trim(text(o, "collection_name"));
    s.declaration = choice(o, "declaration",
                           {"无需添加作者声明", "内容由AI生成", "内容为个人观点或见解", "内容含营销推广信息", "虚构演绎，仅供娱乐"});
    s.source_folder = trim(text(o, "source_folder"));
    if (o.contains("cloud_items") && o["cloud_items"].is_array()) s.cloud_items = o["cloud_items"];
    s.cloud_task_ids = texts(o, "cloud_task_ids");
    // An array sets the optional even when no entry survives the filter, so an empty list stays
    // distinct from an absent one. Negative and non-whole entries are dropped, the rest sorted
    // ascending, and duplicates stay: [4, -1, 2, 2] gives 2, 2, 4.
    if (o.contains("retry_row_indices") && o["retry_row_indices"].is_array()) {
        std::vector<long long> ids;
        for (const auto& v : o["retry_row_indices"]) {
            long long n = 0;
            if (!v.is_boolean() && whole_number(v, n) && n >= 0) ids.push_back(n);
        }
        std::sort(ids.begin(), ids.end());
        s.retry_row_indices = ids;
    }
    return s;
}

// Works on the raw record and does not apply the 99 cap of from_json: 0 gives 1, while 150 stays
// 150.
int task_daily_limit(const json& settings) {
    if (!settings.is_object() || !settings.contains("daily_count")) return 5;
    long long n = 0;
    if (settings["daily_count"].is_boolean() || !whole_number(settings["daily_count"], n)) return 5;
    // The upper bound of 1 << 30 keeps the narrowing to int within range for a huge stored number.
    return static_cast<int>(std::clamp<long long>(n, 1, 1 << 30));
}

}  // namespace qv
