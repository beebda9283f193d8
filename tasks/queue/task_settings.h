#pragma once
// The record of a task's wizard choices, stored as the `settings` of every member entry of its task batch. Written
// with its keys in one fixed order; read back leniently, every missing or unreadable key taking its default, so a
// workbook without a batch entry reads as local material, daily limit 5 and interval 30 to 50 s.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/workbooks/copywriting.h"

namespace qv {

struct AiCopywritingSettings {
    std::string theme;
    std::string audience;
    std::string tone = "自然真诚";
    int length = 100;
    int topic_count = 3;
    int count = 0;
    std::string required_words;
    std::string forbidden_words;
    std::string custom_prompt;
    bool by_filename = false;
    std::vector<std::string> model_providers;

    nlohmann::ordered_json to_json() const;
    static AiCopywritingSettings from_json(const nlohmann::ordered_json& object);
};

struct TaskSettings {
    std::string source_type = "local";
    std::string source_label = "本地电脑素材";
    std::string content_mode = "视频";
    std::string horizontal_cover;
    std::string vertical_cover;
    std::string music_mode = "不添加音乐";
    std::vector<std::string> music_names;
    std::string caption;
    std::string topic;
    std::string copywriting_mode = "手动统一";
    std::string copywriting_strategy = "顺序循环";
    std::vector<CopywritingItem> copywriting_items;
    AiCopywritingSettings ai_copywriting;
    std::string mount = "不挂载";
    std::string mount_value;
    std::string hotspot;
    std::string location;
    std::string account_publish_mode = "顺序发布";
    int switch_count = 1;
    std::string publish_mode = "立即发布";
    std::array<long long, 24> timed_hour_counts{};  // posts per day in each hour; 0 = none
    std::string timed_start_date;                   // "yyyy-MM-dd"; empty reads as tomorrow
    int daily_count = 5;
    std::string interval = "30-50";
    bool delete_after_publish = false;
    bool collection_enabled = false;
    std::string collection_name;
    std::string declaration = "无需添加作者声明";
    std::string source_folder;
    nlohmann::ordered_json cloud_items = nlohmann::ordered_json::array();  // CloudMaterialItem records + row_index
    std::vector<std::string> cloud_task_ids;
    // Only on a retry job's own copy, never stored with the batch.
    std::optional<std::vector<long long>> retry_row_indices;

    // Keys 1 to 31 in their fixed order (retry_row_indices after them when set). Hours without a count are left
    // out of timed_hour_counts.
    nlohmann::ordered_json to_json() const;
    // Defaults for everything missing or unreadable; `tomorrow` ("yyyy-MM-dd") fills an absent or bad start date.
    static TaskSettings from_json(const nlohmann::ordered_json& object, const std::string& tomorrow = "");
};

// The keys of a stored record in the order they are written.
const std::vector<std::string>& task_settings_keys();

// The daily post limit of a task's jobs: max(1, daily_count), 5 when absent or unreadable.
int task_daily_limit(const nlohmann::ordered_json& settings);

}  // namespace qv
