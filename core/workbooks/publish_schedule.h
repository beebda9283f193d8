#pragma once
// Timed publishing: per-hour plans, their minutes, the slot schedule inside the creator centre's window (2 hours to
// 14 days ahead), the publish mode applied to one account's rows, and the publish interval text.
#include <array>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/workbooks/task_row.h"

namespace qv {

// A refusal of the schedule; the text is the finished message for the operator.
class ScheduleError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Local wall-clock time without a zone, as the slots are written.
using LocalTime = std::chrono::local_seconds;

// The clock seam: every "now" of this module and of workbook generation comes from here when none is given.
LocalTime current_local_time();

std::pair<int, int> parse_publish_interval(const nlohmann::ordered_json& value,
                                           std::pair<int, int> fallback = {30, 50});

std::array<long long, 24> normalize_timed_hour_counts(const nlohmann::ordered_json& value);

// Minutes of one hour at which `count` posts go out; more than 30 is refused.
std::vector<int> timed_minutes_for_hour(long long count);

// `start_date`: null or empty for today, else text whose first ten characters are YYYY-MM-DD.
std::vector<std::string> build_timed_publish_schedule(const nlohmann::ordered_json& hour_plan, long long item_count,
                                                      std::optional<LocalTime> now = std::nullopt,
                                                      const nlohmann::ordered_json& start_date = nullptr,
                                                      long long minimum_delay_hours = 2, long long maximum_days = 14,
                                                      long long safety_minutes = 5);

// Copies of all rows, with the publish times of the account's pending rows settled by the task's publish mode.
std::vector<TaskRow> apply_task_publish_timing(const std::vector<TaskRow>& rows, const std::string& account_name,
                                               const nlohmann::ordered_json& task_settings,
                                               const std::set<long long>& completed = {},
                                               std::optional<LocalTime> now = std::nullopt);

// "YYYY-MM-DD HH:MM".
std::string format_slot(LocalTime t);

}  // namespace qv
