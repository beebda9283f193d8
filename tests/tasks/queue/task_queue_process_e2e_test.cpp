// The execution queue over real worker processes. This program is its own worker: a job started while
// QV_SCRIPTED_WORKER is set runs a scripted worker (events, ignoring stop or SIGTERM, exiting, hanging); otherwise
// it runs the real worker entry with the scripted browser of QV_TEST_WIRING.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <thread>

#include "core/proxy/proxy_validation.h"
#include "core/store/json_store.h"
#include "platform/worker_channel.h"
#include "publishing/publish_scheduler.h"
#include "publishing/worker_entry.h"
#include "tasks/queue/task_queue.h"
#include "tests/publishing/fake_publishing.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Starts TaskQueue jobs as real child processes and watches them through the queue's states, its
// log lines, the store and /proc. main() picks the role of the process: the console that gets
// killed, a scripted worker, the real worker entry, or the test run itself. The fixture's launcher
// hands a script to a child through this variable, and the child reports back over the worker's
// event channel. Nothing arrives on its own: a test has to keep polling the queue for events and
// ends to take effect.
const char* SCRIPT_ENV = "QV_SCRIPTED_WORKER";

std::string event_text(int i) { return "【脚本事件】第 " + std::to_string(i) + " 条：" + std::string(30, 'x') + "发布结果已记录"; }

// Does not return: it leaves through _Exit, which runs no destructors, so the feeder is flushed by
// hand before each exit. With neither an exit code nor "finish" it stays alive until it is told to
// stop.
int run_scripted_worker(int parent, const json& script) {
    if (script.value("ignore_term", false)) {
        ::signal(SIGTERM, SIG_IGN);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // even a stubborn worker dies with its test
    } else {
        watch_for_termination(parent, [] {});
    }
    // Written after the signal handling is set up, so a test that can read the pid knows the
    // worker already treats SIGTERM as scripted. The temporary stream closes at the end of the
    // statement, which puts the number on disk.
    if (script.contains("pid_file")) std::ofstream(script["pid_file"].get<std::string>()) << ::getpid();
    SignalFlag stop, pause;
    WorkerControlReader control(WORKER_CONTROL_FD);
    // The job comes first on the control channel, so it is read before the reader starts to watch
    // for stop and pause.
    const json job = control.read_job();
    control.start(stop, pause);
    EventFeeder feeder(WORKER_EVENT_FD);
    const std::string account = job.value("account_data", json::object()).value("name", "");
    for (int i = 0; i < script.value("events", 0); ++i) feeder.put({{"type", "log"}, {"message", event_text(i)}});
    // Ends without a "finished" event, as a crash would, but sends the events put so far, so the
    // queue can still log them.
    if (script.contains("exit_code")) {
        feeder.close_and_flush();
        std::_Exit(script["exit_code"].get<int>());
    }
    // With ignore_stop the loop below has no end and a signal must end the worker; with finish it
    // is skipped altogether.
    const bool ignore_stop = script.value("ignore_stop", false);
    const bool finish = script.value("finish", false);
    while (!finish && (ignore_stop || !stop.is_set())) std::this_thread::sleep_for(20ms);
    feeder.put({{"type", "finished"}, {"result", json::array({{{"account", account}, {"success", 0}, {"failed", 0}}})}});
    feeder.close_and_flush();
    std::_Exit(0);
}

// Gives each test its own folder, store and queue. The queue refers to the store and the proxies,
// so it is built after them and reset first.
class QueueProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        // The random suffix keeps runs at the same time out of each other's folders.
        dir = fs::temp_directory_path() / ("qv_queue_proc_" + std::to_string(rd()));
        fs::create_directories(dir / "assets");
        fs::create_directories(dir / "任务表格目录");
        store = std::make_unique<JsonStore>(dir / "assets" / "config.json");
        proxies = std::make_unique<ProxyValidation>(*store);
        make_queue(process_worker_launcher());
    }
    // The workers are shut down before the folder goes, since they may still use files in it.
    // Clearing the variables keeps one test's script or wiring out of the next.
    void TearDown() override {
        queue->shutdown();
        queue.reset();
        unsetenv(SCRIPT_ENV);
        unsetenv("QV_TEST_WIRING");
        fs::remove_all(dir);
    }
    // Replaces the queue, so a test can call it again with a launcher of its own.
    void make_queue(WorkerLauncher inner) {
        // The script of the next worker travels in the environment of its start only.
        queue = std::make_unique<TaskQueue>(*store, proxies.get(), dir, [this, inner](const json& job, const Account& a) {
            // An account without a script must not inherit one from the environment, as its child
            // would then run scripted instead of through the real entry.
            if (scripts.count(a.name))
                setenv(SCRIPT_ENV, scripts[a.name].dump().c_str(), 1);
            else
                unsetenv(SCRIPT_ENV);
            auto w = inner(job, a);
            unsetenv(SCRIPT_ENV);
            return w;
        });
        queue->hooks.log = [this](const std::string& line) { logs.push_back(line); };
        // Answers yes to all questions, so no test waits for an operator.
        queue->hooks.confirm = [](const std::string&, const std::string&) { return true; };
    }
    // The content is not a real workbook; the rows are handed straight to enqueue(), so the file
    // just has to exist.
    std::string workbook(const std::string& name) {
        auto p = dir / "任务表格目录" / name;
        std::ofstream(p) << "stand-in";
        return p.string();
    }
    // The row index counts from 0 and the Excel row from 2, so index 0 is row 2 and index 2 is row
    // 4.
    std::vector<TaskRow> rows(const std::string& account, int n) {
        std::vector<TaskRow> out;
        for (int i = 0; i < n; ++i)
            out.push_back({{"快手昵称", account},
                           {"视频/图片路径(必填)", (dir / ("v" + std::to_string(i) + ".mp4")).string()},
                           {"__task_row_index", i},
                           {"__task_excel_row", i + 2}});
        return out;
    }
    bool enqueue(const std::string& path, const std::string& name, std::vector<TaskRow> r) {
        EnqueueRequest q;
        q.task_path = path;
        q.account.name = name;
        q.account.group = "未分组";
        q.account.profile_dir = (dir / "账号文件夹" / name).string();
        q.account.port = 9600;
        q.rows = std::move(r);
        return queue->enqueue_account_task(q);
    }
    // Polls like the 250 ms tick until the condition holds.
    bool poll_until(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
        // A steady clock, so a change of the system time can neither cut the wait short nor
        // stretch it.
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            queue->poll_account_workers();
            if (done()) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    bool logged_part(const std::string& part) {
        return std::any_of(logs.begin(), logs.end(), [&](const auto& l) { return l.find(part) != std::string::npos; });
    }
    std::string state(const std::string& path, const std::string& name) {
        return queue->board().state(account_task_key(path, name));
    }

    fs::path dir;
    std::unique_ptr<JsonStore> store;
    std::unique_ptr<ProxyValidation> proxies;
    std::unique_ptr<TaskQueue> queue;
    // The script of each account by name; an account missing here runs the real worker entry.
    std::map<std::string, json> scripts;
    std::vector<std::string> logs;
};

TEST_F(QueueProcessTest, PauseResumeAndStopReachARealWorker) {
    setenv("QV_TEST_WIRING", "{}", 1);
    store->register_task_batch("任务", {"t.xlsx"}, "顺序发布", 1, json{{"interval", "2-2"}, {"daily_count", 10}}, {"甲"});
    const auto path = workbook("t.xlsx");
    ASSERT_TRUE(enqueue(path, "甲", rows("甲", 3)));
    // The countdown runs between two posts, so the pause below falls where the next post is still
    // to come.
    ASSERT_TRUE(poll_until([&] { return logged_part("发布间隔倒计时"); }));
    queue->pause_task(path);
    EXPECT_EQ(state(path, "甲"), STATE_PAUSED);
    // Progress reaches the state file through the queue's writer: read it only once the writer is through.
    auto published_now = [&] {
        queue->flush_state();
        return store->task_progress_snapshot("t.xlsx")["published"];
    };
    const auto published = published_now();
    // The condition is never true, so this just keeps the queue ticking for 3 seconds. A post that
    // slipped past the pause would have its report taken in and counted.
    poll_until([] { return false; }, 3s);
    EXPECT_EQ(published_now(), published) << "a post went out while paused";
    queue->resume_task(path);
    EXPECT_EQ(state(path, "甲"), STATE_RUNNING);
    ASSERT_TRUE(poll_until([&] { return published_now() != published; }));
    queue->stop_task(path);
    // The state changes with the request, while the worker may still be running. It is checked
    // again after the worker's end, whose "finished" event must not turn it into done.
    EXPECT_EQ(state(path, "甲"), STATE_STOPPED);
    ASSERT_TRUE(poll_until([&] { return queue->board().running_tasks().empty(); }, 20s));
    EXPECT_EQ(state(path, "甲"), STATE_STOPPED);
    EXPECT_TRUE(store->task_error("t.xlsx").empty());
    EXPECT_TRUE(logged_part("账号任务结束：t.xlsx / 甲"));
}

TEST_F(QueueProcessTest, ShutdownKillsAWorkerThatIgnoresStopAndSigterm) {
    // With two places, the third account has to stay queued, so the shutdown has one job to cancel
    // and two to stop.
    store->with_data([](json& d) { d["settings"]["max_workers"] = 2; });
    scripts["顽固"] = {{"ignore_stop", true}, {"ignore_term", true}, {"pid_file", (dir / "stubborn.pid").string()}};
    scripts["听话"] = {{"pid_file", (dir / "obedient.pid").string()}};
    scripts["排队"] = json::object();
    ASSERT_TRUE(enqueue(workbook("a.xlsx"), "顽固", rows("顽固", 1)));
    ASSERT_TRUE(enqueue(workbook("b.xlsx"), "听话", rows("听话", 1)));
    ASSERT_TRUE(enqueue(workbook("c.xlsx"), "排队", rows("排队", 1)));
    auto pid_of = [&](const char* name) {
        int pid = 0;
        for (int i = 0; i < 200 && pid == 0; ++i) {
            // While the file is missing or empty the read leaves 0, so the loop tries again, for
            // at least 200 times 20 ms, or 4 seconds.
            std::ifstream(dir / name) >> pid;
            std::this_thread::sleep_for(20ms);
        }
        return pid;
    };
    const int stubborn = pid_of("stubborn.pid"), obedient = pid_of("obedient.pid");
    ASSERT_GT(stubborn, 0);
    ASSERT_GT(obedient, 0);
    std::this_thread::sleep_for(300ms);  // the stubborn one has its SIGTERM ignored by now
    // Drops the lines of the start, so the shutdown's summary must be the one line left.
    logs.clear();
    const auto start = std::chrono::steady_clock::now();
    queue->shutdown();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(logs, std::vector<std::string>{"软件关闭：已取消排队 1 个，停止运行 2 个账号任务。"});
    // Waited 5 s, terminated, waited 3 s more, killed; and reaped: not even a zombie is left.
    EXPECT_GE(took, 8s);
    // The upper limit allows for slow machines but still fails if the shutdown hangs on the
    // stubborn worker.
    EXPECT_LT(took, 20s);
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(stubborn)));
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(obedient)));
    EXPECT_FALSE(queue->board().busy());
}

TEST_F(QueueProcessTest, AThousandEventsArriveInOrder) {
    scripts["甲"] = {{"events", 1000}, {"finish", true}};
    const auto path = workbook("t.xlsx");
    ASSERT_TRUE(enqueue(path, "甲", rows("甲", 1)));
    ASSERT_TRUE(poll_until([&] { return state(path, "甲") == STATE_DONE; }));
    std::vector<std::string> seen;
    // The log also holds the queue's own lines, so the scripted ones are picked out by their
    // prefix before the count and the order are checked.
    for (const auto& l : logs)
        if (l.rfind("【脚本事件】", 0) == 0) seen.push_back(l);
    ASSERT_EQ(seen.size(), 1000u);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(seen[static_cast<std::size_t>(i)], event_text(i));
}

TEST_F(QueueProcessTest, AWorkerThatDiesWithoutAnEndFailsWithItsExitCode) {
    // Sends events 0 to 2, then exits with 7 and no "finished" event.
    scripts["甲"] = {{"events", 3}, {"exit_code", 7}};
    const auto path = workbook("t.xlsx");
    ASSERT_TRUE(enqueue(path, "甲", rows("甲", 1)));
    ASSERT_TRUE(poll_until([&] { return state(path, "甲") == STATE_FAILED; }));
    EXPECT_TRUE(logged_part(event_text(2))) << "its last lines are taken before it is declared dead";
    EXPECT_TRUE(logged_part("账号工作进程异常退出，退出码：7"));
}

TEST_F(QueueProcessTest, AProgramThatCannotStartEndsTheJobAsFailed) {
    make_queue(process_worker_launcher("/nonexistent/Quorvane"));
    const auto path = workbook("t.xlsx");
    // Taking the job succeeds although its program does not exist, as the failure is not known
    // yet.
    EXPECT_TRUE(enqueue(path, "甲", rows("甲", 1)));
    // The start runs off the GUI thread: its failure arrives with the next ticks as the job's end.
    ASSERT_TRUE(poll_until([&] { return !queue->board().busy(); }, 10s));
    EXPECT_EQ(state(path, "甲"), STATE_FAILED);
    EXPECT_TRUE(logged_part("任务执行异常：t.xlsx / 甲")) << ::testing::PrintToString(logs);
    EXPECT_TRUE(logged_part("账号工作进程启动失败：无法启动程序 /nonexistent/Quorvane"));
    EXPECT_NE(store->task_error("t.xlsx").dump().find("账号工作进程启动失败"), std::string::npos)
        << store->task_error("t.xlsx").dump();
}

// A stand-in console in its own process: it queues a hanging worker and waits to be killed.
int run_queue_console(const fs::path& folder) {
    JsonStore store(folder / "assets" / "config.json");
    // There is no proxy check here, and the profile folder is the test's own, so the worker's pid
    // lands where the test looks for it.
    TaskQueue queue(store, nullptr, folder, [](const json& job, const Account& a) {
        setenv(SCRIPT_ENV, json({{"pid_file", (fs::path(a.profile_dir) / "worker.pid").string()}}).dump().c_str(), 1);
        return process_worker_launcher()(job, a);
    });
    EnqueueRequest q;
    q.task_path = (folder / "任务表格目录" / "t.xlsx").string();
    q.account.name = "甲";
    q.account.profile_dir = folder.string();
    q.rows = {{{"快手昵称", "甲"}, {"视频/图片路径(必填)", "/v/0.mp4"}, {"__task_row_index", 0}}};
    queue.enqueue_account_task(q);
    // Has no way out, so no shutdown code runs here: the worker must notice the loss of its
    // console by itself.
    for (;;) {
        queue.poll_account_workers();
        std::this_thread::sleep_for(100ms);
    }
}

TEST_F(QueueProcessTest, AConsoleKilledWithSigkillTakesItsWorkersDown) {
    workbook("t.xlsx");
    // The child becomes a new run of this program in the console role, started through the link to
    // its own executable.
    pid_t console = fork();
    if (console == 0) {
        std::string self = fs::read_symlink("/proc/self/exe");
        execl(self.c_str(), self.c_str(), "--queue-console", dir.c_str(), nullptr);
        // Reached when the exec failed. Without it, the child would go on as a second copy of this
        // test.
        _exit(127);
    }
    int worker = 0;
    for (int i = 0; i < 300 && worker == 0; ++i) {
        std::ifstream(dir / "worker.pid") >> worker;
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_GT(worker, 0);
    kill(console, SIGKILL);
    // Collects the killed console, so it is certainly gone before the worker is watched.
    waitpid(console, nullptr, 0);
    // The worker is not a child of this test, so it cannot be waited for here. No stat line means
    // that the process is gone; the state Z after the name in brackets means that it has ended and
    // was not collected yet.
    auto gone = [&] {
        std::ifstream stat("/proc/" + std::to_string(worker) + "/stat");
        std::string text;
        std::getline(stat, text);
        return text.empty() || text.find(") Z ") != std::string::npos;
    };
    // Allows up to 200 times 50 ms, 10 seconds, for the worker to follow its console.
    for (int i = 0; i < 200 && !gone(); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(gone()) << "worker " << worker << " outlived its console";
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
    // The helper roles are settled before GoogleTest starts, so a child process never runs the
    // tests itself.
    if (argc == 3 && std::string(argv[1]) == "--queue-console") return qv::run_queue_console(argv[2]);
    // The script alone is not enough: the first argument must also mark the process as a worker.
    // The second one is the parent's pid, or 0 if it is missing.
    if (const char* script = std::getenv(qv::SCRIPT_ENV); script && argc >= 2 && std::string(argv[1]) == qv::WORKER_ARGUMENT)
        return qv::run_scripted_worker(argc > 2 ? std::atoi(argv[2]) : 0, nlohmann::ordered_json::parse(script));
    // Comes before the worker entry, so a child that runs the real worker code also gets the
    // scripted browser.
    qv::testing_fakes::install_test_wiring();
    int code = 0;
    if (qv::maybe_run_worker(argc, argv, &code)) return code;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
