// The writer of the workers' reports: a burst is merged into few saves, nothing handed over is lost when it
// closes, and a failed save is reported rather than swallowed.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/store/json_store.h"
#include "tasks/queue/state_writer.h"
#include "tests/support/temp_home.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

TEST(StateWriter, ABurstIsMergedAndEverythingIsStoredByTheClose) {
    testing::TempDir dir;
    JsonStore store(dir.path() / "config.json");
    store.set_task_progress("a.xlsx", {7}, 8);
    constexpr int EVENTS = 200;
    std::uint64_t rounds = 0;
    {
        StateWriter writer(store);
        for (int i = 0; i < EVENTS; ++i) {
            const std::string task = i % 2 ? "a.xlsx" : "b.xlsx";
            writer.add_progress(task, {i % 7, 9}, 8);
            writer.add_daily(task, "甲", 1);
            Account a;
            a.name = "甲";
            a.profile_dir = "/p/甲";
            a.status = "第" + std::to_string(i) + "次";
            writer.put_account(a);
        }
        writer.flush();
        rounds = writer.rounds();
        // Handed over after the last flush: the close still writes them.
        writer.add_progress("c.xlsx", {0}, 1);
        writer.add_daily("c.xlsx", "乙", 3);
    }
    EXPECT_LT(rounds, static_cast<std::uint64_t>(EVENTS) / 4) << "one save per report";
    // The stored id 7 survives; ids past a total are dropped, the larger total is kept.
    EXPECT_EQ(store.task_progress_snapshot("a.xlsx")["completed"], nlohmann::ordered_json({0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(store.task_progress_snapshot("b.xlsx")["completed"], nlohmann::ordered_json({0, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(store.task_daily_published("a.xlsx", 0, "甲"), EVENTS / 2);
    EXPECT_EQ(store.task_progress_snapshot("c.xlsx")["published"], 1);
    EXPECT_EQ(store.task_daily_published("c.xlsx", 0, "乙"), 3);
    ASSERT_EQ(store.accounts().size(), 1u);
    EXPECT_EQ(store.accounts()[0].status, "第199次") << "the latest report of an account wins";
    // And it is on disk, not only in memory.
    JsonStore reread(dir.path() / "config.json");
    EXPECT_EQ(reread.task_daily_published("c.xlsx", 0, "乙"), 3);
}

TEST(StateWriter, AFailedSaveIsReported) {
    testing::TempDir dir;
    JsonStore store(dir.path() / "config.json");
    StateWriter writer(store);
    // The state file's place is taken by a folder: the rename of every save fails.
    fs::create_directories(dir.path() / "config.json" / "x");
    Account a;
    a.name = "甲";
    a.profile_dir = "/p/甲";
    writer.put_account(a);
    writer.add_daily("t.xlsx", "甲", 1);
    writer.flush();
    const auto errors = writer.take_errors();
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[1].rfind("账号状态回传失败：", 0), 0u) << errors[1];
    EXPECT_TRUE(writer.take_errors().empty());
}

}  // namespace
}  // namespace qv
