// The execution queue's decisions without processes or windows: a real state store in a temporary folder, a
// launcher that hands out scripted workers, and the store's clock moved by the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "core/proxy/proxy_validation.h"
#include "core/store/json_store.h"
#include "fake_worker_job.h"
#include "tasks/queue/task_queue.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testing::FakeWorkerJob;
using testing::Journal;
using namespace std::chrono_literals;

// Builds a moment in March 2031 in the machine's local time; tm_mon counts from 0, so 2 is March.
// A tm_isdst of -1 lets mktime work out daylight saving itself. For example, (10, 12, 0) is noon
// on the 10th, and (10, 23, 59) and (11, 0, 1) lie two minutes apart on different days.
std::chrono::system_clock::time_point local_time(int day, int hour, int minute) {
    std::tm tm{};
    tm.tm_year = 2031 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// Fixture that wires a real store, proxy check and queue to recording fakes. Launches land in
// started and jobs, hook calls in logs and questions, and worker calls in the shared journal. A
// test enqueues, feeds events to workers[name], then calls poll_account_workers, which makes the
// queue act on them.
class TaskQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        dir = fs::temp_directory_path() / ("qv_queue_" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(dir / "assets");
        fs::create_directories(dir / "任务表格目录");
        now = local_time(10, 12, 0);
        reopen();
    }
    // The queue is destroyed before its folder is deleted, so it no longer works with files there.
    // The store and the proxy check outlive this call and go with the fixture.
    void TearDown() override {
        queue.reset();
        fs::remove_all(dir);
    }

    // Replaces store, proxy check and queue, but on the same config.json, so settings and progress
    // saved by an earlier case can come back. The recording vectors, workers and the journal are
    // not cleared either; looping tests reset what they compare.
    void reopen() {
        queue.reset();
        // The queue and the proxy check both refer to the store, so they must be gone before the
        // assignment below destroys the old one.
        proxies.reset();
        store = std::make_unique<JsonStore>(dir / "assets" / "config.json");
        // The lambda reads the member at each call, so assigning now in a test moves the clock of
        // the live store without reopening it.
        store->set_clock([this] { return now; });
        proxies = std::make_unique<ProxyValidation>(*store);
        queue = std::make_unique<TaskQueue>(*store, proxies.get(), dir, [this](const json& job, const Account& a) {
            // Throws before anything is recorded, so a failed launch leaves started, jobs and
            // workers untouched.
            if (!launch_error.empty()) throw std::runtime_error(launch_error);
            started.push_back(a.name);
            jobs.push_back(job);
            auto w = std::make_shared<FakeWorkerJob>(a.name, journal);
            // Keeps only the latest worker of an account. After a relaunch workers[name] is the
            // new one, so a test that needs the earlier worker must hold its own pointer.
            workers[a.name] = w;
            return w;
        });
        queue->hooks.log = [this](const std::string& line) { logs.push_back(line); };
        queue->hooks.confirm = [this](const std::string& title, const std::string& text) {
            questions.push_back(title + "|" + text);
            // Runs while the question counts as open: the question is already recorded and the
            // answer is not yet read, so the callback can change the queue's state under the
            // caller that is waiting.
            if (while_asking) while_asking();
            return answer_yes;
        };
        queue->hooks.scanning_accounts = [this] { return scanning; };
    }

    // Creates or overwrites a file that exists but is no real workbook. Rows reach the queue
    // through EnqueueRequest instead of being read from it.
    std::string workbook(const std::string& name) {
        auto p = dir / "任务表格目录" / name;
        std::ofstream(p) << "stand-in";
        return p.string();
    }
    static Account account(const std::string& name, const std::string& proxy_id = "") {
        Account a;
        a.name = name;
        a.group = "未分组";
        a.profile_dir = "/profiles/" + name;
        a.port = 9600;
        a.proxy_id = proxy_id;
        return a;
    }
    // One row per name, task row ids 0, 1, 2, ...
    static std::vector<TaskRow> rows(const std::vector<std::string>& names) {
        std::vector<TaskRow> out;
        // The row id counts from 0 and is what progress and retry lists use; the sheet row is the
        // id plus 2. Names {甲, 乙} give ids 0 and 1 on sheet rows 2 and 3.
        for (std::size_t i = 0; i < names.size(); ++i)
            out.push_back({{"快手昵称", names[i]},
                           {"视频/图片路径(必填)", "/v/" + std::to_string(i) + ".mp4"},
                           {"__task_row_index", i},
                           {"__task_excel_row", i + 2}});
        return out;
    }
    // Fills one request and returns the queue's own verdict. True means the job was accepted, not
    // that a worker started: a refused proxy or a failed launch still gives true. An absent retry
    // list means a normal run over the account's rows.
    bool enqueue(const std::string& path, const std::string& name, const std::vector<TaskRow>& r, bool dry_run = false,
                 std::optional<int> interval = std::nullopt,
                 std::optional<std::vector<long long>> retry = std::nullopt) {
        EnqueueRequest q;
        q.task_path = path;
        q.account = account(name);
        q.dry_run = dry_run;
        q.interval_count = interval;
        q.rows = r;
        q.retry_row_ids = std::move(retry);
        return queue->enqueue_account_task(q);
    }
    // Takes raw json instead of an int so that tests can store strings and out-of-range numbers,
    // as a hand-edited config might hold.
    void set_max_workers(const json& value) {
        store->with_data([&](json& d) { d["settings"]["max_workers"] = value; });
    }
    std::string state(const std::string& path, const std::string& name) {
        return queue->board().state(account_task_key(path, name));
    }
    bool logged(const std::string& line) { return std::find(logs.begin(), logs.end(), line) != logs.end(); }
    // Errors are stored per file name, whereas states are kept per full path and account. Two
    // accounts on one workbook therefore share a single error record.
    json error_of(const std::string& path) { return store->task_error(fs::path(path).filename().string()); }

    fs::path dir;
    std::chrono::system_clock::time_point now;
    std::unique_ptr<JsonStore> store;
    std::unique_ptr<ProxyValidation> proxies;
    std::unique_ptr<TaskQueue> queue;
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    std::map<std::string, std::shared_ptr<FakeWorkerJob>> workers;
    std::vector<std::string> started, logs, questions;
    std::vector<json> jobs;
    std::string launch_error;
    std::set<std::string> scanning;
    bool answer_yes = true;
    std::function<void()> while_asking;
};

// Each case puts running and queued jobs straight on the board, bypassing the checks made when
// enqueuing, and then pumps once. In the third case 甲 starts on L1, which blocks 乙 on the same
// logical task within that same pump, while 丙 on L2 still starts.
TEST_F(TaskQueueTest, PumpStartsTheFirstEligibleJobsUnderTheLimit) {
    struct Job {
        std::string account;
        std::string logical;
        std::string state = STATE_RUNNING;
    };
    struct Case {
        const char* what;
        json max_workers;
        std::vector<Job> running;
        std::vector<Job> queued;
        std::set<std::string> scanning;
        std::vector<std::string> expected;
    } cases[] = {
        {"a blocked head lets a later job start", 5, {{"甲", "L1"}}, {{"乙", "L1"}, {"丙", "L2"}}, {}, {"丙"}},
        {"one account never runs twice", 5, {{"甲", "L1"}}, {{"甲", "L2"}}, {}, {}},
        {"one logical task at a time", 5, {}, {{"甲", "L1"}, {"乙", "L1"}, {"丙", "L2"}}, {}, {"甲", "丙"}},
        {"paused and stopping jobs hold their places", 2, {{"甲", "L1", STATE_PAUSED}, {"乙", "L2", STATE_STOPPED}},
         {{"丙", "L3"}}, {}, {}},
        {"an account under a violation scan waits", 5, {}, {{"甲", "L1"}, {"乙", "L2"}}, {"甲"}, {"乙"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reopen();
        started.clear();
        scanning = c.scanning;
        set_max_workers(c.max_workers);
        const std::string path = workbook("pump.xlsx");
        for (const auto& j : c.running) {
            TaskContext ctx;
            ctx.logical_task_id = j.logical;
            // The running jobs live under another path, so their keys cannot equal those of the
            // queued ones. What blocks a queued job here is its account, its logical task or the
            // limit, not a duplicate key.
            queue->board().add_running(account_task_key("/other/" + j.logical, j.account),
                                       {std::make_shared<FakeWorkerJob>(j.account, journal), ctx, false});
            queue->board().set_state(account_task_key("/other/" + j.logical, j.account), j.state);
        }
        for (const auto& j : c.queued) {
            TaskContext ctx;
            ctx.account = account(j.account);
            // Gives each logical task its own file, such as pump.xlsxL1. Two accounts queued for
            // L1 share that path and differ only in the account part of the key.
            ctx.task_path = path + j.logical;
            std::ofstream(ctx.task_path) << "x";
            ctx.logical_task_id = j.logical;
            queue->board().enqueue(account_task_key(ctx.task_path, j.account), ctx);
        }
        queue->pump_task_queue();
        EXPECT_EQ(started, c.expected);
    }
}

// The limit is checked twice, as the returned number and as the count of workers really started. A
// missing setting and text that is no number both give 5, the string "12" counts as 12, 0 and -3
// rise to 1, and 30 falls to 24.
TEST_F(TaskQueueTest, TheLimitIsMaxWorkersClampedToOneToTwentyFour) {
    struct Case {
        json max_workers;
        int limit;
    } cases[] = {{nullptr, 5}, {0, 1}, {30, 24}, {"12", 12}, {"许多", 5}, {-3, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.max_workers.dump());
        reopen();
        // The null case leaves the setting unwritten and has to stay first in the table, because
        // later cases write to the config file that reopen uses again.
        if (!c.max_workers.is_null()) set_max_workers(c.max_workers);
        EXPECT_EQ(queue->max_concurrent_accounts(), c.limit);
        const std::string path = workbook("limit.xlsx");
        // Thirty jobs exceed the highest possible limit of 24, and each has its own account and
        // logical task, so nothing but the limit can hold one back.
        for (int i = 0; i < 30; ++i) {
            TaskContext ctx;
            ctx.account = account("号" + std::to_string(i));
            ctx.task_path = path;
            ctx.logical_task_id = "L" + std::to_string(i);
            queue->board().enqueue(account_task_key(path, ctx.account.name), ctx);
        }
        started.clear();
        queue->pump_task_queue();
        EXPECT_EQ(static_cast<int>(started.size()), c.limit);
    }
}

// Rows 0 to 2 belong to 甲 and row 3 to 乙. Completing {0, 1, 2} therefore leaves 甲 with nothing to
// do although the workbook is unfinished, and a retry of row 3 is refused because that row is not
// 甲's.
TEST_F(TaskQueueTest, EnqueueRefusesOrQueuesByTheTaskAndTodaysCount) {
    struct Case {
        const char* what;
        json settings;       // the batch's task settings; null: no batch
        long long today;     // (task, account) counter before queuing
        std::vector<long long> completed;
        bool dry_run;
        std::optional<std::vector<long long>> retry;
        bool queued;
        std::string state;
        int daily_limit;  // of the started job
        std::string log;
    } cases[] = {
        {"plain", nullptr, 0, {}, false, {}, true, STATE_RUNNING, 5, ""},
        {"every row published", nullptr, 0, {0, 1, 2}, false, {}, false, STATE_DONE, 0, ""},
        {"limit reached", json{{"daily_count", 2}}, 2, {}, false, {}, false, STATE_DAILY_LIMIT, 0,
         "任务未加入队列：t.xlsx；本任务今日已发布 2 条，达到每天 2 条上限，明天可继续本任务"},
        {"timed tasks ignore the limit", json{{"daily_count", 2}, {"publish_mode", "定时发布"}}, 2, {}, false, {}, true,
         STATE_RUNNING, 2, ""},
        {"dry runs ignore the limit", json{{"daily_count", 2}}, 2, {}, true, {}, true, STATE_RUNNING, 2, ""},
        {"a daily count of 0 means 1", json{{"daily_count", 0}}, 0, {}, false, {}, true, STATE_RUNNING, 1, ""},
        {"retry rows of another account", nullptr, 0, {}, false, std::vector<long long>{3}, false, STATE_NOT_STARTED, 0,
         "失败重发未加入队列：t.xlsx / 甲；所选记录已不属于该账号或任务表已发生变化"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reopen();
        jobs.clear();
        logs.clear();
        // Batches, counters and progress are stored in the config file and survive reopen; without
        // this reset one case's batch or daily count would decide the next.
        store->with_data([](json& d) {
            d["task_batches"] = json::object();
            d["task_daily_counts"] = json::object();
            d["task_progress"] = json::object();
        });
        const std::string path = workbook("t.xlsx");
        if (!c.settings.is_null()) store->register_task_batch("t", {"t.xlsx"}, "顺序发布", 1, c.settings, {"甲"});
        store->set_task_progress("t.xlsx", std::set<std::int64_t>(c.completed.begin(), c.completed.end()), 4);
        // Called for its side effect: with no counter for today yet, the second argument becomes
        // its starting value. A value of 2 against a daily_count of 2 is what makes the limit case
        // refuse.
        store->task_daily_published("t.xlsx", c.today, "甲");
        // Plants an old error so that its removal can be seen, in the refused cases as well as the
        // accepted ones.
        store->set_task_error("t.xlsx", {{"reason", "上次的错误"}});
        EXPECT_EQ(enqueue(path, "甲", rows({"甲", "甲", "甲", "乙"}), c.dry_run, std::nullopt, c.retry), c.queued);
        EXPECT_EQ(state(path, "甲"), c.state);
        EXPECT_TRUE(error_of(path).empty()) << "every queuing clears the last error";
        if (!c.log.empty()) {
            EXPECT_TRUE(logged(c.log)) << logs.size();
        }
        if (c.queued) {
            ASSERT_EQ(jobs.size(), 1u);
            EXPECT_EQ(jobs[0]["daily_limit"], c.daily_limit);
            EXPECT_EQ(jobs[0]["dry_run"], c.dry_run);
            // The job is counted as queued when this line is logged, although by the time the call
            // returns it is already running: enqueuing also pumps the queue.
            EXPECT_TRUE(logged("任务已进入队列：t.xlsx；当前排队 1 个；全局并发上限 5"));
        }
    }
}

// The error is written after the first enqueue, since an accepted one would wipe it. The duplicate
// key is turned away before that clearing step, so an error noted during the run survives.
TEST_F(TaskQueueTest, AQueuedOrRunningKeyIsRefusedWithoutClearingItsError) {
    const std::string path = workbook("t.xlsx");
    ASSERT_TRUE(enqueue(path, "甲", rows({"甲"})));
    store->set_task_error("t.xlsx", {{"reason", "运行中记下的错误"}});
    EXPECT_FALSE(enqueue(path, "甲", rows({"甲"})));
    EXPECT_EQ(error_of(path)["reason"], "运行中记下的错误");
}

// Rows 0 and 1 are published and the retry asks for {2, 0}. Only row 0 is in both sets, so the
// counter starts at 1, not 2. The retry list reaches the worker sorted, as {0, 2}.
TEST_F(TaskQueueTest, TodaysCounterIsSeededWithPublishedRowsAndRestartsOnANewDay) {
    const std::string path = workbook("t.xlsx");
    store->set_task_progress("t.xlsx", {0, 1}, 4);
    ASSERT_TRUE(enqueue(path, "甲", rows({"甲", "甲", "甲", "乙"}), false, std::nullopt, std::vector<long long>{2, 0}));
    EXPECT_EQ(jobs[0]["published_today"], 1) << "one of the retried rows is published";
    EXPECT_EQ(jobs[0]["task_settings"]["retry_row_indices"], json({0, 2}));
    EXPECT_EQ(jobs[0]["completed"], json({0, 1}));
    EXPECT_FALSE(store->task_batch("t.xlsx").contains("settings")) << "the stored record never gets retry rows";
    workers["甲"]->finish();
    queue->poll_account_workers();
    now = local_time(11, 9, 0);
    ASSERT_TRUE(enqueue(path, "甲", rows({"甲", "甲", "甲", "乙"})));
    // On the new day rows 0 and 1 are still completed, but they were published earlier and must
    // not use up today's allowance, so the count is 0.
    EXPECT_EQ(jobs[1]["published_today"], 0);
}

// All events are handled in one poll, in the order they were put. Completed ids are merged with
// the stored {0}, giving {0, 1, 2}, and the event without a task_name is credited to the job's own
// workbook.
TEST_F(TaskQueueTest, EventsAreStoredAndTheFinalOneEndsTheJob) {
    const std::string path = workbook("t.xlsx");
    store->set_task_progress("t.xlsx", {0}, 3);
    Account stored = account("甲");
    store->upsert_account(stored);
    ASSERT_TRUE(enqueue(path, "甲", rows({"甲", "甲", "甲"})));
    auto w = workers["甲"];
    Account updated = stored;
    updated.status = "登录正常";
    w->put({{"type", "log"}, {"message", "【甲】正在打开发布页"}});
    w->put({{"type", "progress"}, {"completed", {1}}, {"total", 3}, {"daily_increment", 1}, {"account_name", "甲"}});
    w->put({{"type", "progress"}, {"task_name", "t.xlsx"}, {"completed", {2}}, {"total", 3}, {"daily_increment", -4}});
    w->put({{"type", "account_update"}, {"account", updated.to_json()}});
    // An account with an unknown field cannot be taken over. It costs one log line and neither
    // undoes the good update before it nor ends the job; the unknown event type after it is passed
    // over too.
    w->put({{"type", "account_update"}, {"account", {{"name", "甲"}, {"无此字段", 1}}}});
    w->put({{"type", "mystery"}});
    queue->poll_account_workers();

    EXPECT_TRUE(logged("【甲】正在打开发布页"));
    EXPECT_EQ(store->task_progress_snapshot("t.xlsx")["completed"], json({0, 1, 2}));
    // Seeded with the one row already published, then one more; a negative increment adds nothing.
    EXPECT_EQ(store->task_daily_published("t.xlsx", 0, "甲"), 2);
    EXPECT_EQ(queue->board().running_entry(account_task_key(path, "甲"))->context.published_today, 2);
    EXPECT_EQ(store->accounts().at(0).status, "登录正常");
    EXPECT_EQ(std::count_if(logs.begin(), logs.end(), [](const auto& l) { return l.rfind("账号状态回传失败：", 0) == 0; }), 1);

    w->finish(json::parse(R"([{"account":"甲","success":2,"failed":0}])"));
    // Placed behind the final event: once that one is taken, the rest of the worker's events are
    // dropped.
    w->put({{"type", "log"}, {"message", "终结之后"}});
    queue->poll_account_workers();
    EXPECT_EQ(state(path, "甲"), STATE_DONE);
    EXPECT_FALSE(logged("终结之后"));
    EXPECT_TRUE(logged(R"(账号任务结束：t.xlsx / 甲；结果：[{"account":"甲","success":2,"failed":0}])"));
    EXPECT_EQ(logs.back(), "全部排队任务已经执行结束。");
    // The board can stay busy while the finished worker is still closing in the background, so
    // busy alone proves nothing here; the job must have left the running list.
    EXPECT_FALSE(queue->board().busy() && !queue->board().running_tasks().empty());
}

// A worker can send its last event and exit between the queue's look at the events and its look at
// the exit code. One poll must settle all three cases, so after seeing the exit it reads the
// events again before it declares a failure.
TEST_F(TaskQueueTest, ADeadWorkerIsDrainedOnceMoreBeforeItFails) {
    struct Case {
        const char* what;
        bool final_arrives_late;
        bool final_before_death;
        std::string state;
    } cases[] = {
        {"no final event", false, false, STATE_FAILED},
        {"final event taken before the death", false, true, STATE_DONE},
        {"final event arriving after the first look", true, false, STATE_DONE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reopen();
        logs.clear();
        const std::string path = workbook("t.xlsx");
        ASSERT_TRUE(enqueue(path, "甲", rows({"甲"})));
        auto w = workers["甲"];
        if (c.final_before_death) w->finish();
        // Held back from the first read, so only a second read within the same poll can find the
        // final event.
        if (c.final_arrives_late) w->late_events.push_back({{"type", "finished"}, {"result", json::array()}});
        w->exit = c.final_before_death || c.final_arrives_late ? 0 : -9;
        queue->poll_account_workers();
        EXPECT_EQ(state(path, "甲"), c.state);
        if (c.state == STATE_FAILED) {
            EXPECT_TRUE(logged("账号工作进程异常退出，退出码：-9"));
            EXPECT_TRUE(logged("任务执行异常：t.xlsx / 甲"));
            EXPECT_EQ(error_of(path)["stage"], "发布页面操作");
            EXPECT_EQ(error_of(path)["reason"], "账号工作进程异常退出，退出码：-9");
        }
    }
}

// A job may end in a finished event with a result list or in a failed event with an error text.
// The state comes from the counts in the list, and a job stopped beforehand stays stopped, with no
// error stored, whichever event follows. For a two-line error text the stored reason is the second
// line.
TEST_F(TaskQueueTest, AnEndBecomesAStateAndATaskError) {
    struct Case {
        const char* what;
        json terminal;
        bool stop_first;
        std::string state;
        json error;  // stage and reason of the stored error; null: none
    } cases[] = {
        {"success", {{"type", "finished"}, {"result", json::parse(R"([{"account":"甲","success":1,"failed":0}])")}},
         false, STATE_DONE, nullptr},
        {"failure with its report",
         {{"type", "finished"},
          {"result", json::parse(R"([{"account":"甲","success":0,"failed":1,"error":{"stage":"上传视频","reason":"上传超时","advice":"检查网络"}}])")}},
         false, STATE_FAILED, {{"stage", "上传视频"}, {"reason", "上传超时"}}},
        {"failure without a report", {{"type", "finished"}, {"result", json::parse(R"([{"account":"甲","failed":2}])")}},
         false, STATE_FAILED, {{"stage", "发布页面操作"}, {"reason", "发布流程没有返回成功结果"}}},
        {"daily limit", {{"type", "finished"}, {"result", json::parse(R"([{"account":"甲","daily_limit_reached":true}])")}},
         false, STATE_DAILY_LIMIT, nullptr},
        {"failed event", {{"type", "failed"}, {"error", "账号工作进程执行失败：t.xlsx / 甲\nCreatorLoginRequired: 账号登录已失效，请重新扫码登录。"}},
         false, STATE_FAILED, {{"reason", "CreatorLoginRequired: 账号登录已失效，请重新扫码登录。"}}},
        {"a stopped job that ends normally", {{"type", "finished"}, {"result", json::parse(R"([{"account":"甲","failed":1}])")}},
         true, STATE_STOPPED, nullptr},
        {"a stopped job that fails", {{"type", "failed"}, {"error", "RuntimeError: 中断"}}, true, STATE_STOPPED, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reopen();
        journal->lines.clear();
        const std::string path = workbook("t.xlsx");
        store->clear_task_error("t.xlsx");
        store->reset_task_progress("t.xlsx", 2);
        // An interval of 1 with two rows means that, with only row 0 published, row 1 is left and
        // a rotation would be possible.
        ASSERT_TRUE(enqueue(path, "甲", rows({"甲", "甲"}), false, 1));
        // Interval mode with a row left: only a clean end would send the account to the tail again.
        store->set_task_progress("t.xlsx", c.state == STATE_DONE ? std::set<std::int64_t>{0, 1} : std::set<std::int64_t>{0}, 2);
        if (c.stop_first) queue->stop_task(path);
        workers["甲"]->put(c.terminal);
        queue->poll_account_workers();
        EXPECT_EQ(state(path, "甲"), c.state);
        EXPECT_FALSE(queue->board().is_queued(account_task_key(path, "甲"))) << "no re-queue after this end";
        const json error = error_of(path);
        if (c.error.is_null()) {
            EXPECT_TRUE(error.empty()) << error.dump();
        } else {
            for (const auto& [k, v] : c.error.items()) EXPECT_EQ(error[k], v) << k;
        }
        // A failed worker is stopped, its browser closed and it is closed with terminate; a finished one only waited for.
        for (int i = 0; i < 200 && queue->board().busy(); ++i) {
            std::this_thread::sleep_for(5ms);
            queue->board().collect_closed();
        }
        const auto lines = journal->copy();
        // The event type decides how the worker is closed, not the resulting state: a finished
        // event that reports failed rows also gives STATE_FAILED, yet its worker is closed without
        // terminate.
        const bool failed_event = c.terminal["type"] == "failed";
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "close:甲 terminate"), failed_event ? 1 : 0);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "close:甲"), failed_event ? 0 : 1);
    }
}

// 甲 owns rows 0 to 2 and 乙 rows 3 and 4, with two rows per turn. 甲 publishes 0 and 1 and goes to
// the tail with one row left, 乙 finishes 3 and 4, then 甲 returns for row 2.
TEST_F(TaskQueueTest, IntervalModeRotatesAccountsToTheTailUntilTheirRowsAreDone) {
    const std::string path = workbook("t.xlsx");
    store->register_task_batch("轮换", {"t.xlsx"}, "间隔发布", 2, json::object(), {"甲", "乙"});
    const auto r = rows({"甲", "甲", "甲", "乙", "乙"});
    const auto interval = queue->interval_count(path);
    ASSERT_EQ(interval, 2);
    ASSERT_TRUE(enqueue(path, "甲", r, false, interval));
    ASSERT_TRUE(enqueue(path, "乙", r, false, interval));
    ASSERT_EQ(started, std::vector<std::string>{"甲"}) << "one logical task at a time";
    // Plays one turn of an account. The progress event must come before the final one, because the
    // queue works out the remaining rows from stored progress when the job ends.
    auto publish = [&](const std::string& name, std::vector<int> ids) {
        auto w = workers[name];
        w->put({{"type", "progress"}, {"completed", ids}, {"total", 5}, {"daily_increment", ids.size()}, {"account_name", name}});
        w->finish(json::array({{{"account", name}, {"success", ids.size()}, {"failed", 0}}}));
        queue->poll_account_workers();
    };
    publish("甲", {0, 1});
    EXPECT_TRUE(logged("间隔发布切换账号：甲 本轮完成；该账号剩余 1 条，已排到任务队尾"));
    EXPECT_EQ(state(path, "甲"), STATE_QUEUED);
    for (int i = 0; i < 200 && !queue->board().closing_account_names().empty(); ++i) {
        std::this_thread::sleep_for(5ms);
        queue->board().collect_closed();
    }
    EXPECT_EQ(started, (std::vector<std::string>{"甲", "乙"}));
    publish("乙", {3, 4});
    EXPECT_EQ(state(path, "乙"), STATE_DONE);
    // 甲 may have to wait for closing workers before it can start again. Repeated polls both
    // collect those and pump the queue, so the loop ends as soon as the third start is recorded.
    for (int i = 0; i < 200 && started.size() < 3; ++i) {
        std::this_thread::sleep_for(5ms);
        queue->poll_account_workers();
    }
    EXPECT_EQ(started, (std::vector<std::string>{"甲", "乙", "甲"}));
    // Progress belongs to the workbook, so 甲's second job also carries the rows 乙 published in
    // between.
    EXPECT_EQ(jobs.back()["completed"], json({0, 1, 3, 4}));
    publish("甲", {2});
    EXPECT_EQ(queue->task_state(path), STATE_DONE);
}

// With an interval of 1 and both rows unpublished, a real run would go back to the tail. A dry run
// publishes nothing, so re-queuing it would repeat without end.
TEST_F(TaskQueueTest, ADryRunIsNeverRequeued) {
    const std::string path = workbook("t.xlsx");
    ASSERT_TRUE(enqueue(path, "甲", rows({"甲", "甲"}), true, 1));
    workers["甲"]->finish(json::parse(R"([{"account":"甲","dry_run":true}])"));
    queue->poll_account_workers();
    EXPECT_EQ(state(path, "甲"), STATE_DONE);
    EXPECT_TRUE(queue->board().task_queue().empty());
}

// Six rows were stored as the total and the shortened workbook reports 5. The larger total stays,
// and the published count grows from 4 to 5, so ids beyond the current end of the sheet are not
// lost.
TEST_F(TaskQueueTest, ProgressOfRowsEmptiedAfterPublishingIsKept) {
    const std::string path = workbook("t.xlsx");
    store->set_task_progress("t.xlsx", {0, 1, 2, 3}, 6);
    // The last rows were published and emptied: the workbook now ends at row id 4.
    ASSERT_TRUE(enqueue(path, "甲", rows({"甲", "甲", "甲", "甲", "甲"})));
    workers["甲"]->put({{"type", "progress"}, {"completed", {0, 1, 2, 3, 4}}, {"total", 5}, {"daily_increment", 1}});
    queue->poll_account_workers();
    const json progress = store->task_progress_snapshot("t.xlsx");
    EXPECT_EQ(progress["published"], 5);
    EXPECT_EQ(progress["total"], 6);
}

// No batch is registered, so the keys can only come from jobs the board knows. With no such job
// either, the fallback is one key whose account part is the file name without its extension.
TEST_F(TaskQueueTest, AWorkbooksJobsIncludeAccountsOutsideItsBatch) {
    const std::string path = workbook("无批次.xlsx");
    ASSERT_TRUE(enqueue(path, "甲", rows({"甲"})));
    const auto keys = queue->task_worker_keys(path);
    EXPECT_EQ(keys, std::vector<std::string>{account_task_key(path, "甲")});
    EXPECT_EQ(queue->task_state(path), STATE_RUNNING);
    EXPECT_TRUE(queue->task_active(path));
    queue->pause_task(path);
    EXPECT_EQ(queue->task_state(path), STATE_PAUSED);
    EXPECT_TRUE(logged("任务已暂停：无批次.xlsx；当前账号发布步骤完成后进入等待。"));
    queue->resume_task(path);
    EXPECT_EQ(queue->task_state(path), STATE_RUNNING);
    EXPECT_EQ(journal->copy(), (std::vector<std::string>{"pause:甲", "resume:甲"}));
    // A workbook that never ran follows the single key named after its file.
    const std::string fresh = workbook("新表.xlsx");
    EXPECT_EQ(queue->task_worker_keys(fresh), std::vector<std::string>{account_task_key(fresh, "新表")});
    EXPECT_EQ(queue->task_state(fresh), STATE_NOT_STARTED);
}

// Both jobs share a logical task, so 乙 is queued on the 10th with 4 posts counted and starts only
// after 甲 ends on the 11th. Its count must be read at the start: the 4 from queuing time would
// leave room for just 1 of 5.
TEST_F(TaskQueueTest, AJobThatWaitedPastMidnightStartsWithTodaysCount) {
    const std::string path = workbook("t.xlsx");
    store->register_task_batch("夜", {"t.xlsx"}, "顺序发布", 1, json{{"daily_count", 5}}, {"甲", "乙"});
    now = local_time(10, 23, 59);
    store->add_task_daily_published("t.xlsx", 4, "乙");
    ASSERT_TRUE(enqueue(path, "甲", rows({"甲", "乙", "乙"})));
    ASSERT_TRUE(enqueue(path, "乙", rows({"甲", "乙", "乙"})));
    ASSERT_EQ(started, std::vector<std::string>{"甲"});
    now = local_time(11, 0, 1);
    workers["甲"]->finish();
    queue->poll_account_workers();
    for (int i = 0; i < 200 && started.size() < 2; ++i) {
        std::this_thread::sleep_for(5ms);
        queue->poll_account_workers();
    }
    ASSERT_EQ(started, (std::vector<std::string>{"甲", "乙"}));
    EXPECT_EQ(jobs.back()["published_today"], 0);
}

// The request is accepted and then fails at its start, before the launcher is reached. A missing
// or unchecked proxy must not fall back to a direct connection, so the job ends as failed with
// stage, reason and advice stored.
TEST_F(TaskQueueTest, ARefusedProxyStartsNoWorker) {
    ProxyEndpoint untested;
    untested.name = "未检测";
    untested.protocol = "http";
    untested.host = "127.0.0.1";
    untested.port = 3128;
    store->upsert_proxy(untested);
    struct Case {
        const char* what;
        std::string proxy_id;
        std::string reason_start;
    } cases[] = {
        {"a proxy that no longer exists", "0000", "账号分组绑定的代理IP已经不存在，已阻止使用本机直连启动。"},
        {"a proxy without a passed check", untested.proxy_id, "请先重新检测代理："},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        logs.clear();
        const std::string path = workbook("t.xlsx");
        EnqueueRequest q;
        q.task_path = path;
        q.account = account("甲", c.proxy_id);
        q.account.group = "自选代理";  // a group without a binding: the account's own proxy counts
        q.rows = rows({"甲"});
        EXPECT_TRUE(queue->enqueue_account_task(q));
        EXPECT_TRUE(started.empty()) << "the launcher was called";
        EXPECT_EQ(state(path, "甲"), STATE_FAILED);
        const json error = error_of(path);
        EXPECT_EQ(error["stage"], "代理IP准备");
        // Finding the text at position 0 makes this a prefix check, so any detail that follows in
        // the reason is left open.
        EXPECT_EQ(error["reason"].get<std::string>().rfind(c.reason_start, 0), 0u) << error.dump();
        EXPECT_EQ(error["advice"], "请先重新检测代理；检测通过前系统不会创建账号、启动任务或静默改用本机直连。");
        EXPECT_TRUE(logged("【甲】任务已阻止启动：" + error["reason"].get<std::string>()));
        EXPECT_TRUE(logged("处理建议：请先重新检测代理；检测通过前系统不会创建账号、启动任务或静默改用本机直连。"));
        EXPECT_FALSE(queue->board().busy());
    }
}

// The launcher's exception is caught inside the queue: the caller still gets true, the state turns
// to failed and the message is only logged. Unlike a refused proxy, this leaves no stored task
// error.
TEST_F(TaskQueueTest, AWorkerThatCannotStartEndsTheJobAsFailed) {
    launch_error = "无法启动程序：没有那个文件";
    const std::string path = workbook("t.xlsx");
    EXPECT_TRUE(enqueue(path, "甲", rows({"甲"})));
    EXPECT_EQ(state(path, "甲"), STATE_FAILED);
    EXPECT_TRUE(logged("账号工作进程启动失败：t.xlsx；无法启动程序：没有那个文件"));
    EXPECT_TRUE(error_of(path).empty());
    EXPECT_FALSE(queue->board().busy());
}

// Answering no changes nothing. On yes, the jobs are looked up again after the answer: 甲 has
// finished meanwhile and stays done, 乙 has moved from queued to running and is stopped, and 丙 is
// taken out of the queue, hence one removed and one stopped.
TEST_F(TaskQueueTest, StopAsksThenActsOnlyOnJobsStillActiveAfterTheAnswer) {
    const std::string path = workbook("t.xlsx");
    store->register_task_batch("停", {"t.xlsx"}, "顺序发布", 1, json::object(), {"甲", "乙", "丙"});
    const auto r = rows({"甲", "乙", "丙"});
    ASSERT_TRUE(enqueue(path, "甲", r));
    ASSERT_TRUE(enqueue(path, "乙", r));
    ASSERT_TRUE(enqueue(path, "丙", r));
    answer_yes = false;
    queue->stop_task(path);
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(questions[0], "停止任务|确定停止“t.xlsx”吗？\n当前发布步骤结束后将不再执行剩余内容。");
    EXPECT_EQ(queue->task_state(path), STATE_RUNNING);

    // While the question is open, the running job ends and the next one starts.
    answer_yes = true;
    while_asking = [&] {
        workers["甲"]->finish();
        queue->poll_account_workers();
    };
    queue->stop_task(path);
    EXPECT_EQ(state(path, "甲"), STATE_DONE);
    EXPECT_EQ(state(path, "乙"), STATE_STOPPED);
    EXPECT_EQ(state(path, "丙"), STATE_STOPPED);
    EXPECT_TRUE(logged("已请求停止任务：t.xlsx；移除排队账号 1 个，停止运行账号 1 个"));
    const auto lines = journal->copy();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "stop:乙"), lines.end());

    // With nothing active, a failed task is acknowledged as stopped without a question.
    while_asking = nullptr;
    workers["乙"]->put({{"type", "failed"}, {"error", "x"}});
    queue->poll_account_workers();
    // Sets the failed state by hand, because 丙 was removed from the queue without ever running and
    // so has no worker that could fail.
    queue->board().set_state(account_task_key(path, "丙"), STATE_FAILED);
    questions.clear();
    queue->stop_task(path);
    EXPECT_TRUE(questions.empty());
    EXPECT_EQ(state(path, "丙"), STATE_STOPPED);
    EXPECT_TRUE(logged("异常任务已确认停止：t.xlsx；对应账号进程和浏览器会话已清理"));
}

// With a limit of 1, 甲 runs and 乙 waits, so both stop_all_tasks and shutdown meet exactly one
// running and one queued job.
TEST_F(TaskQueueTest, StopAllAndShutdownEmptyTheQueueAndStopEveryWorker) {
    set_max_workers(1);
    const std::string a = workbook("a.xlsx"), b = workbook("b.xlsx");
    ASSERT_TRUE(enqueue(a, "甲", rows({"甲"})));
    ASSERT_TRUE(enqueue(b, "乙", rows({"乙"})));
    queue->stop_all_tasks();
    EXPECT_TRUE(logged("已请求停止全部任务：移除排队 1 个，停止运行 1 个。"));
    EXPECT_EQ(state(a, "甲"), STATE_STOPPED);
    EXPECT_EQ(state(b, "乙"), STATE_STOPPED);
    EXPECT_TRUE(queue->board().task_queue().empty());
    EXPECT_EQ(queue->board().running_tasks().size(), 1u) << "a stopped job runs until its end is taken";
    // Closing the browser from here would cut short the work-list check of a post the worker just submitted.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto lines = journal->copy();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("close_browser", 0) == 0; }),
              0);

    // The stopped 甲 still holds the only place, so this job is accepted but stays queued, and
    // shutdown has one job to cancel and one to stop.
    ASSERT_TRUE(enqueue(b, "乙", rows({"乙"})));
    logs.clear();
    queue->shutdown();
    EXPECT_EQ(logs, std::vector<std::string>{"软件关闭：已取消排队 1 个，停止运行 1 个账号任务。"});
    EXPECT_EQ(state(a, "甲"), STATE_STOPPED);
    // Checked with no wait loop: when shutdown returns, no worker may be left running or closing.
    EXPECT_FALSE(queue->board().busy());
}

}  // namespace
}  // namespace qv
