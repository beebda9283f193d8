// Records to table rows, account scores, the overview figures, the shared filter and paging, the records a
// deletion covers, and the idle-scan decision.
#include <gtest/gtest.h>

#include "violations/engine/idle_violation_scan.h"
#include "violations/engine/violation_datasets.h"

namespace qv {
namespace {

using Json = nlohmann::ordered_json;

// Title and reason are built from the id, so expected rows can be written by hand. The one seen
// value fills both discovered_at and last_seen_at.
Json rec(std::string id, std::string account, std::string type, std::string state, std::string seen = "2026-05-01 10:00:00",
         std::string publish = "") {
    return {{"id", id},           {"account_name", account},     {"work_title", "作品" + id},
            {"publish_time", publish}, {"discovered_at", seen},  {"last_seen_at", seen},
            {"risk_type", type},  {"reason", "原因" + id},        {"rule_action", "只记录"},
            {"handling_status", state}};
}

Account acc(std::string name, std::string group, std::string kid) {
    Account a;
    a.name = name;
    a.group = group;
    a.kuaishou_id = kid;
    return a;
}

// The cases pin sums, cap and level borders together. Adding 私密, worth 3, to a sum of 39 gives 42
// and moves the level from low to medium; 72 is already high. Four 审核不通过 at 30 each would make 120
// and are capped at 100.
TEST(ViolationScore, WeightsCapAndLevels) {
    struct Case {
        std::vector<std::string> types;
        int score;
        std::string level, short_level;
    } cases[] = {
        {{}, 0, "正常", "正常"},
        {{"私密"}, 3, "低风险", "低"},
        {{"仅自己可见", "别的类型"}, 10, "低风险", "低"},
        {{"减少推荐", "流量减少", "流量减少"}, 39, "低风险", "低"},
        {{"减少推荐", "流量减少", "流量减少", "私密"}, 42, "中风险", "中"},
        {{"审核不通过", "禁止播放", "流量减少"}, 72, "高风险", "高"},
        {{"审核不通过", "审核不通过", "审核不通过", "审核不通过"}, 100, "高风险", "高"},
        {{"明确违规下架", "明确违规下架", "明确违规下架", "明确违规下架", "私密"}, 100, "高风险", "高"},
    };
    for (const auto& c : cases) {
        std::vector<Json> records;
        for (std::size_t i = 0; i < c.types.size(); ++i)
            records.push_back(rec(std::to_string(i), "甲", c.types[i], "已记录"));
        auto d = build_violation_datasets(records, {acc("甲", "g", "k1")});
        // Holds for the case without records too: a stored account gets an entry with score 0.
        ASSERT_EQ(d.accounts.size(), 1u);
        EXPECT_EQ(d.accounts[0].score, c.score) << c.types.size();
        EXPECT_EQ(violation_risk_level(c.score), c.level);
        EXPECT_EQ(violation_short_level(c.score), c.short_level);
        // The last value of a risk row is the level text, which must agree with
        // violation_risk_level for the same score.
        EXPECT_EQ(d.risk[0].values.back(), c.level);
    }
}

TEST(ViolationDatasets, RecordsToRows) {
    const std::vector<Json> records = {
        rec("r1", "乙", "禁止播放", "激增保护暂停", "2026-05-03 09:00:00", "2026-04-30 08:00"),
        rec("r2", "甲", "禁止播放", "待复核", "2026-05-02 09:00:00"),
        rec("r3", "甲", "流量减少", "已删除", "2026-05-01 09:00:00"),
        rec("r4", "旧号", "审核不通过", "待处理", "2026-04-01 09:00:00"),
    };
    const std::vector<Account> accounts = {acc("甲", "A组", "k1"), acc("乙", "", "k2"), acc("丙", "B组", "k3")};
    auto d = build_violation_datasets(records, accounts);

    ASSERT_EQ(d.records.size(), 4u);
    // Account and title are joined into the first value, so a record row has seven values; the
    // filter's choice indexes count these positions from 0.
    EXPECT_EQ(d.records[0], (ViolationRow{"r1",
                                          {"乙 · 作品r1", "2026-04-30 08:00", "2026-05-03 09:00:00", "禁止播放",
                                           "原因r1", "只记录", "激增保护暂停"}}));
    EXPECT_EQ(d.records[1].values[1], "—");  // no publish time read

    // One row per type, by the type's code points; pending counts 激增保护暂停 and 待处理 too.
    ASSERT_EQ(d.overview.size(), 3u);
    // 审 is U+5BA1, 流 is U+6D41 and 禁 is U+7981, which gives this order of the three types.
    EXPECT_EQ(d.overview[0].id, "审核不通过");
    EXPECT_EQ(d.overview[1], (ViolationRow{"流量减少", {"流量减少", "甲", "1", "0", "1", "2026-05-01 09:00:00", "持续保留"}}));
    // r1 and r2 share this type: two accounts joined by 、, two records, both pending, and the
    // later of their two last-seen times.
    EXPECT_EQ(d.overview[2], (ViolationRow{"禁止播放", {"禁止播放", "乙、甲", "2", "2", "0", "2026-05-03 09:00:00", "持续保留"}}));

    // Highest score first; equal scores keep stored order with unknown accounts after the stored ones.
    std::vector<std::string> order;
    for (const auto& r : d.risk) order.push_back(r.id);
    // 旧号 has a record but no stored account and still gets a row, while 丙 has an account but no
    // record and comes last with 0.
    EXPECT_EQ(order, (std::vector<std::string>{"甲", "乙", "旧号", "丙"}));
    // The 42 is r2 plus r3, so a record marked 已删除 still adds to the score.
    EXPECT_EQ(d.risk[0].values, (std::vector<std::string>{"甲", "k1", "A组", "2", "1", "1", "42", "中风险"}));
    EXPECT_EQ(d.risk[1].values[2], "未分组");
    // An account known from records alone has an empty id and falls under 未分组, as does 乙, whose
    // stored group is empty.
    EXPECT_EQ(d.risk[2].values, (std::vector<std::string>{"旧号", "", "未分组", "1", "1", "1", "30", "低风险"}));
    EXPECT_EQ(d.risk[3].values, (std::vector<std::string>{"丙", "k3", "B组", "0", "0", "0", "0", "正常"}));

    // The review card counts 待复核 alone.
    EXPECT_EQ(d.metrics, (ViolationMetrics{3, 4, 3, 1}));
    // Three stored accounts without records leave all figures at their defaults, so the first
    // figure above is not the number of stored accounts.
    EXPECT_EQ(build_violation_datasets({}, accounts).metrics, (ViolationMetrics{}));
}

TEST(ViolationDatasets, FilterAndPaging) {
    const std::vector<ViolationRow> rows = {
        {"1", {"小明 · 夏日", "—", "2026-05-01", "禁止播放", "Bad Words", "只记录", "待处理"}},
        {"2", {"小明二号 · 冬", "—", "2026-05-02", "私密", "x", "只记录", "已删除"}},
        {"3", {"阿花 · 小明的歌", "—", "2026-05-03", "私密", "y", "只记录", "待复核"}},
    };
    // A row must pass the keyword and all choices. With 私密 at index 3 and 待复核 at index 6, row 2
    // passes the first but fails the second, which leaves row 3. Choices match as substrings after
    // trimming: 小明 at index 0 also finds row 3 through its title.
    struct Case {
        std::string keyword;
        std::vector<ViolationChoiceFilter> choices;
        std::vector<std::string> ids;
    } cases[] = {
        {"", {}, {"1", "2", "3"}},
        {"  bad WORDS ", {}, {"1"}},                     // trimmed and case-folded
        {"禁止播放 bad", {}, {"1"}},                     // across neighbouring values
        {"", {{"小明", 0}}, {"1", "2", "3"}},             // a name inside another name or a title matches
        {"", {{"私密", 3}, {"待复核", 6}}, {"3"}},
        {"", {{" 已删除 ", 6}}, {"2"}},
        {"", {{"", 6}}, {"1", "2", "3"}},               // the "all" item filters nothing
        {"", {{"x", 9}}, {}},                            // an index beyond the values fails the row
    };
    // The result is compared as a list, so the ids must also come back in row order.
    for (const auto& c : cases) EXPECT_EQ(filter_violation_rows(rows, c.keyword, c.choices), c.ids) << c.keyword;

    // Pages count from 0 and the page count is rounded up, with at least one page for an empty
    // list. For 20 rows at 6 a page there are 4 pages, so page 7 is clamped to 3, which starts at
    // row 18 and shows 2. A size of 0 is treated as 1 and a negative page as 0.
    struct PageCase {
        std::size_t total;
        int page, size;
        int want_page, count;
        std::size_t first, shown;
    } pages[] = {{0, 0, 8, 0, 1, 0, 0}, {8, 1, 8, 0, 1, 0, 8}, {9, 1, 8, 1, 2, 8, 1},
                 {20, 7, 6, 3, 4, 18, 2}, {5, -3, 0, 0, 5, 0, 1}};
    for (const auto& p : pages) {
        auto v = violation_page(p.total, p.page, p.size);
        EXPECT_EQ(v.page, p.want_page) << p.total << "/" << p.page;
        EXPECT_EQ(v.page_count, p.count) << p.total << "/" << p.page;
        EXPECT_EQ(v.first, p.first);
        EXPECT_EQ(v.count, p.shown);
    }
}

TEST(ViolationDatasets, DeletionCoversEveryRecordARowStandsFor) {
    const std::vector<Json> records = {rec("r1", "甲", "私密", "已记录"), rec("r2", "乙", "私密", "已记录"),
                                       rec("r3", "甲", "禁止播放", "已删除"), rec("r4", "丙", "流量减少", "待复核")};
    // An overview row is keyed by type, so it covers r1 and r2 although they belong to different
    // accounts.
    EXPECT_EQ(violation_records_covered(ViolationDataset::Overview, {"私密"}, records), 2);
    EXPECT_EQ(violation_records_covered(ViolationDataset::Overview, {"私密", "流量减少"}, records), 3);
    // A risk row is keyed by account and covers r1 and r3; r3 counts even though its state is
    // already 已删除.
    EXPECT_EQ(violation_records_covered(ViolationDataset::Risk, {"甲"}, records), 2);
    EXPECT_EQ(violation_records_covered(ViolationDataset::Risk, {"无记录的号"}, records), 0);
    EXPECT_EQ(violation_records_covered(ViolationDataset::Records, {"r1", "r4"}, records), 2);
}

TEST(IdleViolationScan, DecisionAgainstAHandMovedClock) {
    // The clock is this fixed time plus an offset, so the test never depends on the real time.
    const double start = *parse_local_time_text("2026-05-10 12:00:00");
    auto input = [&](double minutes_later) {
        // Starts from an enabled scan with no publishing, no running scan and no earlier idle
        // scan; each case then changes just the fields it is about.
        IdleScanInput in;
        in.enabled = true;
        in.now = start + minutes_later * 60;
        in.last_activity_at = start;
        return in;
    };
    using D = IdleScanDecision;
    // The busy flag is set as well, to show that being switched off is decided first.
    auto off = input(60);
    off.enabled = false;
    off.publishing_busy = true;
    EXPECT_EQ(decide_idle_violation_scan(off), D::Off);
    // Both flags are set, so this fixes that publishing is reported ahead of a running scan.
    auto busy = input(60);
    busy.publishing_busy = true;
    busy.scan_running = true;
    EXPECT_EQ(decide_idle_violation_scan(busy), D::Busy);
    auto scanning = input(60);
    scanning.scan_running = true;
    EXPECT_EQ(decide_idle_violation_scan(scanning), D::Scanning);
    // The idle limit is ten minutes and inclusive: 9.9 minutes is 594 seconds and still waits,
    // while 600 seconds starts.
    EXPECT_EQ(decide_idle_violation_scan(input(9.9)), D::WaitIdle);
    EXPECT_EQ(decide_idle_violation_scan(input(10)), D::Start);

    // Now is 12:10:00 in these cases, because input(10) adds the ten idle minutes to 12:00:00. A
    // gap of exactly the chosen hours is enough: 00:10:00 with 12 hours starts, and one second
    // later has to wait. The entry with a trailing space expects Start whether it is read as
    // exactly six hours ago or rejected as no time.
    struct Case {
        std::string last;
        int hours;
        D expected;
    } cases[] = {
        {"2026-05-10 00:10:01", 12, D::WaitFrequency},  // 11 h 59 m 59 s before now
        {"2026-05-10 00:10:00", 12, D::Start},
        {"2026-05-09 12:10:01", 24, D::WaitFrequency},
        {"2026-05-10 06:10:00", 6, D::Start},
        {"昨天", 24, D::Start},  // not a time: as if there was no idle scan
        {"2026-05-10 06:10:00 ", 6, D::Start},
        {"", 24, D::Start},
    };
    for (const auto& c : cases) {
        auto in = input(10);
        in.last_idle_scan_at = c.last;
        in.frequency_hours = c.hours;
        EXPECT_EQ(decide_idle_violation_scan(in), c.expected) << c.last;
    }
    // Parsing and formatting both use local time, so the text comes back unchanged in the
    // machine's own zone.
    EXPECT_EQ(local_time_text(start), "2026-05-10 12:00:00");
    for (int h : {24, 12, 6}) EXPECT_EQ(idle_frequency_hours(idle_frequency_text(h)), h);
    // Values outside the three offered ones fall back instead of failing: 7 hours gives the
    // once-a-day text, and an unknown text gives 24 hours.
    EXPECT_EQ(idle_frequency_text(7), "每天最多1次");
    EXPECT_EQ(idle_frequency_hours("别的"), 24);
}

}  // namespace
}  // namespace qv
