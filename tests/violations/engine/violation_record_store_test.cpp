// The violation database checked with the sqlite3 command-line program as the independent reader.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <chrono>
#include <thread>

#include "tests/support/peer_tools.h"
#include "violations/engine/violation_record_store.h"
#include "violations/engine/violation_settings.h"

namespace qv {
namespace {

using Json = nlohmann::ordered_json;
using test::run_command;
using test::shell_quote;
using test::TempDir;

// Writes through the store and reads the result back with a separate sqlite3 process, so a mistake
// shared by the store's own writes and reads cannot hide. The helper expects exit code 0 and
// strips trailing newlines, which lets answers be compared as plain strings. Tests that depend on
// dates hand the store a lambda over a local time variable and move the clock by assigning to it.
// The cases go from schema and migration through upserts, deletions and the daily count to locking
// between processes. The last test needs no database and covers how settings merge over their
// defaults.
std::string sql(const std::filesystem::path& db, const std::string& statement) {
    auto r = run_command("sqlite3 " + shell_quote(db.string()) + " " + shell_quote(statement));
    EXPECT_EQ(r.code, 0) << r.out;
    while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
}

// Takes calendar values as people write them and shifts them to what std::tm expects: 2026 becomes
// 126 and May becomes 4. The -1 for tm_isdst lets mktime decide whether summer time applies, so
// the hour stays the local hour that the store later prints.
std::time_t local_time(int y, int mo, int d, int h, int mi, int s) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

// Holds just the account, the work key and the risk type. Leaving out the other texts is
// deliberate, as several tests check what the store fills in for them.
Json work(const std::string& account, const std::string& key, const std::string& risk) {
    return {{"account_name", account}, {"work_key", key}, {"risk_type", risk}};
}

TEST(ViolationRecordStore, CreatesSchemaOnceAndTwiceTheSame) {
    TempDir dir;
    // Neither "nested" nor "assets" exists yet, so the constructor has to create the whole folder
    // chain before it can open the file.
    auto db = dir / "nested" / "assets" / "violation_monitor.db";
    ViolationRecordStore first(db);
    ASSERT_TRUE(std::filesystem::exists(db));
    // Kept as the baseline: the schema text must be identical after a second store is built on the
    // same file.
    auto schema = sql(db, ".schema");
    for (auto* name : {"CREATE TABLE violation_records", "CREATE UNIQUE INDEX ux_violation_work_risk",
                       "ix_violation_discovered", "ix_violation_account", "CREATE TABLE violation_account_scans"})
        EXPECT_NE(schema.find(name), std::string::npos) << name;
    std::string expected;
    // Joins the column names with newlines, the form in which sqlite3 prints one row per line. The
    // comparison therefore checks the order of the columns as well as their names.
    for (auto* c : VIOLATION_RECORD_COLUMNS) expected += (expected.empty() ? "" : "\n") + std::string(c);
    EXPECT_EQ(sql(db, "SELECT name FROM pragma_table_info('violation_records')"), expected);
    EXPECT_EQ(sql(db, "SELECT name FROM pragma_table_info('violation_account_scans')"),
              "account_name\nlast_scan_at\nresult\nrisk_count\nerror");
    // WAL mode is stored in the database file itself, which is why a separate process sees it
    // without setting anything.
    EXPECT_EQ(sql(db, "PRAGMA journal_mode"), "wal");

    // The row written here must survive the second construction, which would lose it if the tables
    // were recreated.
    first.upsert_record(work("甲", "k1", "私密"));
    ViolationRecordStore second(db);
    EXPECT_EQ(sql(db, ".schema"), schema);
    EXPECT_EQ(sql(db, "SELECT count(*) FROM violation_records"), "1");
}

TEST(ViolationRecordStore, MigratesTheOlderLayout) {
    TempDir dir;
    auto db = dir / "old.db";
    // This layout has douyin_id but no kuaishou_id. One row carries an id and the other an empty
    // text, so both outcomes of the copy into the new column are covered.
    sql(db,
        "CREATE TABLE violation_records (id TEXT PRIMARY KEY, account_name TEXT NOT NULL, douyin_id TEXT DEFAULT '',"
        " account_group TEXT DEFAULT '', work_key TEXT NOT NULL, work_title TEXT DEFAULT '', publish_time TEXT"
        " DEFAULT '', discovered_at TEXT NOT NULL, last_seen_at TEXT NOT NULL, risk_type TEXT NOT NULL, reason TEXT"
        " DEFAULT '', rule_action TEXT DEFAULT '', handling_status TEXT DEFAULT '', action_result TEXT DEFAULT '',"
        " raw_status TEXT DEFAULT '', work_url TEXT DEFAULT '', evidence_path TEXT DEFAULT '', action_at TEXT"
        " DEFAULT '');"
        "INSERT INTO violation_records (id, account_name, douyin_id, work_key, discovered_at, last_seen_at, risk_type)"
        " VALUES ('a', '甲', 'dy_1', 'k1', '2026-05-01 08:00:00', '2026-05-01 08:00:00', '私密'),"
        " ('b', '乙', '', 'k2', '2026-05-01 09:00:00', '2026-05-01 09:00:00', '私密');");
    ViolationRecordStore store(db);
    // In SQL, joining with a NULL gives NULL, so the output "b=" also proves that the new column
    // holds an empty text for the second row and not NULL.
    EXPECT_EQ(sql(db, "SELECT id || '=' || kuaishou_id FROM violation_records ORDER BY id"), "a=dy_1\nb=");
    // The older column stays; a second construction changes nothing.
    EXPECT_NE(sql(db, "SELECT name FROM pragma_table_info('violation_records')").find("douyin_id"), std::string::npos);
    ViolationRecordStore again(db);
    EXPECT_EQ(sql(db, "SELECT count(*) FROM violation_records"), "2");
    EXPECT_EQ(store.get_record("a")->at("kuaishou_id"), "dy_1");
}

TEST(ViolationRecordStore, UpsertKeepsIdentityAndReplacesTheHandling) {
    TempDir dir;
    auto db = dir / "v.db";
    // The lambda captures this variable by reference, so each later change to it moves the store's
    // clock.
    std::time_t now = local_time(2026, 5, 1, 8, 30, 5);
    ViolationRecordStore store(db, [&] { return now; });

    // The quote and the SQL inside the account name must be stored as plain text. A statement
    // built by joining strings would break here or drop the table.
    Json first = work("甲'; DROP TABLE violation_records;--", "k1", "审核不通过");
    first["handling_status"] = "待处理";
    first["rule_action"] = "自动删除";
    first["evidence_path"] = "/e/1.png";
    first["action_at"] = "2026-05-01 08:30:00";
    auto id = store.upsert_record(first);
    // A random UUID in text form has 36 characters, and the version digit at index 14 is 4.
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');

    now += 3600;
    // Leaves out rule_action, evidence_path and action_at on purpose, to show which stored values
    // an update without them replaces and which it keeps.
    Json second = work("甲'; DROP TABLE violation_records;--", "k1", "审核不通过");
    second["handling_status"] = "待复核";
    second["work_title"] = "新标题";
    EXPECT_EQ(store.upsert_record(second), id);
    auto row = sql(db, "SELECT account_name, discovered_at, last_seen_at, handling_status, rule_action, evidence_path,"
                       " action_at, work_title FROM violation_records");
    // The clock moved 3600 s, so last_seen_at goes from 08:30:05 to 09:30:05 while discovered_at
    // stays. The missing rule_action falls back to 只记录, but the evidence path and the action time
    // from the first write are kept.
    EXPECT_EQ(row,
              "甲'; DROP TABLE violation_records;--|2026-05-01 08:30:05|2026-05-01 09:30:05|待复核|只记录|/e/1.png|"
              "2026-05-01 08:30:00|新标题");

    // Another risk type of the same work is a row of its own; missing texts take their defaults.
    auto other = store.upsert_record(work("甲'; DROP TABLE violation_records;--", "k1", "私密"));
    EXPECT_NE(other, id);
    auto rec = *store.get_record(other);
    EXPECT_EQ(rec["work_title"], "无作品描述");
    EXPECT_EQ(rec["rule_action"], "只记录");
    EXPECT_EQ(rec["handling_status"], "已记录");
    EXPECT_EQ(rec["kuaishou_id"], "");

    // update_action stamps the time and keeps a stored evidence path against an empty one.
    now += 60;
    store.update_action(id, "处置失败", "删除确认框未出现");
    // The action time is the start 08:30:05 plus 3600 s and 60 s, so 09:31:05. It replaces the
    // 08:30:00 that came in with the first record.
    EXPECT_EQ(sql(db, "SELECT handling_status || '|' || action_result || '|' || evidence_path || '|' || action_at"
                      " FROM violation_records WHERE id = '" + id + "'"),
              "处置失败|删除确认框未出现|/e/1.png|2026-05-01 09:31:05");
    // An unknown id is ignored: the call does not throw and adds no row, so the count below stays
    // at the two rows written before.
    store.update_action("no-such-id", "已删除", "x");
    EXPECT_FALSE(store.get_record("no-such-id"));
    EXPECT_EQ(store.all_records().size(), 2u);
}

TEST(ViolationRecordStore, DeletionsDropEmptyValuesAndKeepScanRows) {
    TempDir dir;
    auto db = dir / "assets" / "v.db";
    {
        ViolationRecordStore store(db);
        store.upsert_record(work("甲", "k1", "私密"));
        store.upsert_record(work("甲", "k2", "审核不通过"));
        store.upsert_record(work("乙", "k3", "私密"));
        store.record_scan("甲", "巡检完成", 2);
        // Three rows are stored, yet limits of 0 and -5 both return one: a limit below 1 is raised
        // to 1 and does not mean "no limit".
        EXPECT_EQ(store.all_records(0).size(), 1u);
        EXPECT_EQ(store.all_records(-5).size(), 1u);
        // Matches k1 and k3 across both accounts, while the empty text is dropped from the list.
        // Only k2 remains for 甲, which is why the next deletion reports 1.
        EXPECT_EQ(store.delete_risk_type({"私密", ""}), 2);
        EXPECT_EQ(store.delete_accounts({"甲"}), 1);
        // The scan row keeps the count of 2 given to record_scan. It is not recalculated when the
        // records behind it are deleted.
        EXPECT_EQ(store.scan_states().at("甲")["risk_count"], 2);
        EXPECT_EQ(store.scan_states().at("甲")["result"], "巡检完成");
    }
    // With nothing to delete the database is never opened: a vanished folder is not brought back.
    ViolationRecordStore store(db);
    std::filesystem::remove_all(db.parent_path());
    EXPECT_EQ(store.delete_records({}), 0);
    // A list of empty texts must count as an empty list after filtering, otherwise the call would
    // go on to open the database.
    EXPECT_EQ(store.delete_records({"", ""}), 0);
    EXPECT_EQ(store.delete_accounts({}), 0);
    EXPECT_EQ(store.delete_risk_type({""}), 0);
    EXPECT_FALSE(std::filesystem::exists(db.parent_path()));
}

TEST(ViolationRecordStore, DailyCountIsTodaysConfirmedDeletionsAndSurvivesRecordDeletion) {
    TempDir dir;
    auto db = dir / "v.db";
    // One minute before midnight. The next clock value is only 90 s later but on another date, so
    // the test tells a calendar day from a sliding 24 hours.
    std::time_t now = local_time(2026, 5, 1, 23, 59, 0);
    ViolationRecordStore store(db, [&] { return now; });
    // Stores a pending record under the given rule action and returns its id, which update_action
    // needs to report the outcome.
    auto add = [&](const std::string& key, const std::string& action) {
        Json r = work("甲", key, "审核不通过");
        r["rule_action"] = action;
        r["handling_status"] = "待处理";
        return store.upsert_record(r);
    };
    auto yesterday = add("k0", "自动删除");
    store.update_action(yesterday, "已删除", "已删除并通过刷新复核");
    EXPECT_EQ(store.daily_auto_actions("甲"), 1);

    now = local_time(2026, 5, 2, 0, 0, 30);
    EXPECT_EQ(store.daily_auto_actions("甲"), 0);
    // Of the four records only k1 counts. k2 and k3 were planned for automatic deletion but never
    // reached 已删除, and k4 was deleted under the rule 二次复核. The expected value is therefore 1.
    store.update_action(add("k1", "自动删除"), "已删除", "已删除并通过刷新复核");
    store.update_action(add("k2", "自动删除"), "超过每日限额", "今天自动处置额度已用完");
    store.update_action(add("k3", "自动删除"), "激增保护暂停", "超过单次处置上限，等待人工确认");
    store.update_action(add("k4", "二次复核"), "已删除", "operator");
    EXPECT_EQ(store.daily_auto_actions("甲"), 1);
    EXPECT_EQ(store.daily_auto_actions("乙"), 0);

    // Clearing the history on the page does not give the day's allowance back.
    store.delete_accounts({"甲"});
    // The records are really gone, so the count of 1 that follows must come from somewhere other
    // than this table.
    EXPECT_EQ(sql(db, "SELECT count(*) FROM violation_records"), "0");
    EXPECT_EQ(store.daily_auto_actions("甲"), 1);
}

TEST(ViolationRecordStore, AnOlderFileKeepsTodaysDeletionsCounted) {
    TempDir dir;
    auto db = dir / "v.db";
    {
        ViolationRecordStore store(db);
        store.upsert_record(work("甲", "k1", "私密"));
    }
    // A file written before the deletion log existed: the log is built from its records.
    auto today = sql(db, "SELECT strftime('%Y-%m-%d', 'now', 'localtime')");
    // Removes the log table and turns the one record into an automatic deletion made today. The
    // date comes from sqlite3's local time because this store runs on its default clock, not on an
    // injected one.
    sql(db, "DROP TABLE violation_auto_deletions;"
            "UPDATE violation_records SET rule_action = '自动删除', handling_status = '已删除', action_at = '" +
                today + " 08:00:00'");
    ViolationRecordStore store(db);
    EXPECT_EQ(store.daily_auto_actions("甲"), 1);
}

TEST(ViolationRecordStore, WritersOfSeveralProcessesAllLand) {
    TempDir dir;
    auto db = dir / "v.db";
    ViolationRecordStore store(db);
    std::vector<pid_t> children;
    for (int p = 0; p < 4; ++p) {
        // An SQLite connection must not be carried across a fork, so each child builds a store of
        // its own and leaves the inherited one alone.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int code = 0;
            try {
                ViolationRecordStore mine(db);
                for (int i = 0; i < 25; ++i) {
                    // The keys k0 to k24 repeat in each child, but the account name differs, so no
                    // two children write the same record: 4 times 25 gives the 100 rows expected
                    // below.
                    auto id = mine.upsert_record(work("号" + std::to_string(p), "k" + std::to_string(i), "私密"));
                    mine.update_action(id, "已记录", "");
                }
                mine.record_scan("号" + std::to_string(p), "巡检完成", 25);
            } catch (...) {
                code = 1;
            }
            // Ends the child at once, without destructors. Leaving normally would let the copied
            // TempDir clean up the folder the other processes still use and would run the
            // remaining tests again in the child.
            _exit(code);
        }
        children.push_back(pid);
    }
    for (auto pid : children) {
        int status = 0;
        waitpid(pid, &status, 0);
        // A child killed by a signal fails the first condition, and one that caught an exception
        // fails the second through its exit code 1.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(sql(db, "SELECT count(*) FROM violation_records"), "100");
    EXPECT_EQ(sql(db, "SELECT count(*) FROM violation_account_scans"), "4");
}

TEST(ViolationRecordStore, WaitsForAnotherProgramsWriteLock) {
    TempDir dir;
    auto db = dir / "v.db";
    ViolationRecordStore store(db);
    std::atomic<bool> done{false};
    // The holder waits out the probes below, which take the lock for a moment each.
    std::ofstream(dir / "hold.sql") << ".timeout 5000\n"
                                       "BEGIN IMMEDIATE;\n"
                                       "INSERT INTO violation_account_scans (account_name, last_scan_at) VALUES ('外', 'x');\n"
                                       ".shell sleep 2\n"
                                       "COMMIT;\n";
    // Runs beside the test because the command blocks for the whole transaction, including the two
    // seconds it sleeps with the write lock held.
    std::thread holder([&] {
        auto r = run_command("sqlite3 " + shell_quote(db.string()) + " < " + shell_quote((dir / "hold.sql").string()));
        EXPECT_EQ(r.code, 0) << r.out;
        done = true;
    });
    // Let the other program take the lock first: a write without waiting is refused while it holds it.
    for (int i = 0; i < 250; ++i) {
        // BEGIN IMMEDIATE asks for the write lock, and without a timeout sqlite3 fails at once if
        // another connection has it. A non-zero code therefore means the holder is in its
        // transaction. The pauses add up to at most 250 times 20 ms, or 5 s.
        auto probe = run_command("sqlite3 " + shell_quote(db.string()) + " 'BEGIN IMMEDIATE; ROLLBACK;'");
        if (probe.code != 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    auto start = std::chrono::steady_clock::now();
    store.record_scan("甲", "巡检完成", 1);
    auto waited = std::chrono::steady_clock::now() - start;
    holder.join();
    EXPECT_TRUE(done);
    // The holder sleeps 2 s, but the probe notices the lock a little after it was taken. The bound
    // of 800 ms leaves 1.2 s for that delay and still rules out a write that did not wait.
    EXPECT_GT(waited, std::chrono::milliseconds(800));
    // One row from the holder and one from the store: waiting must not cost either write.
    EXPECT_EQ(sql(db, "SELECT count(*) FROM violation_account_scans"), "2");
}

TEST(ViolationSettings, MergeOverDefaults) {
    auto defaults = DEFAULT_VIOLATION_SETTINGS();
    // Null and a non-object value such as an array both count as "nothing saved" and give the
    // plain defaults.
    EXPECT_EQ(merged_violation_settings(nullptr), defaults);
    EXPECT_EQ(merged_violation_settings(Json::array({1, 2})), defaults);

    // The merge goes into nested objects: changing one action leaves the other actions in place,
    // where a shallow merge would drop them.
    auto only_private = merged_violation_settings({{"actions", {{"私密", "自动删除"}}}});
    auto expected = defaults;
    expected["actions"]["私密"] = "自动删除";
    EXPECT_EQ(only_private, expected);

    auto once = merged_violation_settings({{"once_limit", 9}, {"extra", "kept"}});
    EXPECT_EQ(once["once_limit"], 9);
    EXPECT_EQ(once["extra"], "kept");
    EXPECT_EQ(once["daily_limit"], 20);

    // A text where the defaults have an object replaces the whole object. The lookup must then
    // cope with a non-object and treats the type as enabled.
    auto replaced = merged_violation_settings({{"enabled", "off"}});
    EXPECT_EQ(replaced["enabled"], "off");
    EXPECT_TRUE(violation_type_enabled(replaced, "私密"));

    // Changing a merged result must not reach the defaults, so the merge has to work on a copy.
    once["actions"]["审核不通过"] = "只记录";
    EXPECT_EQ(DEFAULT_VIOLATION_SETTINGS()["actions"]["审核不通过"], "自动删除");
    // The ordered JSON type keeps keys in insertion order, and comparing the dumped arrays makes
    // that order part of the check.
    auto keys = Json::array();
    for (auto& [k, v] : defaults.items()) keys.push_back(k);
    EXPECT_EQ(keys.dump(), Json::array({"actions", "enabled", "once_limit", "daily_limit", "review_minutes",
                                        "scan_range", "save_evidence", "verify_action", "surge_pause", "idle_enabled",
                                        "idle_delay_minutes", "idle_frequency_hours", "idle_accounts",
                                        "last_idle_scan_at"})
                               .dump());
    EXPECT_EQ(violation_action(defaults, "减少推荐"), "二次复核");
    // A risk type without a configured action is only recorded, so an unknown type never leads to
    // a deletion.
    EXPECT_EQ(violation_action(defaults, "未知"), "只记录");
    EXPECT_FALSE(violation_type_enabled(merged_violation_settings({{"enabled", {{"私密", false}}}}), "私密"));
}

}  // namespace
}  // namespace qv
