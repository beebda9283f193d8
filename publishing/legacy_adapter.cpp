/*
 * Translates a task row and the task settings into the control values that the publish-page
 * automation reads through the host interface, and makes two selections on the page itself.
 * configure_for_row has to run first for each row, because the page rules read the task_settings
 * it stores. The two rules differ in weight: a collection that was asked for and cannot be chosen
 * throws, while a brand scope that cannot be clicked is logged and the post goes on.
 */
#include "publishing/legacy_adapter.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>
#include <thread>

#include "core/base/platform_config.h"
#include "publishing/row_text.h"

namespace qv {

namespace {
// Ignores letter case, so "Random" and "RANDOM" match too, but not surrounding blanks: the caller
// trims first.
bool is_random(const std::string& music) {
    std::string lower = music;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower == "random";
}
}  // namespace

LegacyAdapter::LegacyAdapter(std::function<void(const std::string&)> callback, int log_fd) : log_txt(log_fd) {
    // Copied into the first emitter and moved into the second; moving first would leave nothing
    // dependable to copy.
    ms.txt.callback = callback;
    ms.txt2.callback = std::move(callback);
}

void LegacyAdapter::configure_for_row(const nlohmann::ordered_json& row, const nlohmann::ordered_json& settings) {
    // Absent or empty settings keep those of the previous row. The second branch just makes sure
    // that later key lookups meet an object.
    if (settings.is_object() && !settings.empty()) task_settings = settings;
    else if (!task_settings.is_object()) task_settings = nlohmann::ordered_json::object();

    const TaskRowView cells(row);
    const std::string music = trim_text(cells.music());
    // Random and named music exclude each other. "Random" sets radioButton_2 and leaves textEdit
    // empty; "Song A" sets radioButton_4 and textEdit to "Song A"; an empty cell leaves both
    // buttons off.
    const bool random = is_random(music);
    radioButton_2.value = random;
    radioButton_4.value = !music.empty() && !random;
    textEdit.value = radioButton_4.value ? music : "";
    checkBox_3.value = !music.empty();
    radioButton_23.value = random;
    radioButton_42.value = radioButton_4.value;
    textEdit_4.value = textEdit.value;

    const std::string time = trim_text(cells.publish_time());
    // Any text other than the two words for monitored and immediate publishing counts as a time.
    // Its format is not checked here; the automation types the cell into the date field as it
    // stands.
    radioButton_6.value = !time.empty() && time != "监控发布" && time != "立即发布";

    // Either cover is enough. The photo post reads this flag and skips its music step when it is
    // set.
    radioButton.value = !cells.cover().empty() || !cells.pk_cover().empty();

    std::string declaration = trim_text(row_cell_text(task_settings, "declaration"));
    comboBox_7.value = declaration.empty() ? "无需添加自主声明" : declaration;
    std::string recommend = trim_text(row_cell_text(row, "智能推荐"));
    comboBox_9.value = recommend.empty() ? "开启" : recommend;
}

void LegacyAdapter::apply_task_page_rules(const Page& page) {
    if (!task_settings.is_object() || !task_settings.value("collection_enabled", false)) return;
    std::string name = trim_text(row_cell_text(task_settings, "collection_name"));
    if (name.empty()) return;
    using namespace std::chrono_literals;
    auto pause = [](auto d) { std::this_thread::sleep_for(d); };
    try {
        std::optional<Element> entry;
        // The entry goes by one of two captions; each gets its own 2000 ms wait before the next is
        // tried.
        for (const char* text : {"text=请选择合集", "text=添加合集"}) {
            try {
                entry = page.ele(text, 2000ms);
                break;
            } catch (const std::exception&) {
            }
        }
        if (!entry) throw std::runtime_error("发布页没有找到合集入口");
        entry->click();
        pause(800ms);
        // The search box is optional: without one, the name is looked for directly in the list as
        // shown.
        try {
            Element search = page.ele("@placeholder=搜索合集", 1000ms);
            search.clear();
            search.input(name);
            pause(800ms);
        } catch (const std::exception&) {
        }
        // This lookup serves as a wait and gives a failure that names the collection; the click
        // below then takes the last match on the page. The outer handler puts its prefix before
        // this message.
        try {
            page.ele("text=" + name, 3000ms);
        } catch (const std::exception&) {
            throw std::runtime_error("没有匹配到合集“" + name + "”");
        }
        page.eles("text=" + name).back().click();
        ms.txt2.emit("合集已选择：" + name);
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("合集设置失败：") + e.what());
    }
}

void LegacyAdapter::apply_groupbuy_brand_scope(const Page& page) {
    std::string scope = trim_text(row_cell_text(task_settings, "groupbuy_brand_scope"));
    // A blank setting means the same-brand scope. Text that is neither of the two page captions
    // leaves the page untouched, without a log line.
    if (scope.empty()) scope = "仅推荐同品牌商品";
    if (scope != "可推荐其他品牌的商品" && scope != "仅推荐同品牌商品") return;
    try {
        page.ele("text=" + scope, std::chrono::milliseconds(3000)).click();
        ms.txt2.emit("团购商品推荐范围：" + scope);
    } catch (const std::exception& e) {
        ms.txt2.emit(std::string("团购商品推荐范围未设置成功：") + e.what());
    }
}

}  // namespace qv
