// The worker as a real process: this test program is its own worker (main() hands over to the worker
// entry first, as the console does), driven over the same inherited channels the console uses.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fake_console.h"
#include "fake_publishing.h"
#include "platform/worker_channel.h"
#include "publishing/devtools_publish_session.h"
#include "publishing/process_task_controller.h"
#include "publishing/publish_scheduler.h"
#include "publishing/worker_entry.h"
#include "tests/support/free_tcp_port.h"

namespace qv {
namespace {
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// The scripted browser of a worker comes from QV_TEST_WIRING (set by the test when spawning).
void install_test_wiring() {
    // The worker's real browser launch, on the stand-in browser program named by QV_TEST_CHROME.
    if (const char* chrome = std::getenv("QV_TEST_CHROME")) {
        // The lambda keeps its own std::string copy of the program path. Only the browser is
        // replaced here; the scheduler's automation stays as it is.
        set_worker_wiring([program = std::string(chrome)](PublishScheduler& s) {
            s.browser = std::make_shared<ProfilePublishBrowser>(program);
        });
        // QV_TEST_CHROME takes precedence. spawn_worker leaves QV_TEST_WIRING set in this process,
        // so a later test with its own browser program would otherwise still get the scripted
        // fakes.
        return;
    }
    const char* text = std::getenv("QV_TEST_WIRING");
    // With neither variable set nothing is installed and the scheduler keeps its own browser and
    // automation.
    if (!text) return;
    auto script = testing_fakes::Script::from_json(json::parse(text));
    // The script is parsed once and captured by value, but Shared is created inside the lambda:
    // each scheduler gets fresh state, and its browser and automation work on the same object.
    set_worker_wiring([script](PublishScheduler& s) {
        auto shared = std::make_shared<testing_fakes::Shared>();
        shared->script = script;
        s.browser = std::make_shared<testing_fakes::FakeBrowser>(shared);
        s.automation = std::make_shared<testing_fakes::FakeAutomation>(shared);
    });
}

// The test's end of one spawned worker. The unique_ptr makes it movable but not copyable, so one
// owner closes the process.
struct Worker {
    std::unique_ptr<ProcessTaskController> c;

    // Collects events until the channel ends (after the terminal event the worker closes it).
    std::vector<json> read_all(std::chrono::seconds limit = 60s) {
        std::vector<json> out;
        // Running out of time is not reported: the events read so far are returned, and the
        // caller's checks on the last event have to notice that the run never ended.
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            for (auto& e : c->take_events()) out.push_back(std::move(e));
            if (c->events_ended()) break;
            std::this_thread::sleep_for(20ms);
        }
        return out;
    }
    // Closing comes first, because the exit code is known only once the process has ended. 999
    // stands for "no exit code", so a comparison with 0 or 2 fails plainly instead of throwing on
    // an empty optional.
    int wait_exit() {
        c->close(true);
        return c->exit_code().value_or(999);
    }
};

// Starts this very program as a worker, the way the console starts itself.
Worker spawn_worker(const json& job, const json& wiring) {
    // The child inherits this environment, so the variable must be set before the start; the 1
    // overwrites what an earlier test left. An empty object still installs the fakes, with an
    // unmodified script.
    setenv("QV_TEST_WIRING", wiring.dump().c_str(), 1);
    Worker w;
    // The job must hold account_data as an object. A missing profile_dir becomes an empty path,
    // which lets a test start a worker on a deliberately incomplete account.
    w.c = ProcessTaskController::start(job, job["account_data"].value("profile_dir", ""));
    return w;
}

// Gives each test its own application directory with a workbook in it, and builders for rows and
// jobs that a test then adjusts before spawning.
class WorkerProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The pid and the test name keep parallel runs and neighbouring tests apart. A directory
        // left behind by an earlier process with the same pid is cleared before use.
        dir_ = fs::temp_directory_path() /
               ("qv_worker_" + std::to_string(getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "任务表格目录");
        workbook_ = dir_ / "任务表格目录" / "任务一.xlsx";
        std::ofstream(workbook_) << "stand-in workbook";  // the run is handed its rows; only existence counts
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The sheet row runs two ahead of the zero-based index: index 0 is sheet row 2, index 2 is
    // sheet row 4. The video path is only a name here; no such file is created. Another account
    // name makes a row that is not for the account under test.
    json row(int id, const std::string& account = "甲") const {
        return {{"快手昵称", account}, {"视频/图片路径(必填)", (dir_ / ("v" + std::to_string(id) + ".mp4")).string()},
                {"__task_row_index", id}, {"__task_excel_row", id + 2}};
    }
    // Baseline job with no wait between posts; tests that need a countdown replace task_settings.
    // The account deliberately includes a cookie_secret, so that the tests can show it is left out
    // of the job document and comes back empty.
    WorkerJobArguments args(std::vector<json> rows, bool dry_run = false) const {
        WorkerJobArguments a;
        a.app_dir = dir_.string();
        a.account_data = {{"name", "甲"}, {"group", "未分组"}, {"profile_dir", (dir_ / "账号文件夹/甲").string()},
                          {"port", 9601}, {"kuaishou_id", ""}, {"status", "等待登录"}, {"created_at", 1.0},
                          {"status_detail", ""}, {"proxy_id", ""}, {"cookie_secret", "dpapi:never-sent"}};
        a.proxy_data = nullptr;
        a.task_path = workbook_.string();
        a.total = 0;
        a.dry_run = dry_run;
        a.task_rows = std::move(rows);
        a.task_settings = {{"interval", "0"}};
        return a;
    }
    // Drops log lines and keeps the remaining types in arrival order, so that a sequence check
    // does not depend on how much the worker logs.
    static std::vector<std::string> types(const std::vector<json>& events) {
        std::vector<std::string> out;
        for (const auto& e : events)
            if (e["type"] != "log") out.push_back(e["type"]);
        return out;
    }

    fs::path dir_, workbook_;
};

// Row 1 belongs to 乙 and is already completed, so only rows 0 and 2 are posted. The completed set
// therefore grows from {1} to {0, 1} to {0, 1, 2}, and the result counts two successes, not three.
TEST_F(WorkerProcessTest, RealRunReportsProgressAccountAndResultInOrder) {
    auto a = args({row(0), row(1, "乙"), row(2)});
    a.completed = {1, 7};
    a.total = 3;
    auto w = spawn_worker(make_worker_job(a), json::object());
    auto events = w.read_all();
    EXPECT_EQ(w.wait_exit(), 0);
    EXPECT_EQ(types(events), (std::vector<std::string>{"progress", "account_update", "progress", "progress", "finished"}));
    std::vector<json> progress;
    for (const auto& e : events)
        if (e["type"] == "progress") progress.push_back(e);
    ASSERT_EQ(progress.size(), 3u);
    EXPECT_EQ(progress[0]["completed"], json({1}));  // 7 lies outside the span
    // The first progress event precedes any post: it restates what was already completed and adds
    // nothing to the day's count.
    EXPECT_EQ(progress[0]["daily_increment"], 0);
    EXPECT_EQ(progress[1]["completed"], json({0, 1}));
    EXPECT_EQ(progress[2]["completed"], json({0, 1, 2}));
    // The increment belongs to the single post, not to the run: after the second post it is still
    // 1.
    EXPECT_EQ(progress[2]["daily_increment"], 1);
    EXPECT_EQ(progress[2]["task_name"], "任务一.xlsx");
    EXPECT_EQ(progress[2]["account_name"], "甲");
    for (const auto& e : events) {
        if (e["type"] != "account_update") continue;
        EXPECT_EQ(e["account"]["status"], "登录正常");
        // The key is present but empty in the update, so whoever stores this account must not take
        // the empty value for a new secret.
        EXPECT_EQ(e["account"]["cookie_secret"], "");
        EXPECT_EQ(e["account"].size(), 11u);
    }
    EXPECT_EQ(events.back()["result"], json::parse(R"([{"account":"甲","success":2,"failed":0}])"));
    // Opened only after the worker has exited, so the count comes from what it left on disk: one
    // record for each of the two posts, none for the row completed beforehand.
    EXPECT_EQ(PublishRecordStore(dir_ / "assets" / "publish_records.db").list_records().size(), 2u);
}

// Every case starts a new worker in the same directory. A failed run is still an orderly exit with
// code 0; the failure is told by the terminal event alone.
TEST_F(WorkerProcessTest, TerminalEventsForDryRunMissingWorkbookLoginAndBrowserFailure) {
    struct Case {
        const char* what;
        bool dry_run;
        bool remove_workbook;
        json wiring;
        std::string terminal;
        std::string last_line_has;
    } cases[] = {
        {"dry run", true, false, json::object(), "finished", ""},
        {"missing workbook", false, true, json::object(), "failed", "未找到任务表：任务一.xlsx"},
        {"login page", false, false, {{"state", "login"}}, "failed", "CreatorLoginRequired: 账号登录已失效，请重新扫码登录。"},
        {"browser", false, false, {{"throw_on_open", true}}, "failed", "RuntimeError: 账号“甲”的浏览器启动超时"},
        {"no control session, with its cause", false, false, {{"nested_open_error", true}}, "failed",
         "ProfileBrowserError: 账号“甲”无法建立浏览器控制会话。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.remove_workbook) fs::remove(workbook_);
        auto w = spawn_worker(make_worker_job(args({row(0)}, c.dry_run)), c.wiring);
        auto events = w.read_all();
        EXPECT_EQ(w.wait_exit(), 0);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back()["type"], c.terminal);
        if (c.terminal == "failed") {
            std::string error = events.back()["error"];
            // The error may span several lines, with the exception's type and message on the last.
            // Without a line break rfind gives npos, and npos + 1 wraps to 0, so the whole text is
            // searched.
            EXPECT_NE(error.substr(error.rfind('\n') + 1).find(c.last_line_has), std::string::npos) << error;
            // The cause stands on an earlier line, which is why the expected text ends in a line
            // break and the whole error is searched.
            if (std::string(c.what) == "no control session, with its cause")
                EXPECT_NE(error.find("RuntimeError: DevTools 握手失败\n"), std::string::npos) << error;
        } else {
            // A dry run reports the account but no progress, since nothing is posted.
            EXPECT_EQ(types(events), (std::vector<std::string>{"account_update", "finished"}));
            EXPECT_EQ(events.back()["result"][0]["dry_run"], true);
        }
        // Puts the workbook back for the next case. Without this, the login case after "missing
        // workbook" would fail for the missing file instead of the login.
        std::ofstream(workbook_) << "x";
    }
}

// The job is built complete and then stripped, so the account without a name reaches the worker
// itself. Exit code 2 is then the console's only sign of what happened.
TEST_F(WorkerProcessTest, UnreadableAccountEndsWithoutAnyEvent) {
    auto job = make_worker_job(args({row(0)}));
    job["account_data"] = {{"group", "未分组"}};
    auto w = spawn_worker(job, json::object());
    EXPECT_TRUE(w.read_all().empty());
    EXPECT_EQ(w.wait_exit(), 2);
}

// The stop is sent while the run is also paused, so it has to end a frozen wait too. With a fixed
// 30 s interval, finishing within 15 s shows that the countdown was cut short. One success and no
// failure means that the rows never reached count as neither.
TEST_F(WorkerProcessTest, StopOverTheControlChannelEndsTheIntervalWaitWithoutFailure) {
    auto a = args({row(0), row(1), row(2)});
    a.task_settings = {{"interval", "30-30"}};
    auto w = spawn_worker(make_worker_job(a), json::object());
    std::vector<json> events;
    auto start = std::chrono::steady_clock::now();
    bool sent = false;
    while (!w.c->events_ended() && std::chrono::steady_clock::now() - start < 20s) {
        for (auto& e : w.c->take_events()) {
            // The type is tested before the message is read: on an event without that key,
            // operator[] would insert a null and get<std::string>() would throw. The flag keeps
            // later countdown lines from sending the commands again.
            if (!sent && e["type"] == "log" && e["message"].get<std::string>().find("发布间隔倒计时") != std::string::npos) {
                w.c->pause();
                w.c->stop();
                sent = true;
            }
            events.push_back(std::move(e));
        }
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
    EXPECT_EQ(w.wait_exit(), 0);
    // A fatal check, because it also guarantees that events is not empty before back() is called
    // below.
    ASSERT_TRUE(sent);
    EXPECT_EQ(events.back()["type"], "finished");
    EXPECT_EQ(events.back()["result"], json::parse(R"([{"account":"甲","success":1,"failed":0}])"));
}

// The pause of 2.5 s is nearly as long as the 3 s interval. Had the countdown run on meanwhile,
// about half a second would remain after the resume, and the 2 s minimum at the end would fail.
TEST_F(WorkerProcessTest, PauseFreezesTheIntervalCountdownUntilResume) {
    auto a = args({row(0), row(1)});
    a.task_settings = {{"interval", "3-3"}};
    auto w = spawn_worker(make_worker_job(a), json::object());
    std::vector<json> events;
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> resumed, second_post;
    auto start = Clock::now();
    while (!w.c->events_ended() && Clock::now() - start < 30s) {
        for (auto& e : w.c->take_events()) {
            if (e["type"] == "log" && e["message"].get<std::string>().find("发布间隔倒计时") != std::string::npos) {
                w.c->pause();
                auto paused_at = Clock::now();
                // Events are read throughout the pause, so a post made during it is seen at once
                // instead of turning up after the resume.
                while (Clock::now() - paused_at < 2500ms) {
                    for (auto& held : w.c->take_events()) {
                        EXPECT_NE(held["type"], "progress") << "a post went out while paused";
                        // These land in the vector ahead of the countdown line that led to the
                        // pause, so its order is not strictly that of arrival. Only the last entry
                        // is examined later.
                        events.push_back(std::move(held));
                    }
                    std::this_thread::sleep_for(50ms);
                }
                w.c->resume();
                resumed = Clock::now();
            }
            // An increment of 1 tells a post from the opening progress report, and requiring
            // resumed leaves out the first post, which happens before the countdown.
            if (e["type"] == "progress" && e["daily_increment"] == 1 && resumed) second_post = Clock::now();
            events.push_back(std::move(e));
        }
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(w.wait_exit(), 0);
    // Both times are dereferenced below, so the test must end here if either is missing.
    ASSERT_TRUE(resumed && second_post);
    // The countdown notices a pause within its 0.5 s slice; the rest of the 3 s passes after the resume.
    EXPECT_GE(*second_post - *resumed, 2s) << "the countdown did not resume where it was paused";
    EXPECT_EQ(events.back()["result"], json::parse(R"([{"account":"甲","success":2,"failed":0}])"));
}

// The 600 s interval outlasts every limit in the test, so the worker cannot end by itself. It is
// closed only once a countdown line shows that the first row is done and the browser is in use.
TEST_F(WorkerProcessTest, CloseWithTerminateEndsABusyWorkerAndItsBrowser) {
    auto a = args({row(0), row(1)});
    a.task_settings = {{"interval", "600"}};
    auto w = spawn_worker(make_worker_job(a), {{"closed_marker", (dir_ / "closed").string()}});
    auto start = std::chrono::steady_clock::now();
    bool waiting = false;
    while (!waiting && std::chrono::steady_clock::now() - start < 20s) {
        for (const auto& e : w.c->take_events())
            waiting = waiting || (e["type"] == "log" && e["message"].get<std::string>().find("发布间隔倒计时") != std::string::npos);
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(waiting);
    w.c->close(true);  // no stop first: the join times out, then the terminate ends it
    // A negative code names the signal that ended the process. The marker has to exist all the
    // same: dying by SIGTERM does not excuse the worker from closing its browser.
    EXPECT_EQ(w.c->exit_code(), -SIGTERM);
    EXPECT_TRUE(fs::exists(dir_ / "closed"));
}

// Nothing calls take_events() until the done marker appears, so the worker has to get through its
// run with its whole output still waiting. The backlog is read afterwards, under a longer limit
// than usual.
TEST_F(WorkerProcessTest, FloodOfLogEventsDoesNotStallTheRunWhileNobodyReads) {
    auto marker = dir_ / "quit";
    auto w = spawn_worker(make_worker_job(args({row(0), row(1)})),
                          {{"log_flood", 20000}, {"done_marker", marker.string()}});
    // About 9 MB of log lines, far beyond what the channel buffers: the run must finish unread.
    auto start = std::chrono::steady_clock::now();
    while (!fs::exists(marker) && std::chrono::steady_clock::now() - start < 60s) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(fs::exists(marker)) << "the run stalled behind its unread events";
    auto events = w.read_all(120s);
    EXPECT_EQ(w.wait_exit(), 0);
    int flood = 0, last = -1;
    bool ordered = true;
    for (const auto& e : events) {
        if (e["type"] != "log") continue;
        std::string m = e["message"];
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. The number is then cut off by the label's length in bytes, which is larger than
        // its count of characters.
        if (m.rfind("【flood】", 0) != 0) continue;
        int k = std::stoi(m.substr(std::string("【flood】").size()));
        // Each of the two rows logs 0 to 19999. Starting from -1, the first number must be 0;
        // after that each is one higher, except that 0 may follow 19999. A jump from 3 to 5 clears
        // the flag for good.
        ordered = ordered && (k == last + 1 || (k == 0 && last == 19999));
        last = k;
        ++flood;
    }
    // The order check alone would miss lines lost at the very end, so the total of 2 × 20000 is
    // checked as well.
    EXPECT_EQ(flood, 40000);
    EXPECT_TRUE(ordered);
    EXPECT_EQ(events.back()["type"], "finished");
}

TEST_F(WorkerProcessTest, ConsoleKilledTakesTheWorkerAndItsBrowserDown) {
    // A stand-in console (this program again) starts the worker, says its pid and waits to be killed.
    auto a = args({row(0), row(1)});
    a.task_settings = {{"interval", "600"}};
    // The job goes through a file because the console is a separate process. The temporary stream
    // closes at the end of this statement, so the file is complete before that process starts.
    std::ofstream(dir_ / "job.json") << make_worker_job(a).dump();
    setenv("QV_TEST_WIRING",
           json({{"closed_marker", (dir_ / "closed").string()}, {"done_marker", (dir_ / "quit").string()}})
               .dump()
               .c_str(),
           1);
    auto [console, worker] = testing_fakes::start_fake_console(dir_ / "job.json");
    ASSERT_GT(console, 0);
    ASSERT_GT(worker, 0);
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline && !fs::exists(dir_ / "waiting"))
        std::this_thread::sleep_for(50ms);
    // Signal 0 delivers nothing and only asks whether the process exists. A worker that had
    // already ended would make the rest of the test pass without proving anything.
    ASSERT_EQ(kill(worker, 0), 0);
    // SIGKILL cannot be caught, so the console gets no chance to stop its worker; the worker has
    // to notice the loss on its own. The waitpid then reaps the console, which is a child of this
    // test.
    kill(console, SIGKILL);
    waitpid(console, nullptr, 0);
    auto start = std::chrono::steady_clock::now();
    // Reparented to init once the console is gone, the worker is reaped there (or seen as a zombie).
    auto gone = [&] { return testing_fakes::process_gone(worker); };
    while (!gone() && std::chrono::steady_clock::now() - start < 10s) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(gone()) << "worker " << worker << " outlived its console";
    // Two roads close the browser: the death signal closes the profile's browser, or the control channel's end
    // stops the run first, which quits its page (and so its browser) on the way out. Whichever wins, one is taken.
    std::string closed;
    // If the file does not exist the read fails and closed stays empty, which leaves the quit
    // marker to decide.
    std::getline(std::ifstream(dir_ / "closed"), closed);
    EXPECT_TRUE(closed == (dir_ / "账号文件夹/甲").string() || fs::exists(dir_ / "quit"))
        << "the worker did not close its browser on the way out";
}

// Comparing the documents before and after a round trip covers all travelling fields together; the
// single checks name the ones that are easily lost, the optional limit and the list of completed
// rows.
TEST_F(WorkerProcessTest, JobTravelsAsOneDocumentAndAnUnfitOneIsRefused) {
    auto a = args({row(0), row(2)});
    a.completed = {2};
    a.total = 3;
    a.max_items = 4;
    a.daily_limit = 7;
    a.published_today = 1;
    a.endpoints = json{{"creator_centre", "http://127.0.0.1:1"}};
    json doc = a.to_json();
    EXPECT_FALSE(doc["account_data"].contains("cookie_secret")) << "only the nine account fields travel";
    WorkerJobArguments back = WorkerJobArguments::from_json(doc);
    EXPECT_EQ(back.to_json(), doc);
    EXPECT_EQ(back.max_items, 4);
    EXPECT_EQ(back.completed, std::vector<int>{2});

    json no_max = doc;
    no_max["max_items"] = nullptr;
    // A null limit reads as no limit given, which is different from a limit of 0.
    EXPECT_FALSE(WorkerJobArguments::from_json(no_max).max_items);
    // In turn: no app_dir, no task_path, an account that is an array, completed rows that are a
    // string, and a document that is not an object. All are valid JSON, so the throw comes from
    // from_json. The library's own exceptions do not derive from std::runtime_error, so one that
    // leaked through would fail the test.
    for (const char* broken : {R"({"task_path":"/t"})", R"({"app_dir":"/a","account_data":{}})",
                               R"({"app_dir":"/a","task_path":"/t","account_data":[]})",
                               R"({"app_dir":"/a","task_path":"/t","account_data":{},"completed":"x"})", "[]"}) {
        SCOPED_TRACE(broken);
        EXPECT_THROW(WorkerJobArguments::from_json(json::parse(broken)), std::runtime_error);
    }
}

// A worker ends every browser it started, whichever way it ends: killed with its console while the browser is
// still starting, or after the browser's session failed. The browser is a stand-in program that never opens its
// DevTools port and records its pid.
class WorkerBrowserCleanup : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("qv_cleanup_" + std::to_string(getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "任务表格目录");
        workbook_ = dir_ / "任务表格目录" / "任务一.xlsx";
        std::ofstream(workbook_) << "stand-in workbook";
        // Unlike in the other fixture the video exists, so a missing file cannot be what ends the
        // run before the browser starts.
        std::ofstream(dir_ / "v0.mp4") << "stand-in video";
        const auto chrome = dir_ / "browser";
        // exec keeps the shell's pid, so the recorded number is that of the sleeping process
        // itself. The stream is closed by the end of the statement; Linux refuses to execute a
        // file still open for writing. The sleep also limits how long a forgotten browser could
        // live.
        std::ofstream(chrome) << "#!/bin/sh\necho $$ > '" << (dir_ / "browser.pid").string() << "'\nexec sleep 120\n";
        fs::permissions(chrome, fs::perms::owner_all);
        setenv("QV_TEST_CHROME", chrome.c_str(), 1);
    }
    void TearDown() override {
        // The pid must be read before the directory goes. The test for > 0 matters: kill with pid
        // 0 would signal this program's whole process group.
        if (int pid = browser_pid(); pid > 0) ::kill(pid, SIGKILL);  // never leave one behind, whatever failed
        // Otherwise workers of later tests would be wired to this deleted program instead of their
        // scripted browser.
        unsetenv("QV_TEST_CHROME");
        fs::remove_all(dir_);
    }

    json job() const {
        WorkerJobArguments a;
        a.app_dir = dir_.string();
        a.account_data = {{"name", "甲"}, {"group", "未分组"}, {"profile_dir", (dir_ / "账号文件夹/甲").string()},
                          {"port", testing::free_tcp_port()}, {"kuaishou_id", ""}, {"status", "等待登录"},
                          {"created_at", 1.0}, {"status_detail", ""}, {"proxy_id", ""}};
        a.proxy_data = nullptr;
        a.task_path = workbook_.string();
        a.dry_run = false;
        a.task_rows = {{{"快手昵称", "甲"}, {"视频/图片路径(必填)", (dir_ / "v0.mp4").string()},
                        {"__task_row_index", 0}, {"__task_excel_row", 2}}};
        a.task_settings = {{"interval", "0"}};
        return make_worker_job(a);
    }
    // Gives 0 while the file is missing or still empty, because a failed read leaves no other
    // value; callers take 0 as "not started yet".
    int browser_pid() const {
        int pid = 0;
        std::ifstream(dir_ / "browser.pid") >> pid;
        return pid;
    }
    int wait_for_browser(std::chrono::seconds limit) const {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (int pid = browser_pid(); pid > 0) return pid;
            std::this_thread::sleep_for(50ms);
        }
        return 0;
    }
    static bool gone_within(int pid, std::chrono::seconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!testing_fakes::process_gone(pid) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(50ms);
        // Asked once more after the loop, so a process that ended during the last sleep still
        // counts as gone.
        return testing_fakes::process_gone(pid);
    }

    fs::path dir_, workbook_;
};

TEST_F(WorkerBrowserCleanup, ConsoleKilledWhileTheBrowserStartsTakesTheBrowserDown) {
    std::ofstream(dir_ / "job.json") << job().dump();
    auto [console, worker] = testing_fakes::start_fake_console(dir_ / "job.json");
    ASSERT_GT(console, 0);
    ASSERT_GT(worker, 0);
    const int browser = wait_for_browser(20s);
    ASSERT_GT(browser, 0) << "the worker never started its browser";
    // If the worker had already given up on the browser, its ordinary failure path could have
    // closed it, and the test would no longer show what the console's death does.
    ASSERT_FALSE(testing_fakes::process_gone(worker)) << "the worker should still be waiting for the browser";
    ::kill(console, SIGKILL);
    ::waitpid(console, nullptr, 0);
    EXPECT_TRUE(gone_within(worker, 10s)) << "worker " << worker << " outlived its console";
    EXPECT_TRUE(gone_within(browser, 10s)) << "browser " << browser << " outlived its worker and console";
}

// The console stays alive here: the worker itself gives up on a browser that never answers,
// reports the failure and must end the process it launched.
TEST_F(WorkerBrowserCleanup, ABrowserWhoseSessionFailedEndsWithTheWorker) {
    auto c = ProcessTaskController::start(job(), "");
    std::vector<json> events;
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!c->events_ended() && std::chrono::steady_clock::now() < deadline) {
        for (auto& e : c->take_events()) events.push_back(std::move(e));
        std::this_thread::sleep_for(50ms);
    }
    // Takes what was queued after the loop's last read, so that back() below really is the
    // terminal event.
    for (auto& e : c->take_events()) events.push_back(std::move(e));
    // The worker is closed before the browser is looked for, so the five seconds below count from
    // the worker's end.
    c->close(true);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["type"], "failed") << events.back().dump();
    const int browser = browser_pid();
    ASSERT_GT(browser, 0) << "the worker never started its browser";
    EXPECT_TRUE(gone_within(browser, 5s)) << "browser " << browser << " outlived the worker whose session failed";
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
    qv::install_test_wiring();
    if (argc == 3 && std::string(argv[1]) == "--fake-console") return qv::testing_fakes::run_fake_console(argv[2]);
    int code = 0;
    // True means this process was a worker and code holds its exit status. It has to leave before
    // the test framework starts, or every spawned worker would run the tests and spawn more.
    if (qv::maybe_run_worker(argc, argv, &code)) return code;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
