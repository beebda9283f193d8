/*
 * Exercises the SQLite store of publish records and submission intents on a real database file.
 * Each test gets its own folder, and opening a store there creates the database. Some tests look
 * at the file through a second raw SQLite connection, to read its mode, hold a lock or plant a
 * trigger. Others fork writer processes that each open their own store, and the parent counts the
 * rows once all of them have exited.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "publishing/publish_records.h"
#include "tests/updater/delta_fixture.h"  // set_immutable

namespace qv {
namespace {
namespace fs = std::filesystem;

// The folder name holds the process id and the test name, so tests running in parallel never share
// a database.
class PublishRecordsTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("qv_records_" + std::to_string(getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        // Only the path is set here. The assets folder does not exist yet, so a store's
        // constructor has to create it.
        db_ = dir_ / "assets" / "publish_records.db";
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The media path follows from the row number: row 2 gives /m/2.mp4, which the keyword search
    // relies on.
    static PublishRecord record(std::string account, int row, std::string_view status, std::string task_path = "/t/a.xlsx") {
        PublishRecord r;
        r.task_name = "a";
        r.task_path = std::move(task_path);
        r.account_name = std::move(account);
        r.row_index = row;
        r.media_path = "/m/" + std::to_string(row) + ".mp4";
        r.publish_type = std::string(PUBLISH_TYPE_VIDEO);
        r.status = std::string(status);
        // The quotes and the SQL in this text would break a statement built by joining strings,
        // and the search cases look for parts of it.
        if (status == PUBLISH_STATUS_FAILED) r.failure_reason = "上传失败 '\"; DROP TABLE publish_records; --";
        return r;
    }

    fs::path dir_, db_;
};

TEST_F(PublishRecordsTest, ConstructionCreatesFolderAndWalDatabase) {
    PublishRecordStore store(db_);
    EXPECT_TRUE(fs::exists(db_));
    auto id = store.add(record("甲", 0, PUBLISH_STATUS_SUCCESS));
    auto all = store.list_records();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].id, id);
    EXPECT_EQ(all[0].created_at.size(), 19u);
    EXPECT_EQ(to_json(all[0]).size(), 12u);
    // WAL mode is stored in the database file, so a separate connection that sets nothing itself
    // still reports it.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db_.c_str(), &raw), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(raw, "PRAGMA journal_mode", -1, &st, nullptr);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "wal");
    sqlite3_finalize(st);
    sqlite3_close(raw);
}

// The keyword is looked for in several columns: 乙 finds the accounts 乙 and 甲乙 (2 records, 1 of
// them 成功), "2.mp4" a media path and "DROP TABLE" a failure reason. A blank keyword or 全部状态
// filters nothing, and a limit of 0 still returns one record.
TEST_F(PublishRecordsTest, ListFiltersByKeywordStatusAndClampedLimit) {
    PublishRecordStore store(db_);
    store.add(record("甲", 0, PUBLISH_STATUS_SUCCESS));
    store.add(record("乙", 1, PUBLISH_STATUS_FAILED));
    store.add(record("甲乙", 2, PUBLISH_STATUS_SUCCESS));
    struct Case {
        std::string keyword, status;
        int limit;
        size_t count;
    } cases[] = {
        {"", "", 1000, 3},      {"   ", "全部状态", 1000, 3}, {"乙", "", 1000, 2}, {"乙", "成功", 1000, 1},
        {"", "失败", 1000, 1},  {"DROP TABLE", "", 1000, 1}, {"'\"", "", 1000, 1}, {"", "", 0, 1},
        {"", "", 50000, 3},     {"2.mp4", "", 1000, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(store.list_records(c.keyword, c.status, c.limit).size(), c.count) << c.keyword << "/" << c.status;
    auto newest_first = store.list_records();
    EXPECT_GT(newest_first.front().id, newest_first.back().id);
}

// A row is identified by workbook, account and row index together. The later record replaces the
// earlier one, so a failure followed by a success needs no retry, while a success followed by a
// failure does.
TEST_F(PublishRecordsTest, LatestAndRetryableFollowTheNewestRecordOfEachRow) {
    PublishRecordStore store(db_);
    fs::create_directories(dir_ / "tasks");
    // Stored in canonical form, because the lookup below passes a relative path that has to
    // resolve to this same text.
    std::string task = fs::weakly_canonical(dir_ / "tasks" / "a.xlsx").string();
    store.add(record("甲", 0, PUBLISH_STATUS_FAILED, task));   // 1: superseded by a success
    store.add(record("甲", 0, PUBLISH_STATUS_SUCCESS, task));  // 2
    store.add(record("甲", 1, PUBLISH_STATUS_SUCCESS, task));  // 3: superseded by a failure
    auto later_failure = store.add(record("甲", 1, PUBLISH_STATUS_FAILED, task));  // 4
    auto other_account = store.add(record("乙", 1, PUBLISH_STATUS_FAILED, task));  // 5: same row id, other account
    store.add(record("甲", 0, PUBLISH_STATUS_FAILED, "/elsewhere.xlsx"));            // 6: other workbook

    std::vector<std::int64_t> retry_ids;
    for (const auto& r : store.retryable_failures()) retry_ids.push_back(r.id);
    // Ids start at 1 in a fresh database, so the sixth add has id 6. The list runs from the oldest
    // failure to the newest.
    EXPECT_EQ(retry_ids, (std::vector<std::int64_t>{later_failure, other_account, 6}));
    // Naming an id does not force a retry: 1 is a failure already superseded and 2 is a success,
    // so only other_account remains.
    EXPECT_EQ(store.retryable_failures({other_account, 1, 2}).size(), 1u);

    // The working directory belongs to the whole process, so it is put back before an assertion
    // can leave the test early.
    auto cwd = fs::current_path();
    fs::current_path(dir_);
    auto latest = store.latest_for_task("tasks/../tasks/a.xlsx");
    fs::current_path(cwd);
    // Three rows are left: 甲/0, 甲/1 and 乙/1. The record of /elsewhere.xlsx does not count.
    ASSERT_EQ(latest.size(), 3u);
    EXPECT_EQ(latest[0].row_index, 0);
    EXPECT_EQ(latest[0].status, PUBLISH_STATUS_SUCCESS);
    EXPECT_EQ(latest[1].id, later_failure);
    EXPECT_EQ(latest[2].id, other_account);
}

TEST_F(PublishRecordsTest, DeleteAndClearNeverReuseIds) {
    PublishRecordStore store(db_);
    auto a = store.add(record("甲", 0, PUBLISH_STATUS_SUCCESS));
    auto b = store.add(record("甲", 1, PUBLISH_STATUS_SUCCESS));
    // Id 999 does not exist, and the result counts deleted records, not requested ones.
    EXPECT_EQ(store.remove({a, 999}), 1);
    EXPECT_EQ(store.clear(), 1);
    // The table is empty here. A plain SQLite rowid would start again at 1, and an id kept from
    // before could then point to a different record.
    EXPECT_GT(store.add(record("甲", 2, PUBLISH_STATUS_SUCCESS)), b);
    fs::remove_all(dir_);
    EXPECT_EQ(store.remove({}), 0);  // never opens the file
    EXPECT_FALSE(fs::exists(db_));
}

TEST_F(PublishRecordsTest, WriterWaitsForAnotherProcessHoldingTheLock) {
    // Built before the lock is taken, so that only the add below has to wait.
    PublishRecordStore store(db_);
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(db_.c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
    });
    // The clock starts after the releasing thread, so the measured wait can be a little under 1500
    // ms; the bound of 1000 ms leaves room for that.
    auto start = std::chrono::steady_clock::now();
    EXPECT_NO_THROW(store.add(record("甲", 0, PUBLISH_STATUS_SUCCESS)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    // The thread uses the holder connection, so it has to end before that connection is closed.
    release.join();
    sqlite3_close(holder);
    EXPECT_EQ(store.list_records().size(), 1u);
}

TEST_F(PublishRecordsTest, TwentyFourWorkerProcessesWriteAtOnceWithoutLoss) {
    constexpr int WRITERS = 24, EACH = 40;
    PublishRecordStore schema_first{db_};  // schema exists before the writers start, as in the console
    std::vector<pid_t> children;
    for (int w = 0; w < WRITERS; ++w) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int code = 0;
            try {
                PublishRecordStore mine(db_);  // each worker builds its own store, as a scheduler does
                for (int i = 0; i < EACH; ++i) mine.add(record("账号" + std::to_string(w), i, PUBLISH_STATUS_SUCCESS));
            } catch (const std::exception& e) {
                fprintf(stderr, "writer %d: %s\n", w, e.what());
                code = 1;
            }
            // _exit keeps the child from returning into the test loop, where it would fork writers
            // of its own and later remove the folder the others still use.
            _exit(code);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer failed (see its message)";
    }
    PublishRecordStore store(db_);
    // 24 writers with 40 records each make 960, well under the limit passed here.
    auto all = store.list_records("", "", 10000);
    ASSERT_EQ(all.size(), static_cast<size_t>(WRITERS * EACH));
    // A matching total could still hide one record written twice and another lost, so the account
    // and row pairs must all differ too.
    std::set<std::pair<std::string, std::int64_t>> rows;
    std::set<std::int64_t> ids;
    for (const auto& r : all) {
        rows.insert({r.account_name, r.row_index});
        ids.insert(r.id);
    }
    EXPECT_EQ(rows.size(), all.size());
    EXPECT_EQ(ids.size(), all.size());
}


// An intent is found by workbook, account and row. The default task path of record() is the one
// used here, which is how add() finds the intent to close.
TEST_F(PublishRecordsTest, JournalIntentsStayOpenUntilASuccessClosesThemInItsOwnTransaction) {
    PublishRecordStore store(db_);
    SubmissionIntent in;
    in.task_path = "/t/a.xlsx";
    in.account_name = "甲";
    in.row_index = 3;
    in.media_path = "/m/3.mp4";
    in.title = "标题 '\"; DROP TABLE publish_intents; --";
    in.submitted_at = 1700000000.25;
    auto first = store.open_intent(in);
    // The second call carries a later time, yet the stored intent must keep the earlier one, as
    // the check on submitted_at shows.
    in.submitted_at = 1800000000.0;
    EXPECT_EQ(store.open_intent(in), first) << "a second click of the same row keeps the earlier intent";
    auto open = store.latest_intent("/t/a.xlsx", "甲", 3);
    ASSERT_TRUE(open);
    EXPECT_EQ(open->state, INTENT_OPEN);
    EXPECT_NEAR(open->submitted_at, 1700000000.25, 0.001);
    EXPECT_EQ(open->title, in.title);
    EXPECT_FALSE(store.latest_intent("/t/a.xlsx", "乙", 3));

    store.add(record("甲", 3, PUBLISH_STATUS_FAILED), std::nullopt);  // a failure leaves it open
    EXPECT_EQ(store.latest_intent("/t/a.xlsx", "甲", 3)->state, INTENT_OPEN);
    // Writes the record and closes the open intent in one step, and the intent then holds the id
    // of that record.
    auto id = store.add(record("甲", 3, PUBLISH_STATUS_SUCCESS), INTENT_PUBLISHED);
    auto closed = store.latest_intent("/t/a.xlsx", "甲", 3);
    EXPECT_EQ(closed->state, INTENT_PUBLISHED);
    EXPECT_EQ(closed->record_id, id);
    EXPECT_NE(store.open_intent(in), first) << "a closed intent is never reopened";
    // Only open intents are resolved: the one just opened counts as 1, and the second call finds
    // none.
    EXPECT_EQ(store.resolve_intents("/t/a.xlsx", "甲", 3, INTENT_RETRIED), 1);
    EXPECT_EQ(store.resolve_intents("/t/a.xlsx", "甲", 3, INTENT_RETRIED), 0);
    EXPECT_EQ(store.clear(), 2) << "clearing the records keeps the journal";
    EXPECT_EQ(store.latest_intent("/t/a.xlsx", "甲", 3)->state, INTENT_RETRIED);
}

TEST_F(PublishRecordsTest, ARecordThatCannotBeWrittenLeavesTheIntentOpen) {
    PublishRecordStore store(db_);
    SubmissionIntent in;
    in.task_path = "/t/a.xlsx";
    in.account_name = "甲";
    // The row index keeps its default; the record and the lookup below use row 0.
    store.open_intent(in);
    // A trigger is part of the database, not of a connection, so one created here also acts on the
    // store's own writes.
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db_.c_str(), &raw), SQLITE_OK);
    // A trigger refuses the intent's update, after the record's insert already ran.
    ASSERT_EQ(sqlite3_exec(raw,
                           "CREATE TRIGGER refuse AFTER UPDATE ON publish_intents BEGIN SELECT RAISE(ABORT, 'no'); END",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
    // RAISE(ABORT) undoes only the statement that fired it. The record inserted before it
    // disappears only if add() rolls back the whole transaction.
    EXPECT_THROW(store.add(record("甲", 0, PUBLISH_STATUS_SUCCESS), INTENT_PUBLISHED), PublishRecordError);
    EXPECT_TRUE(store.list_records().empty()) << "record and resolution are one transaction";
    EXPECT_EQ(store.latest_intent("/t/a.xlsx", "甲", 0)->state, INTENT_OPEN);
}

// A fresh database opened by many workers at once: the switch to WAL must wait its turn like every other write
// instead of failing the store's construction with "database is locked".
TEST_F(PublishRecordsTest, ManyProcessesOpeningAFreshDatabaseAtOnceAllSucceed) {
    constexpr int WRITERS = 24, ROUNDS = 6;
    for (int round = 0; round < ROUNDS; ++round) {
        fs::remove_all(dir_);
        // The folder is made beforehand, so the writers compete for the database alone.
        fs::create_directories(db_.parent_path());
        int gate[2];
        ASSERT_EQ(pipe(gate), 0);
        std::vector<pid_t> children;
        for (int w = 0; w < WRITERS; ++w) {
            pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                // A pipe reports its end only when every copy of the write end is closed. A child
                // that kept its own copy would wait forever.
                close(gate[1]);
                char c;
                (void)!read(gate[0], &c, 1);  // every writer starts when the gate closes
                int code = 0;
                try {
                    PublishRecordStore mine(db_);
                    mine.add(record("账号" + std::to_string(w), round, PUBLISH_STATUS_SUCCESS));
                } catch (const std::exception& e) {
                    fprintf(stderr, "round %d writer %d: %s\n", round, w, e.what());
                    code = 1;
                }
                _exit(code);
            }
            children.push_back(pid);
        }
        close(gate[0]);
        close(gate[1]);
        int failed = 0;
        for (pid_t pid : children) {
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            // Failures are counted rather than asserted here, so one failed writer does not leave
            // the remaining children without a waitpid.
            failed += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        ASSERT_EQ(failed, 0) << "round " << round << ": writers failed to open the fresh database (see above)";
        EXPECT_EQ(PublishRecordStore(db_).list_records("", "", 1000).size(), static_cast<size_t>(WRITERS));
    }
}

// A database in a folder that cannot be written: the message names the file, not only SQLite's words.
TEST_F(PublishRecordsTest, UnwritableFolderIsNamedInTheMessage) {
    // Creates the folder and the database while both can still be written; the temporary store is
    // gone by the end of the statement.
    PublishRecordStore(db_).add(record("甲", 0, PUBLISH_STATUS_SUCCESS));
    const fs::path folder = db_.parent_path();
    // Root ignores permission bits, so the immutable flag is tried first and the permissions serve
    // only when it cannot be set.
    const bool immutable = test::set_immutable(folder, true);
    if (!immutable) {
        if (geteuid() == 0) GTEST_SKIP() << "running as root without the immutable flag: no folder is read-only here";
        // The existing file can still be reached, but no -wal or -shm file can be created beside
        // it.
        fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    }
    // Stays empty if nothing is thrown, so the final check fails in that case too.
    std::string message;
    try {
        PublishRecordStore store(db_);
        store.add(record("乙", 1, PUBLISH_STATUS_SUCCESS));
    } catch (const PublishRecordError& e) {
        message = e.what();
    }
    // The flag goes first, since permissions of an immutable folder cannot be changed, and both
    // are restored before the check so that TearDown can delete the folder.
    if (immutable) test::set_immutable(folder, false);
    fs::permissions(folder, fs::perms::owner_all);
    EXPECT_NE(message.find(db_.string()), std::string::npos) << message;
}

}  // namespace
}  // namespace qv
