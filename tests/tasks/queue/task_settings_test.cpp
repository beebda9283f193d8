// The task settings record: its fixed key order and its lenient reading.
#include <gtest/gtest.h>

#include "tasks/queue/task_settings.h"

namespace qv {
namespace {

using json = nlohmann::ordered_json;

// Checks the task settings record in both directions: to_json writes a fixed list of 31 keys in
// order, and from_json turns stored JSON, even with missing or wrongly typed values, into a usable
// record. The caller passes from_json a fallback start date, so the tests do not depend on today's
// date. A round trip then compares written JSON with written JSON, which ties the two directions
// together. The daily limit, read straight from stored JSON, keeps the same default of 5 and
// minimum of 1.
TEST(TaskSettingsTest, ANewRecordIsWrittenWithItsKeysInTheirOrder) {
    TaskSettings s;
    s.timed_hour_counts[9] = 2;
    s.copywriting_items = {{"文案", "#话题", "", "", "批量导入"}};
    const json out = s.to_json();
    std::vector<std::string> keys;
    for (const auto& [k, v] : out.items()) keys.push_back(k);
    EXPECT_EQ(keys, task_settings_keys());
    EXPECT_EQ(keys.size(), 31u);
    EXPECT_EQ(out["timed_hour_counts"], json({{"9", 2}}));
    EXPECT_EQ(out["daily_count"], 5);
    EXPECT_EQ(out["interval"], "30-50");
    EXPECT_EQ(out["declaration"], "无需添加作者声明");
    std::vector<std::string> ai_keys;
    for (const auto& [k, v] : out["ai_copywriting"].items()) ai_keys.push_back(k);
    EXPECT_EQ(ai_keys, (std::vector<std::string>{"theme", "audience", "tone", "length", "topic_count", "count",
                                                 "required_words", "forbidden_words", "custom_prompt", "by_filename",
                                                 "model_providers"}));
    EXPECT_FALSE(out.contains("retry_row_indices"));
    // The retry rows are an optional 32nd key: absent until set, then written last, so the 31 keys
    // before it keep their places.
    s.retry_row_indices = std::vector<long long>{0, 3};
    EXPECT_EQ(s.to_json().back(), json({0, 3}));
}

TEST(TaskSettingsTest, MissingOrUnreadableKeysReadAsTheirDefaults) {
    struct Case {
        const char* what;
        json stored;
        std::function<void(const TaskSettings&)> check;
    } cases[] = {
        {"no batch entry", nullptr,
         [](const TaskSettings& s) {
             EXPECT_EQ(s.source_type, "local");
             EXPECT_EQ(s.daily_count, 5);
             EXPECT_EQ(s.interval, "30-50");
             EXPECT_FALSE(s.delete_after_publish);
             EXPECT_FALSE(s.collection_enabled);
             EXPECT_EQ(s.timed_start_date, "2031-03-11");
         }},
        {"hour keys as text or numbers, unreadable counts as 0",
         json{{"timed_hour_counts", {{"8", 3}, {"21", "2"}, {"23", "许多"}, {"x", 1}}}},
         [](const TaskSettings& s) {
             EXPECT_EQ(s.timed_hour_counts[8], 3);
             // The count was stored as the text "2" and still reads as a number.
             EXPECT_EQ(s.timed_hour_counts[21], 2);
             EXPECT_EQ(s.timed_hour_counts[23], 0);
         }},
        {"values out of range or of the wrong kind",
         json{{"daily_count", 0}, {"switch_count", 300}, {"publish_mode", "随便"}, {"source_type", "cloud"},
              {"delete_after_publish", "yes"}, {"timed_start_date", "明天"}, {"ai_copywriting", {{"length", 5}}}},
         [](const TaskSettings& s) {
             // Numbers out of range are pulled to the nearest limit: 0 becomes 1 and 300 becomes
             // 99. An unknown publish mode has no nearest value and falls back to the default.
             EXPECT_EQ(s.daily_count, 1);
             EXPECT_EQ(s.switch_count, 99);
             EXPECT_EQ(s.publish_mode, "立即发布");
             // No label was stored, so this one follows from the source type "cloud".
             EXPECT_EQ(s.source_label, "云端剪辑素材");
             EXPECT_FALSE(s.delete_after_publish);
             EXPECT_EQ(s.timed_start_date, "2031-03-11");
             EXPECT_EQ(s.ai_copywriting.length, 20);
             EXPECT_EQ(s.ai_copywriting.tone, "自然真诚");
         }},
        {"a retry's rows, sorted", json{{"retry_row_indices", {5, "2", -1, true}}},
         [](const TaskSettings& s) { EXPECT_EQ(s.retry_row_indices, (std::vector<long long>{2, 5})); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.check(TaskSettings::from_json(c.stored, "2031-03-11"));
    }
}

TEST(TaskSettingsTest, ARecordReadBackIsWrittenAsItWas) {
    TaskSettings s;
    s.source_type = "cloud";
    s.source_label = "云端剪辑素材";
    s.music_mode = "自定义搜索";
    s.music_names = {"夜曲", "晴天"};
    s.publish_mode = "定时发布";
    s.timed_hour_counts[20] = 4;
    s.timed_start_date = "2031-04-01";
    s.daily_count = 4;
    s.cloud_items = json::array({{{"task_id", "7"}, {"row_index", 0}}});
    s.cloud_task_ids = {"7"};
    // The stored date differs from the fallback passed here, so a date lost on the way would show
    // as a difference.
    EXPECT_EQ(TaskSettings::from_json(s.to_json(), "2031-03-11").to_json(), s.to_json());
}

TEST(TaskSettingsTest, TheDailyLimitIsTheDailyCountOfAtLeastOne) {
    EXPECT_EQ(task_daily_limit(json::object()), 5);
    EXPECT_EQ(task_daily_limit(nullptr), 5);
    EXPECT_EQ(task_daily_limit(json{{"daily_count", 0}}), 1);
    // Text that holds a number counts as that number. Text that does not, as on the next line,
    // gives the default 5, not the minimum 1.
    EXPECT_EQ(task_daily_limit(json{{"daily_count", "12"}}), 12);
    EXPECT_EQ(task_daily_limit(json{{"daily_count", "多"}}), 5);
}

}  // namespace
}  // namespace qv
