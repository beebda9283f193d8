#include "publishing/legacy_adapter.h"

#include <algorithm>
#include <cctype>

#include "core/platform_config.h"
#include "publishing/row_text.h"

namespace qv {

namespace {
bool is_random(const std::string& music) {
    std::string lower = music;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower == "random";
}
}  // namespace

LegacyAdapter::LegacyAdapter(std::function<void(const std::string&)> callback, int log_fd) : log_txt(log_fd) {
    ms.txt.callback = callback;
    ms.txt2.callback = std::move(callback);
}

void LegacyAdapter::configure_for_row(const nlohmann::ordered_json& row, const nlohmann::ordered_json& settings) {
    if (settings.is_object() && !settings.empty()) task_settings = settings;
    else if (!task_settings.is_object()) task_settings = nlohmann::ordered_json::object();

    const std::string music = trim_text(row_cell_text(row, "音乐"));
    const bool random = is_random(music);
    radioButton_2.value = random;
    radioButton_4.value = !music.empty() && !random;
    textEdit.value = radioButton_4.value ? music : "";
    checkBox_3.value = !music.empty();
    radioButton_23.value = random;
    radioButton_42.value = radioButton_4.value;
    textEdit_4.value = textEdit.value;

    const std::string time = trim_text(row_cell_text(row, PUBLISH_TIME_HEADER));
    radioButton_6.value = !time.empty() && time != "监控发布" && time != "立即发布";

    radioButton.value =
        !row_cell_text(row, "封面路径(非必填)").empty() || !row_cell_text(row, "PK封面路径(非必填)").empty();

    std::string declaration = trim_text(row_cell_text(task_settings, "declaration"));
    comboBox_7.value = declaration.empty() ? "无需添加自主声明" : declaration;
    std::string recommend = trim_text(row_cell_text(row, "智能推荐"));
    comboBox_9.value = recommend.empty() ? "开启" : recommend;
}

}  // namespace qv
