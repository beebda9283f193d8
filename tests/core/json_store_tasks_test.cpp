// Task progress, daily counters under a fake clock, task errors and task batches.
#include <gtest/gtest.h>

#include <ctime>

#include "core/base/endpoints.h"
#include "core/store/json_store.h"
#include "tests/support/temp_home.h"

namespace qv {
namespace {

using json = nlohmann::ordered_json;

// Exercises the per-task records of JsonStore, namely progress, daily counters, last error and
// batches, with time under the test's control. The fixture's store reads its clock from the member
// now, which starts a minute before local midnight, and a test moves time by assigning a new
// local_time to it. Times are built in the local zone because the counters change day at local
// midnight. Many inputs are malformed on purpose: the tests pin down which are repaired, which are
// dropped and which raise StoreError without leaving a partial change.
std::chrono::system_clock::time_point local_time(int year, int month, int day, int hour, int minute) {
    std::tm tm{};
    // std::tm counts years from 1900 and months from 0, so March 2026 is stored as 126 and 2.
    tm.tm_year = year - 1900, tm.tm_mon = month - 1, tm.tm_mday = day, tm.tm_hour = hour, tm.tm_min = minute;
    // A negative value lets mktime work out whether daylight saving applies; a fixed 0 could shift
    // the hour in zones that use it.
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

class TasksTest : public ::testing::Test {
protected:
    void SetUp() override {
        set_endpoints(Endpoints{});
        store = std::make_unique<JsonStore>(file);
        // Captures this and reads now at each call, so assigning now is enough to move the store's
        // time.
        store->set_clock([this] { return now; });
    }
    testing::TempDir dir;
    std::filesystem::path file = dir.path() / "config.json";
    std::chrono::system_clock::time_point now = local_time(2026, 3, 1, 23, 59);
    std::unique_ptr<JsonStore> store;
};

TEST_F(TasksTest, ProgressReadsCleanIdsWithinTheSpan) {
    store->data["task_progress"]["t.xlsx"] = {
        {"published", 9}, {"total", 2}, {"completed", {0, 2, 5, "3", -1, 7, "x", 2}}};
    // The span 6 admits ids 0 to 5, so 7 is dropped along with -1 and "x"; "3" is read as a number
    // and the second 2 is merged. published is recounted as 4, ignoring the stored 9.
    EXPECT_EQ(store->task_progress("t.xlsx", 6), (json{{"published", 4}, {"total", 6}, {"completed", {0, 2, 3, 5}}}));
    // Without a span no id is in range, so the result is empty.
    EXPECT_EQ(store->task_progress("t.xlsx"), (json{{"published", 0}, {"total", 0}, {"completed", json::array()}}));
    // The snapshot has no upper limit and keeps 7; the stored total of 2 is below the five ids
    // found, so 5 is reported.
    EXPECT_EQ(store->task_progress_snapshot("t.xlsx"),
              (json{{"published", 5}, {"total", 5}, {"completed", {0, 2, 3, 5, 7}}}));
    store->data["task_progress"]["bad"] = "not an object";
    EXPECT_EQ(store->task_progress_snapshot("bad")["completed"], json::array());

    // With a total of 5, id 9 is out of range and -1 is invalid, so only 1 is written.
    store->set_task_progress("t.xlsx", {1, 9, -1}, 5);
    EXPECT_EQ(JsonStore(file).data["task_progress"]["t.xlsx"],
              (json{{"published", 1}, {"total", 5}, {"completed", {1}}}));
}

TEST_F(TasksTest, DeletingProgressRemovesOnlyThisTasksCounters) {
    // "a" is a prefix of "ab", so a deletion matching on the bare prefix would take the other
    // task's counters too.
    for (const char* task : {"a", "ab"}) store->reset_task_daily_published(task);
    store->reset_task_daily_published("a", " 甲 ");
    store->reset_task_daily_published("ab", "x");
    store->set_task_progress("a", {0}, 1);
    store->delete_task_progress("a");
    json keys = json::array();
    for (const auto& [k, v] : store->data["task_daily_counts"].items()) keys.push_back(k);
    EXPECT_EQ(keys, (json{"ab", "ab::x"}));
    EXPECT_FALSE(store->data["task_progress"].contains("a"));
}

TEST_F(TasksTest, DailyCountersRollOverLazilyAtLocalMidnight) {
    EXPECT_EQ(JsonStore::_daily_task_key("t", "  "), "t");
    EXPECT_EQ(JsonStore::_daily_task_key("t", " 甲 "), "t::甲");
    EXPECT_EQ(store->_today_key(), "2026-03-01");

    EXPECT_EQ(store->task_daily_published("t", 3, "甲"), 3);
    EXPECT_EQ(store->task_daily_published("t", 99, "甲"), 3);  // the seed only fills a missing counter
    // A negative seed counts as 0, and the call creates the counter for "u" that the check after
    // midnight needs.
    EXPECT_EQ(store->task_daily_published("u", -2), 0);
    EXPECT_EQ(store->add_task_daily_published("t", 2, "甲"), 5);
    // A negative increment counts as 0, so the counter never goes down: 3 + 2 stays 5.
    EXPECT_EQ(store->add_task_daily_published("t", -4, "甲"), 5);

    // Nothing runs at midnight itself; the next call on a counter compares its stored date with
    // today.
    now = local_time(2026, 3, 2, 0, 1);
    EXPECT_EQ(store->add_task_daily_published("t", 1, "甲"), 1);  // reset first, then the increment
    EXPECT_EQ(store->task_daily_published("u", 7), 0);            // yesterday's counter: 0, seed ignored
    EXPECT_EQ(JsonStore(file).data["task_daily_counts"]["t::甲"], (json{{"date", "2026-03-02"}, {"published", 1}}));

    const std::string before = testing::read_bytes(file);
    // The seed is checked even though the counter exists and would not use it.
    EXPECT_THROW(store->task_daily_published("t", "many", "甲"), StoreError);
    EXPECT_THROW(store->add_task_daily_published("t", json::array(), "甲"), StoreError);
    // Numeric text is accepted: 1 + 2 = 3, so the refused calls above added nothing.
    EXPECT_EQ(store->add_task_daily_published("t", "2", "甲"), 3);
    EXPECT_NE(testing::read_bytes(file), before);
}

TEST_F(TasksTest, TaskErrorsAreNormalised) {
    store->set_task_error("t", json::object());
    json e = store->task_error("t");
    EXPECT_EQ(e["stage"], "任务执行");
    EXPECT_EQ(e["reason"], "未知异常");
    EXPECT_EQ(e["advice"], "");
    EXPECT_EQ(e["row"], 0);
    EXPECT_EQ(e["media"], "");
    // The time is kept in seconds with their fraction, taken from the fake clock.
    EXPECT_DOUBLE_EQ(e["updated_at"].get<double>(), std::chrono::duration<double>(now.time_since_epoch()).count());
    store->set_task_error("t", {{"stage", "上传"}, {"row", "12"}, {"media", "a.mp4"}});
    EXPECT_EQ(store->task_error("t")["row"], 12);
    EXPECT_THROW(store->set_task_error("t", {{"row", "twelve"}}), StoreError);
    // The refused record did not replace the earlier one, whose stage is still there.
    EXPECT_EQ(store->task_error("t")["stage"], "上传");
    store->clear_task_error("t");
    // Clearing an error that is already gone is allowed.
    store->clear_task_error("t");
    EXPECT_EQ(store->task_error("t"), json::object());
}

TEST_F(TasksTest, BatchesRegisterUpdateAndLoseMembers) {
    const auto before = std::filesystem::exists(file);
    store->register_task_batch("空", {" ", ""}, "间隔发布", 3);
    EXPECT_EQ(std::filesystem::exists(file), before);  // nothing to register: no save
    EXPECT_TRUE(store->data["task_batches"].empty());

    // Blank members and accounts are dropped, the unknown mode becomes 顺序发布 and the switch count 0
    // is raised to 1.
    store->register_task_batch(" 批次 ", {"a.xlsx", " ", "b.xlsx", "c.xlsx"}, "其他", 0, {{"k", 1}},
                               {" 甲 ", "", "乙"});
    json b = store->task_batch("b.xlsx");
    // The batch id is the clock in milliseconds joined to the first member's name.
    const std::string ms = std::to_string(
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count()));
    EXPECT_EQ(b, (json{{"batch_id", ms + "-a.xlsx"},
                       {"batch_name", "批次"},
                       {"members", {"a.xlsx", "b.xlsx", "c.xlsx"}},
                       {"mode", "顺序发布"},
                       {"switch_count", 1},
                       {"position", 1},
                       {"accounts", {"甲", "乙"}},
                       {"settings", {{"k", 1}}}}));
    // The switch count is parsed before anything is stored, so no entry for d.xlsx is left behind.
    EXPECT_THROW(store->register_task_batch("x", {"d.xlsx"}, "间隔发布", "两"), StoreError);
    EXPECT_FALSE(store->data["task_batches"].contains("d.xlsx"));

    store->delete_task_batch_member("b.xlsx");
    EXPECT_EQ(store->task_batch("a.xlsx")["members"], (json{"a.xlsx", "c.xlsx"}));
    // Positions are not renumbered: c.xlsx keeps 2 although it is now second of two members.
    EXPECT_EQ(store->task_batch("c.xlsx")["position"], 2);

    // Naming one member updates the whole batch and returns the members changed; the accounts are
    // not passed and stay as they were.
    auto changed = store->update_task_batch_settings("c.xlsx", {{"k", 2}}, "间隔发布", "4", std::string(" 新名 "));
    EXPECT_EQ(changed, (std::vector<std::string>{"a.xlsx", "c.xlsx"}));
    EXPECT_EQ(store->task_batch("a.xlsx")["switch_count"], 4);
    EXPECT_EQ(store->task_batch("a.xlsx")["batch_name"], "新名");
    EXPECT_EQ(store->task_batch("a.xlsx")["accounts"], (json{"甲", "乙"}));

    store->data["task_batches"]["broken.xlsx"] = 5;
    // An entry that is not an object is rebuilt as a batch of one, named after the file without
    // its extension.
    changed = store->update_task_batch_settings("broken.xlsx", json::object(), "间隔发布", 2);
    EXPECT_EQ(changed, std::vector<std::string>{"broken.xlsx"});
    json made = store->task_batch("broken.xlsx");
    EXPECT_EQ(made["batch_name"], "broken");
    EXPECT_EQ(made["mode"], "间隔发布");
    EXPECT_EQ(made["position"], 0);
    EXPECT_FALSE(made.contains("accounts"));
}

}  // namespace
}  // namespace qv
