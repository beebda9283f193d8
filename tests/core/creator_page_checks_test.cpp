/*
 * Checks, without a browser, the rules that turn the text of a creator page into decisions. Page
 * text yields a login verdict, a work count and a marker of the form "date|title" for the newest
 * work that is not pinned. The marker's date is parsed and then weighed against the submit time
 * and the previous marker to decide whether a post is new. A last test sorts failure messages into
 * those worth another try and the rest. Most tests are tables whose failures print the row's name
 * or input.
 */
#include "core/browser/creator_page_checks.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace qv {
namespace {

// Ends every line with a line break, the last one included, to resemble the visible text of a
// page.
std::string join(std::initializer_list<const char*> lines) {
    std::string out;
    for (auto* l : lines) out += std::string(l) + "\n";
    return out;
}

TEST(CreatorPageChecks, LoginPageAndWorkCount) {
    // Either the URL or the text is enough: the first row has an empty body and an upper-case
    // LOGIN. The texts must match as whole phrases, so 登录 inside another sentence does not count.
    struct Case {
        const char* url;
        const char* body;
        bool login;
    } logins[] = {
        {"https://cp.example/LOGIN?x=1", "", true},
        {"https://cp.example/profile", "请扫码登录", true},
        {"https://cp.example/profile", "验证码登录", true},
        {"https://cp.example/profile", "密码登录", true},
        {"https://cp.example/profile", "登录快手", true},
        {"https://cp.example/profile", "登录后免费", false},  // not a login-page marker
        {"https://cp.example/article/manage/video", "作品管理", false},
    };
    for (auto& c : logins) EXPECT_EQ(creator_login_required(c.url, c.body), c.login) << c.url << " " << c.body;

    // An unknown count (nullopt) is kept apart from zero, and a stated number wins over an
    // empty-list phrase. The literal with non-breaking spaces is split before the 7, since a hex
    // escape would otherwise take that digit in.
    struct CountCase {
        const char* body;
        std::optional<int> count;
    } counts[] = {
        {"作品管理\n共 12 个作品\n", 12},
        {"共12个作品", 12},
        {"共\xC2\xA0" "7\xC2\xA0个作品", 7},
        {"暂无作品", 0},
        {"还没有发布过作品", 0},
        {"暂未发布作品", 0},
        {"共 3 个作品\n暂无作品", 3},
        {"作品管理\n加载中", std::nullopt},
        {"共 个作品", std::nullopt},
    };
    for (auto& c : counts) EXPECT_EQ(creator_work_count(c.body), c.count) << c.body;
}

TEST(CreatorPageChecks, NewestNonPinnedWorkMarker) {
    struct Case {
        const char* name;
        std::string body;
        const char* marker;
    } cases[] = {
        {"title above status", join({"作品管理", "共 3 个作品", "我的标题", "审核中", "2024-05-02 12:30"}),
         "2024-05-02 12:30|我的标题"},
        {"pinned below is skipped",
         join({"共 2 个作品", "置顶作品", "已发布", "2024-05-03 08:00", "置顶", "删除作品", "查看详情", "编辑作品",
               "设置权限", "第二个", "审核中", "2024.05.02 12:30:00", "删除作品"}),
         "2024.05.02 12:30:00|第二个"},
        {"pin label within five lines above",
         join({"共 2 个作品", "已置顶", "a", "b", "c", "标题一", "2024-05-03 08:00", "x1", "x2", "x3", "x4", "x5", "x6",
               "x7", "x8", "x9", "x10", "x11", "标题二", "2024-05-01 08:00"}),
         "2024-05-01 08:00|标题二"},
        {"pin label six lines above is another work's",
         join({"共 1 个作品", "取消置顶", "a", "b", "c", "d", "标题", "2024-05-03 08:00"}), "2024-05-03 08:00|标题"},
        {"置顶中 is no pin label", join({"共 1 个作品", "标题", "置顶中", "2024年5月2日"}), "2024年5月2日|置顶中"},
        {"only ignored labels above", join({"共 1 个作品", "审核中", "查看详情", "2024/5/2 9:05"}), "2024/5/2 9:05"},
        {"no title above the list start", join({"旧标题", "共 1 个作品", "2024-05-02 12:30"}), "2024-05-02 12:30"},
        {"no count line: list starts at the top", join({"标题", "  已发布  ", "2024-05-02   12:30"}),
         "2024-05-02 12:30|标题"},
        {"date lines are no titles", join({"共 2 个作品", "2024-05-01", "2024-05-02"}), "2024-05-01"},
        {"mixed separators", join({"共 1 个作品", "标题", "2024年5-2日 12:30"}), "2024年5-2日 12:30|标题"},
        {"empty page", "", ""},
        {"no dates", join({"作品管理", "暂无作品"}), ""},
    };
    for (auto& c : cases) EXPECT_EQ(creator_latest_work_marker(c.body), c.marker) << c.name;

    std::string far = "共 1 个作品\n";
    for (int i = 0; i < 80; ++i) far += "行" + std::to_string(i) + "\n";
    far += "标题\n2024-05-02 12:30\n";
    EXPECT_EQ(creator_latest_work_marker(far), "") << "only the first 80 lines are read";
}

TEST(CreatorPageChecks, MarkerDateTime) {
    struct Case {
        const char* text;
        // A marker without a time gives midnight, and text after the date is ignored. Impossible
        // values such as 29 February 2023 or 24:00 give no date at all; they are not rolled over
        // to the next day.
        std::optional<WorkDateTime> when;
    } cases[] = {
        {"2024年5月1日|标题", WorkDateTime{2024, 5, 1, 0, 0, 0}},
        {"2024-05-02 12:30|a", WorkDateTime{2024, 5, 2, 12, 30, 0}},
        {"2024.05.02 12:30:15", WorkDateTime{2024, 5, 2, 12, 30, 15}},
        {"2024-02-29", WorkDateTime{2024, 2, 29, 0, 0, 0}},
        {"2023-02-29", std::nullopt},
        {"2024-13-01", std::nullopt},
        {"2024-04-31", std::nullopt},
        {"2024-05-01 24:00", std::nullopt},
        {"无日期", std::nullopt},
    };
    for (auto& c : cases) EXPECT_EQ(creator_marker_datetime(c.text), c.when) << c.text;
}

TEST(CreatorPageChecks, RecencyAgainstTheSubmitTime) {
    // Fixes the time zone before the submit time is built, so that it and the markers are read as
    // the same local time on any machine.
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
    std::tm tm{};
    tm.tm_year = 2024 - 1900;
    tm.tm_mon = 4;
    tm.tm_mday = 2;
    tm.tm_hour = 10;
    tm.tm_min = 0;
    tm.tm_sec = 45;
    tm.tm_isdst = -1;
    // The submit time is 10:00:45.5. Markers carry whole minutes, so some slack is needed: 09:59
    // lies 105.5 s before it and passes, while 09:58 lies 165.5 s before it and does not.
    double submitted = static_cast<double>(mktime(&tm)) + 0.5;
    struct Case {
        CreatorWorkSnapshot snapshot;
        std::string previous;
        bool recent;
    } cases[] = {
        {{"2024-05-02 09:59|新作品", "2024-05-02 09:59|新作品"}, "", true},
        {{"2024-05-02 09:58|新作品", "2024-05-02 09:58|新作品"}, "", false},
        {{"2024-05-02 10:05|新作品", ""}, "", true},  // the label is empty: the marker is read
        {{"2024-05-02 10:05|新作品", "2024-05-02 10:05|新作品"}, "2024-05-02 10:05|新作品", false},
        {{"2024年5月2日|新作品", "2024年5月2日|新作品"}, "", false},  // midnight: never a post made later that day
        {{"__EMPTY__", "暂无作品"}, "", false},
        {{"", "页面仍在加载"}, "", false},
        {{"无日期|标题", "无日期|标题"}, "", false},
    };
    for (auto& c : cases)
        EXPECT_EQ(creator_snapshot_is_recent(c.snapshot, submitted, c.previous), c.recent) << c.snapshot.marker;
}

// The phrases are found inside longer messages, as the first row shows with text on both sides.
// All four concern the place search.
TEST(CreatorPageChecks, RetryablePreSubmitFailures) {
    EXPECT_TRUE(retryable_pre_submit_failure("T4 没有位置搜索结果：杭州"));
    EXPECT_TRUE(retryable_pre_submit_failure("地点未返回候选"));
    EXPECT_TRUE(retryable_pre_submit_failure("候选列表中没有该地点"));
    EXPECT_TRUE(retryable_pre_submit_failure("位置搜索框已经消失"));
    EXPECT_FALSE(retryable_pre_submit_failure("发布流程未完成"));
}

}  // namespace
}  // namespace qv
