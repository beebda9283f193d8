/*
 * Feeds tables of inputs to two functions: one turns an error detail and a task row into a stage,
 * a reason and advice, the other returns a copy of a row with unusable mount cells cleared. The
 * cases need no database or browser and share nothing.
 */
#include <gtest/gtest.h>

#include "publishing/publish_failure.h"

namespace qv {
namespace {
using json = nlohmann::ordered_json;

// The row matters only when no word of the detail matches: "element not found" gives 关联商品挂载 for a
// product row, but the default stage 发布页面操作 when the mount cell is empty.
TEST(ExplainPublishFailure, FirstMatchingRuleDecidesTheStage) {
    const json no_mount = json::object();
    const json product = {{"作者服务(非必填)", " 关联商品 "}};
    struct Case {
        std::string detail;
        json row;
        std::string stage;
    } cases[] = {
        {"", no_mount, "发布页面操作"},
        {"cloud MATERIAL gone", no_mount, "云端素材下载"},
        {"没有位置搜索结果", no_mount, "位置挂载"},
        {"UPLOAD stalled", no_mount, "素材上传"},
        {"上传后要求登录", no_mount, "素材上传"},  // first rule wins
        {"WebSocket closed", no_mount, "浏览器连接"},
        {"账号“甲”的浏览器启动超时。请进入账号中心打开该账号，确认登录状态后重试。", no_mount, "账号登录"},
        {"作品数不变", no_mount, "发布结果核验"},
        {"element not found", product, "关联商品挂载"},
        {"element not found", json::object({{"作者服务(非必填)", ""}}), "发布页面操作"},
    };
    for (const auto& c : cases) {
        auto report = explain_publish_failure(c.detail, c.row);
        EXPECT_EQ(report.stage, c.stage) << c.detail;
        EXPECT_FALSE(report.advice.empty()) << c.detail;
    }
}

TEST(ExplainPublishFailure, ReasonIsTheTrimmedDetailOrTheDefault) {
    EXPECT_EQ(explain_publish_failure("", json::object()).reason, "发布流程没有返回成功结果");
    // U+3000 is the full-width space, which trimming by ASCII whitespace alone would leave in
    // place.
    EXPECT_EQ(explain_publish_failure("\u3000 超时 \n", json::object()).reason, "超时");
    auto report = explain_publish_failure("", json::object());
    EXPECT_EQ(report.advice, "请切换为可视模式重试一次，并根据发布页提示修正任务表对应字段。");
    // Row and media are filled in after the call, and the dump below fixes the key order as well.
    report.row = 3;
    report.media = "a.mp4";
    EXPECT_EQ(to_json(report).dump(),
              R"({"stage":"发布页面操作","reason":"发布流程没有返回成功结果","advice":"请切换为可视模式重试一次，并根据发布页提示修正任务表对应字段。","row":3,"media":"a.mp4"})");
}

// A mount type with a blank value is cleared and named in dropped; 不挂载 clears both cells and
// reports nothing.
TEST(NormalizePublishRow, ClearsUnusableMountCells) {
    struct Case {
        json type, value;
        json want_type, want_value;
        std::string dropped;
    } cases[] = {
        {"不挂载", "abc", "", "", ""},
        {"关联小程序", "  ", "", "  ", "关联小程序"},
        {" 关联商品", " 123 ", " 关联商品", " 123 ", ""},  // kept as read, untrimmed
        {nullptr, nullptr, nullptr, nullptr, ""},
    };
    for (const auto& c : cases) {
        json row = {{"快手昵称", "甲"}, {"作者服务(非必填)", c.type}, {"小程序/商品/任务(非必填)", c.value}};
        auto [copy, dropped] = normalize_publish_row(row);
        EXPECT_EQ(copy["作者服务(非必填)"], c.want_type) << c.type;
        EXPECT_EQ(copy["小程序/商品/任务(非必填)"], c.want_value) << c.type;
        EXPECT_EQ(dropped, c.dropped);
        EXPECT_EQ(row["作者服务(非必填)"], c.type);  // the input is not touched
    }
}

}  // namespace
}  // namespace qv
