/*
 * Checks how publish settings become concrete times. Hour counts are normalised, each count is
 * spread over the minutes of its hour, and the resulting slots are walked day by day from a given
 * "now" until enough are found or the 14-day window ends. The last test applies such slots to task
 * rows, where completed rows and rows with a fixed time keep their values. "Now" is passed in as
 * an argument, so the expected dates do not depend on the day the tests run.
 */
#include "core/workbooks/publish_schedule.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono;

// Builds a local time with no time zone attached, so the expected strings are the same on every
// machine.
LocalTime at(int y, unsigned mo, unsigned d, int h, int mi) {
    return local_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi};
}

// Catches ScheduleError alone. Another exception type escapes and fails the test instead of
// passing for a refusal.
std::string message_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const ScheduleError& e) {
        return e.what();
    }
    return "<no error>";
}

// Text that is not one whole number or a pair of them falls back to the default 30 to 50 seconds,
// as do a sign and a decimal point. Reversed bounds are swapped, 99999 is capped at 86400, one
// number serves as both bounds, and full-width digits and spaces count as ordinary ones.
TEST(PublishSchedule, IntervalTexts) {
    struct Case {
        json value;
        std::pair<int, int> expected;
    } cases[] = {
        {"", {30, 50}},
        {nullptr, {30, 50}},
        {"45", {45, 45}},
        {"50-30", {30, 50}},
        {"20 ～ 40", {20, 40}},
        {"10至20", {10, 20}},
        {"99999", {86400, 86400}},
        {"-5", {30, 50}},
        {"30-", {30, 50}},
        {" 5~9 ", {5, 9}},
        {"１５-２０", {15, 20}},
        {"1.5", {30, 50}},
        {"+5", {30, 50}},
        {"5 - x", {30, 50}},
        {45, {45, 45}},
        {"3\u3000-\u30004", {3, 4}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_publish_interval(c.value), c.expected) << c.value.dump();
    // The fallback can be supplied by the caller.
    EXPECT_EQ(parse_publish_interval("bad", {1, 2}), std::make_pair(1, 2));
}

TEST(PublishSchedule, HourPlansAndMinutes) {
    // Keys are hours. "x" and "24" are not hours of a day and raise no error, a negative count
    // becomes 0, and 2.9 is cut to 2.
    auto plan = normalize_timed_hour_counts(json{{"9", 2}, {"12", "3"}, {"x", 1}, {"24", 5}, {"7", -4}, {"8", 2.9}});
    EXPECT_EQ(plan[9], 2);
    EXPECT_EQ(plan[12], 3);
    EXPECT_EQ(plan[7], 0);
    EXPECT_EQ(plan[8], 2);
    // In an array the position is the hour, so the unreadable entry leaves hour 2 at 0 without
    // shifting hour 3.
    auto list = normalize_timed_hour_counts(json::array({1, 2, "bad", 4}));
    EXPECT_EQ(list[0], 1);
    EXPECT_EQ(list[2], 0);
    EXPECT_EQ(list[3], 4);
    EXPECT_EQ(normalize_timed_hour_counts("nonsense")[0], 0);

    // Slot i lies at 60 * i / count, rounded down, except that the first is minute 1 instead of 0.
    // For 7 the second is 60 / 7 = 8 and the last 360 / 7 = 51.
    struct Case {
        long long count;
        std::vector<int> minutes;
    } cases[] = {
        {0, {}},
        {-3, {}},
        {1, {1}},
        {2, {1, 30}},
        {3, {1, 20, 40}},
        {4, {1, 15, 30, 45}},
        {7, {1, 8, 17, 25, 34, 42, 51}},
    };
    for (const auto& c : cases) EXPECT_EQ(timed_minutes_for_hour(c.count), c.minutes) << c.count;
    auto thirty = timed_minutes_for_hour(30);
    ASSERT_EQ(thirty.size(), 30u);
    EXPECT_EQ(thirty[1], 2);
    EXPECT_EQ(thirty.back(), 58);
    // With 31 the second slot would be 60 / 31 = 1, the same minute as the first.
    EXPECT_EQ(message_of([] { timed_minutes_for_hour(31); }), "同一时刻最多设置 30 条，避免生成重复分钟。");
}

TEST(PublishSchedule, WorkedSchedules) {
    const auto now = at(2026, 8, 5, 9, 30);
    // 09:01 has passed and 09:30 equals now, so neither is used today; the first slot is 12:01.
    EXPECT_EQ(build_timed_publish_schedule(json{{"9", 2}, {"12", 1}}, 5, now),
              (std::vector<std::string>{"2026-08-05 12:01", "2026-08-06 09:01", "2026-08-06 09:30", "2026-08-06 12:01",
                                        "2026-08-07 09:01"}));
    // 28 slots fit, ending with 2026-08-19 09:30, which equals the latest time and is taken.
    auto fits = build_timed_publish_schedule(json{{"9", 2}}, 28, now);
    ASSERT_EQ(fits.size(), 28u);
    EXPECT_EQ(fits[26], "2026-08-19 09:01");
    EXPECT_EQ(fits[27], "2026-08-19 09:30");
    // 14 days with two slots each give 28, with one slot each 14. Too few slots is an error, not a
    // shorter list.
    EXPECT_EQ(message_of([&] {
                  build_timed_publish_schedule(json{{"9", 2}}, 40, now);
              }),
              "当前时刻数量在未来 14 天只能安排 28 条，少于待发布的 40 条；请增加时刻发送数量。");
    EXPECT_EQ(message_of([&] {
                  build_timed_publish_schedule(json{{"9", 1}}, 20, now);
              }),
              "当前时刻数量在未来 14 天只能安排 14 条，少于待发布的 20 条；请增加时刻发送数量。");
    EXPECT_TRUE(build_timed_publish_schedule(json::object(), 0, now).empty());
    EXPECT_EQ(message_of([&] { build_timed_publish_schedule(json::object(), 1, now); }),
              "定时发布至少要在一个时刻填写发送数量。");
    // An hour above 30 that the walk never reaches raises nothing.
    EXPECT_EQ(build_timed_publish_schedule(json{{"12", 1}, {"23", 40}}, 1, now),
              (std::vector<std::string>{"2026-08-05 12:01"}));
    // The second slot makes the walk enter hour 23, whose count of 40 is over the limit.
    EXPECT_THROW(build_timed_publish_schedule(json{{"12", 1}, {"23", 40}}, 2, now), ScheduleError);
    EXPECT_EQ(build_timed_publish_schedule(json{{"9", 1}}, 1, now, "2026-08-10"),
              (std::vector<std::string>{"2026-08-10 09:01"}));
}

// The window runs from today to 2026-08-19, 14 days after now. Month and day may lack a leading
// zero and a time may follow the date, but slashes and a day that does not exist are refused.
TEST(PublishSchedule, StartDateRefusals) {
    const auto now = at(2026, 8, 5, 9, 30);
    struct Case {
        json start;
        std::string message;
    } cases[] = {
        {"2026-08-04", "定时发布起始日期不能早于今天。"},
        {"2026-08-20", "定时发布起始日期不能晚于 2026-08-19。"},
        {"2026/08/06", "定时发布起始日期格式无效，应为 YYYY-MM-DD。"},
        {"2026-02-30", "定时发布起始日期格式无效，应为 YYYY-MM-DD。"},
        {"2026-8-6", "<no error>"},
        {"2026-08-06 10:00", "<no error>"},
        {"", "<no error>"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(message_of([&] {
                      build_timed_publish_schedule(json{{"9", 1}}, 1, now, c.start);
                  }),
                  c.message)
            << c.start.dump();
    }
}

TaskRow row(const std::string& account, const std::string& time, long long id) {
    return TaskRow{{"快手昵称", account}, {"发布时间", time}, {"__task_row_index", id}};
}

// Slots are given out by a row's position among its account's rows. Rows 1 and 2 keep their values
// yet use up slots 1 and 2, so row 3 gets the fourth one. The account name is compared trimmed,
// which is why " 甲 " belongs to 甲.
TEST(PublishSchedule, ApplyingThePublishMode) {
    const auto now = at(2026, 8, 5, 9, 30);
    const json timed{{"publish_mode", "定时发布"}, {"timed_hour_counts", {{"9", 2}, {"12", 1}}}};
    std::vector<TaskRow> rows = {row("甲", "定时发布", 0), row("甲", "", 1), row("甲", "2026-08-10 09:01", 2),
                                 row(" 甲 ", "定时发布", 3), row("乙", "定时发布", 4)};
    const auto before = rows;
    auto out = apply_task_publish_timing(rows, "甲", timed, {1}, now);
    EXPECT_EQ(rows, before);  // the caller's rows are never changed
    EXPECT_EQ(out[0]["发布时间"], "2026-08-05 12:01");
    EXPECT_EQ(out[1]["发布时间"], "");  // completed
    EXPECT_EQ(out[2]["发布时间"], "2026-08-10 09:01");
    EXPECT_EQ(out[3]["发布时间"], "2026-08-06 12:01");  // slot 3
    EXPECT_EQ(out[4], rows[4]);

    // A time in the past is kept as it stands.
    std::vector<TaskRow> past = {row("甲", "2020-01-01 09:01", 0)};
    EXPECT_EQ(apply_task_publish_timing(past, "甲", timed, {}, now), past);
    // So is a date-time cell: its typed value is a time, not a placeholder.
    std::vector<TaskRow> typed = {TaskRow{{"快手昵称", "甲"}, {"发布时间", date_time_value("2026-08-10 09:01:00")},
                                          {"__task_row_index", 0}}};
    EXPECT_EQ(apply_task_publish_timing(typed, "甲", timed, {}, now), typed);

    // Immediate mode also replaces a fixed time, unlike timed mode, but still leaves completed
    // rows and other accounts alone.
    auto immediate = apply_task_publish_timing(rows, "甲", json{{"publish_mode", " 立即发布 "}}, {1}, now);
    EXPECT_EQ(immediate[2]["发布时间"], "立即发布");
    EXPECT_EQ(immediate[1]["发布时间"], "");
    EXPECT_EQ(immediate[4]["发布时间"], "定时发布");
    // An unknown mode or no mode changes nothing, while timed mode without hour counts is an
    // error.
    EXPECT_EQ(apply_task_publish_timing(rows, "甲", json{{"publish_mode", "顺序发布"}}, {}, now), rows);
    EXPECT_EQ(apply_task_publish_timing(rows, "甲", json::object(), {}, now), rows);
    EXPECT_THROW(apply_task_publish_timing(rows, "甲", json{{"publish_mode", "定时发布"}}, {}, now), ScheduleError);
}

}  // namespace
}  // namespace qv
