#pragma once
// The violation monitor's vocabulary: the seven risk types, the rule actions and handling states, the rule
// settings every scan reads (merged over their defaults) and the result one account's scan returns.
#include <array>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qv {

// Classification priority and the row order of the rules tab.
inline constexpr std::array<std::string_view, 7> RISK_TYPES = {"审核不通过", "禁止播放",   "明确违规下架", "减少推荐",
                                                               "流量减少",   "仅自己可见", "私密"};

inline constexpr std::string_view ACTION_RECORD = "只记录";
inline constexpr std::string_view ACTION_REVIEW = "二次复核";
inline constexpr std::string_view ACTION_DELETE = "自动删除";

inline constexpr std::string_view HANDLING_RECORDED = "已记录";
inline constexpr std::string_view HANDLING_REVIEW = "待复核";
inline constexpr std::string_view HANDLING_PENDING = "待处理";
inline constexpr std::string_view HANDLING_SURGE = "激增保护暂停";
inline constexpr std::string_view HANDLING_ONCE_LIMIT = "超过单次限额";
inline constexpr std::string_view HANDLING_DAILY_LIMIT = "超过每日限额";
inline constexpr std::string_view HANDLING_DELETED = "已删除";
inline constexpr std::string_view HANDLING_FAILED = "处置失败";

inline constexpr std::string_view RESULT_SURGE = "超过单次处置上限，等待人工确认";
inline constexpr std::string_view RESULT_ONCE_LIMIT = "本次自动处置额度已用完";
inline constexpr std::string_view RESULT_DAILY_LIMIT = "今天自动处置额度已用完";

inline constexpr std::string_view SCAN_DONE = "巡检完成";
inline constexpr std::string_view SCAN_STOPPED = "已停止";
inline constexpr std::string_view SCAN_FAILED = "巡检异常";

using ViolationSettings = nlohmann::ordered_json;

// Every key in its order, with its default.
const ViolationSettings& DEFAULT_VIOLATION_SETTINGS();

// A fresh copy of the defaults with `raw` laid over it; `actions` and `enabled` are merged entry by entry when
// `raw` holds an object for them. Keys unknown to the defaults survive. A `raw` that is no object counts as empty.
ViolationSettings merged_violation_settings(const nlohmann::ordered_json& raw);

// The rule action of a risk type under merged settings ("只记录" when the type has none).
std::string violation_action(const ViolationSettings& settings, std::string_view risk_type);
// Whether works of the type are counted and handled (a type missing from `enabled` counts as enabled).
bool violation_type_enabled(const ViolationSettings& settings, std::string_view risk_type);

struct ViolationScanResult {
    std::string account;
    int risk_count = 0;
    int auto_deleted = 0;
    std::string result;  // "巡检完成", "已停止" or "巡检异常"
    std::string error;   // failures only: "<type name>: <message>"

    nlohmann::ordered_json to_json() const;
};

}  // namespace qv
