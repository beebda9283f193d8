#pragma once
// Why a post failed, in the operator's words: a stage, the raw reason and fixed advice per stage.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace qv {

inline constexpr std::string_view NO_SUCCESS_RESULT_REASON = "发布流程没有返回成功结果";

struct PublishFailureReport {
    std::string stage;
    std::string reason;
    std::string advice;
    std::optional<int> row;  // task row id + 1, set by the row step
    std::optional<std::string> media;  // file name of the media, set by the row step
};

// Keys in the order stage, reason, advice, row, media; row and media only when set.
nlohmann::ordered_json to_json(const PublishFailureReport& report);
PublishFailureReport failure_report_from_json(const nlohmann::ordered_json& doc);

// Classifies a failure text by keywords; `row` is the task row (or an empty object) whose mount type
// names the stage when no keyword matches.
PublishFailureReport explain_publish_failure(std::string_view detail, const nlohmann::ordered_json& row);

// A copy of the row with unusable mount cells cleared, and the mount type that was dropped because it had
// no value ("" when none was dropped).
std::pair<nlohmann::ordered_json, std::string> normalize_publish_row(const nlohmann::ordered_json& row);

}  // namespace qv
