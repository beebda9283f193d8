/*
 * Checks how LegacyAdapter turns a task row into the state of its controls, and how its log lines
 * reach the callback it was built with. Rows are fed to one adapter in sequence, because what one
 * row leaves behind for the next is the point: control states must not carry over, while settings
 * must when a later call passes none.
 */
#include <gtest/gtest.h>

#include "publishing/legacy_adapter.h"

namespace qv {
namespace {
using json = nlohmann::ordered_json;

// Neighbouring cases differ, so a control left over from the row before shows up as a mismatch.
// Outer spaces are trimmed from the music, an inner line break stays, and a null or blank cell
// counts as empty.
TEST(LegacyAdapter, EachRowSetsEveryControlAnew) {
    struct Case {
        json music, time, cover, pk_cover;
        bool random, search;
        std::string text;
        bool scheduled, has_cover;
    } cases[] = {
        {"RANDOM", "立即发布", "", "", true, false, "", false, false},
        {"  晴天  ", "2030-01-02 10:00", "", "", false, true, "晴天", true, false},
        {"", "监控发布", "", "/c/pk.png", false, false, "", false, true},
        {nullptr, nullptr, "/c/h.png", nullptr, false, false, "", false, true},
        {"a\nb", " ", "", "", false, true, "a\nb", false, false},
    };
    std::vector<std::string> lines;
    LegacyAdapter adapter([&](const std::string& l) { lines.push_back(l); });
    for (const auto& c : cases) {
        json row = {{"音乐", c.music}, {"发布时间", c.time}, {"封面路径(非必填)", c.cover}, {"PK封面路径(非必填)", c.pk_cover}};
        adapter.configure_for_row(row, {{"declaration", "内容由AI生成"}});
        EXPECT_EQ(adapter.radioButton_2_checked(), c.random) << c.music;
        EXPECT_EQ(adapter.radioButton_4_checked(), c.search) << c.music;
        EXPECT_EQ(adapter.textEdit_text(), c.text) << c.music;
        EXPECT_EQ(adapter.radioButton_6_checked(), c.scheduled) << c.time;
        EXPECT_EQ(adapter.radioButton_checked(), c.has_cover);
        EXPECT_EQ(adapter.break_flag(), BREAK_FLAG_RUN);
    }
    adapter.emit_txt("【甲】 发布内容-1");
    // Text sent through the signal ends up in the same callback as emit_txt, in call order.
    adapter.ms.txt2.emit("合集已选择：x");
    EXPECT_EQ(lines, (std::vector<std::string>{"【甲】 发布内容-1", "合集已选择：x"}));
}

TEST(LegacyAdapter, RowWithoutSettingsKeepsThePreviousRowsSettings) {
    LegacyAdapter adapter([](const std::string&) {});
    adapter.configure_for_row(json::object(), {{"collection_enabled", true}, {"declaration", "内容由AI生成"}});
    adapter.configure_for_row(json::object());
    EXPECT_EQ(adapter.task_settings["collection_enabled"], true);
    EXPECT_EQ(adapter.comboBox_7.currentText(), "内容由AI生成");
}

}  // namespace
}  // namespace qv
