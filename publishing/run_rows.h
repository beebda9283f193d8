#pragma once
// The few workbook-row rules the run applies to the rows it was handed: task row ids, the progress span,
// the publish interval and the publish-time column.
#include <string>
#include <set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv {

// The row's hidden task row id (negative → 0); `fallback` when the key is missing, max(0, fallback) when
// it is not a number.
int task_row_index(const nlohmann::ordered_json& row, int fallback = 0);
// 0 for no rows, else 1 + the largest task row id (rows use their place as fallback).
int task_rows_total(const std::vector<nlohmann::ordered_json>& rows);
// Inclusive low and high seconds of an interval text such as "30-50"; (30, 50) when it does not parse.
std::pair<int, int> parse_publish_interval(const nlohmann::ordered_json& value);
// The rows with the account's pending publish times written for the task's publish mode.
std::vector<nlohmann::ordered_json> apply_publish_timing(const std::vector<nlohmann::ordered_json>& rows,
                                                         const std::string& account_name,
                                                         const nlohmann::ordered_json& task_settings,
                                                         const std::set<int>& completed);

}  // namespace qv
