// The start commands over real workbooks made by the task service: their boxes, questions, saved settings and
// log lines, with the queue's workers scripted.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include "core/proxy/proxy_validation.h"
#include "core/store/json_store.h"
#include "core/workbooks/task_service.h"
#include "fake_worker_job.h"
#include "tasks/queue/task_queue.h"
#include "tasks/queue/task_starter.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Drives the two start commands, one for a single workbook and one for the ticked accounts,
// against a real store, task service and queue in a temporary folder. The starter's outside
// contacts are callbacks that the fixture fills: boxes go to a list, questions get a scripted
// answer, and run options come from a member. The queue's worker factory is replaced too, so a
// start leaves an account name and a job to inspect, not a process. Tests set the options and the
// answer before calling a command, then compare boxes, log lines, started accounts and saved
// settings.
class TaskStarterTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::random_device rd;
        // Two random numbers in the name keep test processes running at the same time out of each
        // other's folder, which TearDown deletes whole.
        dir = fs::temp_directory_path() / ("qv_starter_" + std::to_string(rd()) + std::to_string(rd()));
        fs::create_directories(dir / "assets");
        store = std::make_unique<JsonStore>(dir / "assets" / "config.json");
        tasks = std::make_unique<TaskService>(dir);
        proxies = std::make_unique<ProxyValidation>(*store);
        // The factory runs when the queue really starts an account, so the started and jobs lists
        // hold launches in their order; an account that only waits in the queue does not appear in
        // them.
        queue = std::make_unique<TaskQueue>(*store, proxies.get(), dir, [this](const json& job, const Account& a) {
            started.push_back(a.name);
            jobs.push_back(job);
            return std::make_shared<testing::FakeWorkerJob>(a.name, std::make_shared<testing::Journal>());
        });
        queue->hooks.log = [this](const std::string& line) { logs.push_back(line); };
        starter = std::make_unique<TaskStarter>(*queue, *tasks, *store);
        starter->prompts.tell = [this](PromptKind kind, const std::string& title, const std::string& text) {
            const char* k = kind == PromptKind::Information ? "information" : kind == PromptKind::Warning ? "warning" : "critical";
            boxes.push_back(std::string(k) + "|" + title + "|" + text);
        };
        starter->prompts.ask = [this](const std::string& title, const std::string& text, bool warning_style) {
            // The box is noted before the answer is returned, so a declined question is still seen
            // by the test.
            boxes.push_back(std::string(warning_style ? "warning-question" : "question") + "|" + title + "|" + text);
            return answer;
        };
        starter->run_options = [this] { return options; };
        starter->show_account_page = [this] { ++account_page_shown; };
    }
    void TearDown() override { fs::remove_all(dir); }

    Account add_account(const std::string& name) { return testing::add_stored_account(*store, dir, name); }
    // The accounts are built from bare names and need not exist in the store, which lets a test
    // make a workbook that names an unknown account. Each name also gets one video file in the
    // folder before the workbook is generated from it.
    std::string make_workbook(const std::string& name, const std::vector<std::string>& accounts,
                              const std::string& mode = "顺序发布", int switch_count = 1) {
        const auto folder = dir / "素材" / name;
        fs::create_directories(folder);
        std::vector<Account> list;
        for (const auto& a : accounts) {
            Account acc;
            acc.name = a;
            list.push_back(acc);
            std::ofstream(folder / (a + ".mp4")) << "video";
        }
        TaskGeneration g;
        g.folder = folder;
        g.accounts = list;
        g.task_name = name;
        const auto path = tasks->generate(g).begin()->second;
        // The batch is registered under the workbook's file name. The mode and switch count given
        // here come back later in the question, the log line and the job's max_items.
        store->register_task_batch(name, {path.filename().string()}, mode, switch_count, json::object(), accounts);
        return path.string();
    }
    // Gives an empty object when no settings were saved, so callers can use value() with a
    // fallback.
    json saved_settings() {
        return store->with_data([](json& d) { return d.value("settings", json::object()); });
    }
    bool logged(const std::string& line) { return std::find(logs.begin(), logs.end(), line) != logs.end(); }

    fs::path dir;
    std::unique_ptr<JsonStore> store;
    std::unique_ptr<TaskService> tasks;
    std::unique_ptr<ProxyValidation> proxies;
    std::unique_ptr<TaskQueue> queue;
    std::unique_ptr<TaskStarter> starter;
    std::vector<std::string> started, logs, boxes;
    std::vector<json> jobs;
    // In order: the number of workers, headless, and dry run. The default is therefore a dry run,
    // and a test must ask for a real one.
    RunOptions options{3, true, true};
    bool answer = true;
    int account_page_shown = 0;
};

TEST_F(TaskStarterTest, StartingOneWorkbookRefusesWhatCannotRun) {
    add_account("甲");
    const auto two = make_workbook("两人", {"甲", "乙"});
    const auto bad = (tasks->task_dir / "坏表.xlsx").string();
    std::ofstream(bad) << "not a zip";
    struct Case {
        const char* what;
        std::string path;
        std::string box;
    } cases[] = {
        {"a name without an account", two, "warning|找不到账号|任务表格中的以下账号不存在或已经改名，无法执行：\n• 乙"},
        {"a broken file", bad, "critical|读取任务表格失败|无法读取“坏表.xlsx”："},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        boxes.clear();
        starter->execute_task_file(c.path);
        ASSERT_EQ(boxes.size(), 1u);
        // Only the start of the text is compared, because the broken file's message goes on with
        // the reader's own reason.
        EXPECT_EQ(boxes[0].rfind(c.box, 0), 0u) << boxes[0];
        EXPECT_TRUE(started.empty());
    }
    // The box looked at here is left over from the last case of the loop, so the broken file has
    // to stay last in the table.
    EXPECT_NE(boxes[0].find("\n\n请确认它是完整的 .xlsx 文件，且不是 Excel 临时文件。"), std::string::npos);
    // Root can read a file whatever its permission bits say, so the refused read cannot be staged
    // when the tests run as root.
    if (::geteuid() != 0) {
        // The spreadsheet program holding the file shows as a refused read.
        const auto held = make_workbook("占用", {"甲"});
        fs::permissions(held, fs::perms::none);
        boxes.clear();
        starter->execute_task_file(held);
        EXPECT_EQ(boxes, std::vector<std::string>{"warning|任务表格正在使用|该任务表格正在 Excel 中打开或尚未完成保存。\n\n"
                                                  "请先在 Excel 中保存并关闭表格，再点击“开始”。"});
    }
}

TEST_F(TaskStarterTest, ARealRunAsksFirstAndSavesTheRunOptionsEvenWhenDeclined) {
    add_account("甲");
    add_account("乙");
    const auto path = make_workbook("轮换任务", {"甲", "乙"}, "间隔发布", 2);
    options = {7, false, false};
    answer = false;
    starter->execute_task_file(path);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0], "question|确认真实执行|即将真实执行任务“轮换任务”\n任务表格：轮换任务.xlsx\n账号顺序：甲 → 乙\n"
                        "发布方式：间隔发布，每个账号发布 2 条后切换\n\n是否继续？");
    EXPECT_TRUE(started.empty());
    // The run options are kept even though the answer was no; only the start itself is called off.
    EXPECT_EQ(saved_settings()["max_workers"], 7);
    EXPECT_EQ(saved_settings()["headless"], false);

    answer = true;
    starter->execute_task_file(path);
    EXPECT_EQ(started, std::vector<std::string>{"甲"}) << "one logical task runs one account at a time";
    // The first account is running and the second waits, so one entry is left in the queue.
    EXPECT_EQ(queue->board().task_queue().size(), 1u);
    EXPECT_EQ(jobs[0]["headless"], false);
    // The batch's switch count of 2 limits the first turn: the worker gets at most two items
    // before the other account's turn.
    EXPECT_EQ(jobs[0]["max_items"], 2);
    EXPECT_TRUE(logged("任务已加入账号队列：轮换任务；2 个账号；间隔发布，每账号每轮 2 条"));

    boxes.clear();
    // Starting again while one account runs and the other waits adds nothing, and the box says so.
    starter->execute_task_file(path);
    EXPECT_EQ(boxes, std::vector<std::string>{"information|任务已加入调度|该任务中的账号正在执行或已经进入任务队列。"});
}

TEST_F(TaskStarterTest, ADryRunStartsWithoutAQuestionAndADoneTaskSaysSo) {
    add_account("甲");
    const auto path = make_workbook("试跑", {"甲"});
    starter->execute_task_file(path);
    EXPECT_TRUE(boxes.empty());
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0]["dry_run"], true);
    EXPECT_TRUE(logged("任务已加入账号队列：试跑；1 个账号；顺序发布，按表格账号顺序执行"));

    // The first queue is shut down before a second one is opened over the same store and folder.
    queue->shutdown();
    // Row 0 of a total of 1 is marked as published, so the workbook has nothing left to run.
    store->set_task_progress("试跑.xlsx", {0}, 1);
    // This factory has no worker to give, because a finished task must not reach the point of
    // starting one.
    TaskQueue fresh(*store, proxies.get(), dir, [](const json&, const Account&) -> std::shared_ptr<WorkerJob> {
        throw std::runtime_error("not expected");
    });
    TaskStarter again(fresh, *tasks, *store);
    again.prompts = starter->prompts;
    again.run_options = starter->run_options;
    again.execute_task_file(path);
    EXPECT_EQ(boxes, std::vector<std::string>{"information|没有可执行内容|该任务的所有账号均已完成，或今天已达到本任务设置的发布上限。"});
    EXPECT_EQ(fresh.board().state(account_task_key(path, "甲")), STATE_DONE);
}

TEST_F(TaskStarterTest, StartingTheTickedAccountsWalksEveryWorkbook) {
    const Account a = add_account("甲"), b = add_account("乙"), c = add_account("丙");
    make_workbook("一号", {"甲", "乙"});
    make_workbook("二号", {"乙", "无名"});
    std::ofstream(tasks->task_dir / "坏表.xlsx") << "broken";
    starter->selected_accounts = [&] { return std::vector<Account>{a, b, c}; };
    options = {3, true, true};
    starter->start_publish();
    // Neither the broken workbook nor the unknown name in the second one raises a box here, unlike
    // the start of a single workbook. The rest of the run goes on, and the broken file is only
    // logged.
    EXPECT_TRUE(boxes.empty());
    EXPECT_TRUE(logged("开始调度：账号 3 个，并发 3，模式 无窗口，安全测试"));
    EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [](const auto& l) { return l.rfind("跳过无法读取的任务：坏表.xlsx；", 0) == 0; }));
    EXPECT_TRUE(logged("未加入队列，所选账号没有任务：丙"));
    EXPECT_EQ(account_page_shown, 1);
    // Each workbook is its own logical task; 乙 runs in one at a time.
    EXPECT_EQ(started, (std::vector<std::string>{"甲", "乙"}));
    // The first workbook runs 甲, so its 乙 has to wait, while 乙 starts from the second workbook.
    // That waiting entry is the one counted here.
    EXPECT_EQ(queue->board().task_queue().size(), 1u);
    EXPECT_EQ(saved_settings()["max_workers"], 3);

    boxes.clear();
    starter->selected_accounts = [&] { return std::vector<Account>{c}; };
    starter->start_publish();
    // The only ticked account appears in no workbook, so the run ends with a box.
    EXPECT_EQ(boxes, std::vector<std::string>{"information|没有新增任务|所选账号没有可加入队列的新任务。"});
}

TEST_F(TaskStarterTest, ARealStartOfTheTickedAccountsDeclinedSavesNothing) {
    const Account a = add_account("甲");
    make_workbook("一号", {"甲"});
    starter->selected_accounts = [] { return std::vector<Account>{}; };
    starter->start_publish();
    EXPECT_EQ(boxes, std::vector<std::string>{"warning|未选择账号|请在账号中心勾选要运行的账号。"});

    boxes.clear();
    starter->selected_accounts = [&] { return std::vector<Account>{a}; };
    options = {9, false, false};
    answer = false;
    starter->start_publish();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0], "warning-question|确认真实发布|安全测试已经关闭。继续后会真实上传并提交任务表中的内容。\n\n"
                        "建议第一轮只选择一个测试账号和一条非重要素材。\n\n确认继续真实发布吗？");
    // The fallbacks let the check hold whether the key is absent or has another value. Here the
    // question comes before saving, the reverse of starting a single workbook.
    EXPECT_NE(saved_settings().value("max_workers", json(0)), 9);
    EXPECT_NE(saved_settings().value("headless", json(true)), false);
    EXPECT_TRUE(started.empty());
}

}  // namespace
}  // namespace qv
