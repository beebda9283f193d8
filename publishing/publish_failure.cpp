/*
 * Turns the raw text of a failed post into a stage and advice, converts that report to and from
 * JSON, and prepares a row's mount cells before publishing. Classification walks a fixed keyword
 * table and falls back to the row's mount type when nothing in it matches.
 */
#include "publishing/publish_failure.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>

#include "core/base/platform_config.h"
#include "publishing/row_text.h"

namespace qv {

namespace {
// One keyword from either list is enough for the rule to apply.
struct Rule {
    std::initializer_list<std::string_view> chinese;
    std::initializer_list<std::string_view> latin;  // matched against the lower-cased reason
    std::string_view stage;
    std::string_view advice;
};

// The order decides, since the first matching rule wins. A reason such as "登录后上传失败" holds keywords
// of both the upload and the login rule and is reported as an upload failure, because that rule
// stands earlier.
const Rule RULES[] = {
    {{"云端素材"}, {"cloud material"}, "云端素材下载",
     "请检查网络和云端剪辑任务是否仍存在，然后继续任务重试；已下载成功的缓存不会重复下载。"},
    {{"位置输入框", "地理位置", "位置搜索结果"}, {}, "位置挂载",
     "请点击任务列表“编辑”，确认位置值可在发布页搜索；不需要权限选项时，将位置模式和位置范围设为“无”。"
     "若仍无候选，请缩短地点关键词后重试。"},
    {{"上传"}, {"container-drag", "upload"}, "素材上传", "请确认视频路径存在、文件可正常播放，并检查发布页是否已完整加载。"},
    {{"掉线", "登录"}, {}, "账号登录", "请在账号中心进入创作者中心重新扫码登录，然后执行运行前检测。"},
    {{"连接已断开", "浏览器"}, {"websocket"}, "浏览器连接", "请关闭该账号的浏览器窗口，在账号中心重新进入创作者中心后再试。"},
    {{"核验", "作品数"}, {}, "发布结果核验", "请进入创作者中心确认作品是否进入审核；确认未发布后再重新开始任务。"},
};
constexpr std::string_view PAGE_ADVICE = "请切换为可视模式重试一次，并根据发布页提示修正任务表对应字段。";

// Works byte by byte. The unsigned char parameter keeps the bytes of Chinese characters from
// reaching tolower as negative values, which it does not accept.
std::string lower_ascii(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }
}  // namespace

nlohmann::ordered_json to_json(const PublishFailureReport& report) {
    nlohmann::ordered_json doc = {{"stage", report.stage}, {"reason", report.reason}, {"advice", report.advice}};
    if (report.row) doc["row"] = *report.row;
    if (report.media) doc["media"] = *report.media;
    return doc;
}

PublishFailureReport failure_report_from_json(const nlohmann::ordered_json& doc) {
    PublishFailureReport out;
    out.stage = row_cell_text(doc, "stage");
    out.reason = row_cell_text(doc, "reason");
    out.advice = row_cell_text(doc, "advice");
    // A row that is not a number is left unset instead of making the whole report unreadable.
    if (doc.is_object() && doc.contains("row") && doc["row"].is_number()) out.row = doc["row"].get<int>();
    if (doc.is_object() && doc.contains("media")) out.media = row_cell_text(doc, "media");
    return out;
}

PublishFailureReport explain_publish_failure(std::string_view detail, const nlohmann::ordered_json& row) {
    PublishFailureReport report;
    report.reason = trim_text(detail.empty() ? NO_SUCCESS_RESULT_REASON : detail);
    // The second check catches a detail made of blanks: it is not empty on arrival but is after
    // trimming.
    if (report.reason.empty()) report.reason = NO_SUCCESS_RESULT_REASON;
    // Lower-casing serves the Latin keywords alone, so "WebSocket closed" matches "websocket"; the
    // report keeps the reason as it was written.
    const std::string lower = lower_ascii(report.reason);
    for (const auto& rule : RULES) {
        bool hit = std::any_of(rule.chinese.begin(), rule.chinese.end(),
                               [&](std::string_view k) { return contains(report.reason, k); }) ||
                   std::any_of(rule.latin.begin(), rule.latin.end(), [&](std::string_view k) { return contains(lower, k); });
        if (hit) {
            report.stage = rule.stage;
            report.advice = rule.advice;
            return report;
        }
    }
    // With the mount type "关联小程序" the stage becomes "关联小程序挂载"; with none it is the general page
    // operation.
    std::string mount = trim_text(TaskRowView(row).mount_type());
    report.stage = mount.empty() ? std::string("发布页面操作") : mount + "挂载";
    report.advice = PAGE_ADVICE;
    return report;
}

std::pair<nlohmann::ordered_json, std::string> normalize_publish_row(const nlohmann::ordered_json& row) {
    nlohmann::ordered_json copy = row;
    const TaskRowView cells(row);
    std::string type = trim_text(cells.mount_type());
    std::string value = trim_text(cells.mount_value());
    // An explicit "no mount" is the operator's choice, so both cells are cleared and nothing is
    // reported as dropped.
    if (type == "不挂载") {
        copy[std::string(MOUNT_TYPE_HEADER)] = "";
        copy[std::string(MOUNT_VALUE_HEADER)] = "";
        return {copy, ""};
    }
    // A type without a value cannot be mounted: the type "关联小程序" with a blank value yields an
    // empty type cell and returns "关联小程序" so that the caller can tell. A value without a type
    // falls through unchanged.
    if (!type.empty() && value.empty()) {
        copy[std::string(MOUNT_TYPE_HEADER)] = "";
        return {copy, type};
    }
    return {copy, ""};
}

}  // namespace qv
