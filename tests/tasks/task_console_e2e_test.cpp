// The console publishing end to end: the window (offscreen) with the task list, the queue starting real worker
// processes of this program, and headless Chromium driving the creator-centre imitation. Two accounts are logged
// in at the imitation; a generated workbook holds four rows; "开始运行选中账号" is answered Yes. One task is made
// through the wizard itself.
#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QLabel>
#include <QTableWidget>
#include <QTextEdit>

#include <fstream>
#include <sstream>

#include "core/base/endpoints.h"
#include "platform/process.h"
#include "tasks/publish_task_wizard.h"
#include "tasks/wizard_copywriting_tab.h"
#include "tasks/wizard_material_step.h"
#include "tasks/wizard_settings_step.h"
#include "publishing/publish_records.h"
#include "tasks/publish_records_page.h"
#include "tasks/task_pool_dialog.h"
#include "tests/publishing/imitation_account.h"
#include "tests/support/free_tcp_port.h"
#include "tests/support/passed_proxy.h"
#include "task_console_fixture.h"

namespace qv::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Publishes from the console window down to a headless browser that posts to a local imitation of
// the creator centre. A typical test stores accounts, generates a workbook, opens the window,
// starts the run and pumps the event loop until the queue is idle. It then compares up to three
// views of the outcome: the posts the imitation received, the records in the database and the
// state shown in the task list. The store outlives the context, and the context must outlive the
// window. This program is also the worker that the queue starts, so main checks for that role
// first.
class TaskConsoleEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        dir = console.path();
        // Child processes inherit this HOME, so whatever the workers and browsers keep in the home
        // folder lands in the temporary one and not in that of the person running the tests.
        setenv("HOME", dir.c_str(), 1);
        fs::create_directories(dir / "素材");
        centre.start(0);
        imitation::CreatorBehaviour b;
        b.upload_ms = 200;
        centre.set_behaviour(b);
        Endpoints e = endpoints();
        // The centre has to be running by now, because the endpoints take over the address it
        // reports.
        e.creator_centre = centre.origin();
        set_endpoints(e);
        store = &console.store();
        context = std::make_unique<ConsoleContext>(store, ConsoleContext::Options{.account_service = false});
        previous_ = set_prompter(std::make_unique<RecordingPrompter>(&prompts, &answers));
    }
    // The window goes first because it and its pages hold references to the context. The browsers
    // are closed by profile folder from the account list, which is still there because the store
    // belongs to the temporary console. The imitation stops last, once its clients are gone.
    void TearDown() override {
        if (window) window->close();
        window.reset();
        context.reset();
        set_prompter(std::move(previous_));
        for (const auto& a : store->accounts()) close_profile_chrome(a.profile_dir);
        centre.stop();
    }

    Account account(const std::string& name, bool logged_in) {
        Account a;
        a.name = name;
        a.group = "未分组";
        a.profile_dir = (dir / "账号文件夹" / name).string();
        a.port = free_tcp_port();
        // The status says logged in even when no login was made, so a logged-out account is found
        // out by the worker's run and not by this stored text.
        a.status = "登录正常";
        if (logged_in) testing_e2e::ImitationAccount::scan_login(centre, name, a.profile_dir, a.port);
        store->upsert_account(a);
        return a;
    }
    // A workbook made by the task service: two videos per account; posts follow each other without a wait.
    std::string workbook(const std::string& name, const std::vector<Account>& accounts) {
        const auto folder = dir / "素材" / name;
        fs::create_directories(folder);
        std::vector<std::string> names;
        // Two videos for each account: with two accounts the files are 片段0 to 片段3, which makes
        // four rows.
        for (std::size_t i = 0; i < accounts.size() * 2; ++i) std::ofstream(folder / ("片段" + std::to_string(i) + ".mp4")) << "video";
        for (const auto& a : accounts) names.push_back(a.name);
        TaskGeneration g;
        g.folder = folder;
        g.accounts = accounts;
        g.task_name = name;
        // An interval of "0" removes the wait between posts, and a daily count of 10 keeps the two
        // rows of each account well below the daily limit.
        const json settings = {{"interval", "0"}, {"daily_count", 10}};
        g.task_settings = settings;
        // Every post its own caption: the work list tells a new work from the last by its time and title.
        std::vector<CopywritingItem> captions;
        for (std::size_t i = 0; i < accounts.size() * 2; ++i)
            captions.push_back({name + "第" + std::to_string(i + 1) + "条", "", "", "", "批量导入"});
        g.copywriting_items = captions;
        const auto path = context->task_service->generate(g).begin()->second;
        // The same settings go into the generated workbook and into the registered batch, so the
        // two cannot disagree.
        store->register_task_batch(name, {path.filename().string()}, "顺序发布", 1, settings, names);
        return path.string();
    }
    // The window takes ownership of the pages, so plain pointers to them are kept before the move.
    // They are valid only as long as the window lives.
    TaskListPage& open() {
        ConsolePages pages;
        auto p = std::make_unique<TaskListPage>(*context);
        auto* page = p.get();
        pages[1] = std::move(p);
        PublishRecordsServices services;
        // Retries go to the context's own queue, so a row sent again from the records page runs
        // the same way as a normal start and run_until_idle waits for it too.
        services.retries = context->task_queue.get();
        auto r = std::make_unique<PublishRecordsPage>(*context, services);
        records_page = r.get();
        pages[2] = std::move(r);
        window = std::make_unique<MainWindow>(*context, std::move(pages));
        window->page(2);  // built now, as the tests read their widgets without showing them
        window->page(3);
        window->show();
        return *page;
    }
    // Runs the event loop (the window's 250 ms tick drains the workers) until nothing is queued or running.
    bool run_until_idle(int seconds) {
        QElapsedTimer t;
        t.start();
        // A run that takes too long returns false instead of hanging, so callers assert on the
        // result. A limit of 120 seconds is 120000 ms here.
        while (t.elapsed() < seconds * 1000) {
            QApplication::processEvents(QEventLoop::AllEvents, 100);
            if (!context->task_queue->board().busy()) {
                // The queue's state is written out before returning, since the tests read the
                // store straight afterwards.
                context->task_queue->flush_state();
                return true;
            }
        }
        return false;
    }
    // One worker at a time: the imitation keeps one work list for every session, so two accounts posting at once
    // would see each other's works where each expects its own.
    void start_publish(const std::vector<Account>& ticked, bool dry_run) {
        // Both callbacks capture copies, because they stay in the starter after this function has
        // returned and its arguments are gone.
        context->task_starter->selected_accounts = [ticked] { return ticked; };
        context->task_starter->run_options = [dry_run] { return RunOptions{1, true, dry_run}; };
        // One Yes is laid ready for the question before a real run. A dry run asks nothing and
        // leaves it unused.
        answers = {QMessageBox::Yes};
        context->task_starter->start_publish();
    }
    std::vector<PublishRecord> records() { return context->publish_record_store->list_records(); }
    // The list is refreshed first, then the row is found by file name in column 1 and its state
    // read from column 6. With no matching row the result is an empty string, which fails the
    // comparison in the tests.
    QString list_state(TaskListPage& page, const std::string& path) {
        page.refresh_task_page();
        for (int r = 0; r < page.task_table->rowCount(); ++r)
            if (page.task_table->item(r, 1)->text() == QString::fromStdString(fs::path(path).filename().string()))
                return page.task_table->item(r, 6)->text();
        return {};
    }

    TempConsole console;
    fs::path dir;
    imitation::CreatorCentre centre;
    JsonStore* store = nullptr;
    std::unique_ptr<ConsoleContext> context;
    std::unique_ptr<MainWindow> window;
    PublishRecordsPage* records_page = nullptr;
    std::vector<Prompt> prompts;
    std::deque<QMessageBox::StandardButton> answers;

private:
    std::unique_ptr<Prompter> previous_;
};

TEST_F(TaskConsoleEndToEnd, StartingTheTickedAccountsPublishesEveryRowOnce) {
    const Account a = account("甲", true), b = account("乙", true);
    const auto path = workbook("春季任务", {a, b});
    auto& page = open();
    start_publish({a, b}, false);
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_EQ(prompts[0].title, "确认真实发布");
    ASSERT_TRUE(run_until_idle(240));

    EXPECT_EQ(centre.posts().size(), 4u) << "every row exactly once";
    const auto recs = records();
    ASSERT_EQ(recs.size(), 4u);
    // Four records alone would not prove four rows, since one row could be recorded twice and
    // another left out. The set of account and row pairs would then hold only three entries.
    std::set<std::pair<std::string, std::int64_t>> rows;
    for (const auto& r : recs) {
        EXPECT_EQ(r.status, "成功") << r.account_name << " " << r.row_index << " " << r.failure_reason;
        rows.insert({r.account_name, r.row_index});
    }
    EXPECT_EQ(rows.size(), 4u);
    EXPECT_EQ(list_state(page, path), "已完成");
    EXPECT_EQ(store->task_progress_snapshot("春季任务.xlsx")["published"], 4);
    window->refresh_dashboard();
    EXPECT_EQ(window->dashboard_labels[0]->text(), "4");
    EXPECT_TRUE(page.task_log->toPlainText().contains("全部排队任务已经执行结束。"));
}

TEST_F(TaskConsoleEndToEnd, ATaskMadeInTheWizardIsPublishedByTheQueue) {
    imitation::CreatorBehaviour b;
    // The new behaviour replaces the whole one from SetUp, so the short upload time has to be set
    // again along with the collections.
    b.upload_ms = 200;
    b.collections = {"夏季合集", "秋季合集"};
    centre.set_behaviour(b);
    const Account a = account("甲", true);
    const fs::path folder = dir / "素材" / "向导";
    fs::create_directories(folder);
    std::ofstream(folder / "片段0.mp4") << "video";
    {
        // The wizard lives in its own block, so it is gone before the main window is opened.
        PublishTaskDialog wizard(*context->task_service, store, context->background_tasks, store->accounts());
        wizard.show();
        // The folder scan runs in the background, so events must be processed until the material
        // step is no longer busy. The click after it would otherwise come too early.
        auto settle = [&] {
            while (wizard.material->busy()) QApplication::processEvents(QEventLoop::AllEvents, 20);
        };
        wizard.task_name->setText(QStringLiteral("向导任务"));
        // Two clicks lead to the material step, the third starts the scan and the fourth moves on
        // to the settings, which is step 3.
        wizard.next_button->click();
        wizard.next_button->click();
        wizard.material->folder_path->setText(QString::fromStdString(folder.string()));
        wizard.next_button->click();  // the scan
        settle();
        wizard.next_button->click();
        ASSERT_EQ(wizard.step, 3);
        wizard.settings->interval->setText(QStringLiteral("0"));
        wizard.settings->copywriting->caption_edit->setPlainText(QStringLiteral("向导发布的第一条"));
        wizard.settings->collection_enabled->setChecked(true);
        wizard.settings->collection_name->setText(QStringLiteral("秋季合集"));
        wizard.next_button->click();
        // If the wizard was not accepted, the text of its last box is printed as the likely
        // reason.
        ASSERT_EQ(wizard.result(), QDialog::Accepted) << (prompts.empty() ? "" : prompts.back().text.toStdString());
    }
    // The wizard's workbook is named after the task, so its path can be put together from the name
    // typed above.
    const std::string path = (context->task_service->task_dir / "向导任务.xlsx").string();
    auto& page = open();
    prompts.clear();
    start_publish({a}, false);
    ASSERT_TRUE(run_until_idle(120));

    ASSERT_EQ(centre.posts().size(), 1u);
    EXPECT_NE(centre.posts()[0].value("description", std::string()).find("向导发布的第一条"), std::string::npos);
    EXPECT_EQ(centre.posts()[0].value("collection", std::string()), "秋季合集");  // the wizard's collection reached the page
    ASSERT_EQ(records().size(), 1u);
    EXPECT_EQ(records()[0].status, "成功") << records()[0].failure_reason;
    EXPECT_EQ(list_state(page, path), "已完成");
}

TEST_F(TaskConsoleEndToEnd, TheSafetySwitchPublishesNothing) {
    const Account a = account("甲", true);
    const auto path = workbook("安全测试", {a});
    auto& page = open();
    start_publish({a}, true);
    EXPECT_TRUE(prompts.empty()) << "a dry run asks nothing";
    ASSERT_TRUE(run_until_idle(120));
    EXPECT_TRUE(centre.posts().empty());
    EXPECT_TRUE(records().empty());
    // A dry run ends in the same state as a real one, though it leaves neither a post nor a
    // record.
    EXPECT_EQ(list_state(page, path), "已完成");
}

TEST_F(TaskConsoleEndToEnd, ALoggedOutAccountEndsFailedWithTheReason) {
    const Account c = account("丙", false);
    const auto path = workbook("掉线", {c});
    auto& page = open();
    start_publish({c}, false);
    ASSERT_TRUE(run_until_idle(120));
    EXPECT_TRUE(centre.posts().empty());
    // The run still ends by itself and the queue becomes idle. The failure shows as a state in the
    // list and as a stored reason under the workbook's file name.
    EXPECT_EQ(list_state(page, path), "异常");
    const json error = store->task_error("掉线.xlsx");
    EXPECT_NE(error.value("reason", "").find("账号登录已失效，请重新扫码登录。"), std::string::npos) << error.dump();
}

// An HTTP proxy of its own on a free port, logging every request it forwards.
class Tinyproxy {
public:
    // Writes a config file, starts the program and waits until its log says it is listening, at
    // most 100 times 50 ms, about 5 seconds. The constructor does not report a timeout, so the
    // test checks the log once more before using the proxy.
    explicit Tinyproxy(const fs::path& folder) : port(free_tcp_port()), log_file(folder / "tinyproxy.log") {
        const fs::path conf = folder / "tinyproxy.conf";
        std::ofstream(conf) << "Port " << port << "\nListen 127.0.0.1\nTimeout 60\nMaxClients 50\nLogLevel Info\n"
                            << "LogFile \"" << log_file.string() << "\"\n";
        SpawnOptions options;
        // The -d option keeps the program in the foreground. Without it the program would detach,
        // and the process id held here would no longer be the proxy's.
        options.args = {"-d", "-c", conf.string()};
        options.stdout_mode = StdStream::Null;
        options.stderr_mode = StdStream::Null;
        pid_ = spawn_process("tinyproxy", options);
        for (int i = 0; i < 100 && log().find("listening on") == std::string::npos; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The proxy is asked to stop and gets 3 seconds to do so, after which it is killed, so none is
    // left holding its port.
    ~Tinyproxy() {
        terminate_process_tree(pid_);
        if (!wait_child(pid_, std::chrono::seconds(3))) kill_process_tree(pid_);
    }
    // The file is read afresh on each call, because the proxy goes on writing to it.
    std::string log() const {
        std::ifstream in(log_file);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    const int port;
    const fs::path log_file;

private:
    int pid_ = -1;
};

TEST_F(TaskConsoleEndToEnd, AnAccountBehindAProxyPublishesThroughIt) {
    // The proxy check needs the account service, which the other cases leave out.
    context.reset();
    // With the default options the context has its account service, which the proxy calls below go
    // through. The old context is dropped before this one is made over the same store.
    context = std::make_unique<ConsoleContext>(store, ConsoleContext::Options{});
    Tinyproxy proxy(dir);
    // The imitation listens on loopback, which a browser would otherwise reach without its proxy.
    Endpoints e = endpoints();
    e.chrome_proxy_bypass_extra = {"<-loopback>"};
    set_endpoints(e);
    ASSERT_NE(proxy.log().find("listening on"), std::string::npos) << proxy.log();
    ProxyEndpoint p;
    p.name = "本机代理";
    p.protocol = "http";
    p.host = "127.0.0.1";
    p.port = proxy.port;
    // The returned copy carries the proxy_id under which it was stored, and the group setting
    // needs that id.
    p = store_passed_proxy(context->account_service->proxies, *store, p);
    // Accounts reach their proxy through their group.
    store->set_group_proxy("未分组", p.proxy_id);
    store->set_group_proxy_enabled("未分组", true);
    const Account a = account("甲", true);
    // These two checks tell a fault in the setup, such as the group not leading to the proxy, from
    // a fault in publishing.
    ASSERT_EQ(store->effective_proxy_id(a), p.proxy_id);
    ASSERT_TRUE(context->account_service->proxies.resolve_proxy(a).has_value());
    const auto path = workbook("代理任务", {a});
    auto& page = open();
    start_publish({a}, false);
    ASSERT_TRUE(run_until_idle(240));

    EXPECT_EQ(centre.posts().size(), 2u);
    for (const auto& r : records()) EXPECT_EQ(r.status, "成功") << r.row_index << " " << r.failure_reason;
    EXPECT_EQ(records().size(), 2u);
    EXPECT_EQ(list_state(page, path), "已完成");
    // The worker's browser reached the creator centre through the proxy: the page, and each post's submit.
    const std::string traffic = proxy.log(), origin = centre.origin();
    // A client sends a plain HTTP request to its proxy with the full address in the request line,
    // so the log can be searched for the imitation's origin followed by the path.
    EXPECT_NE(traffic.find("GET " + origin + "/article/publish/video"), std::string::npos)
        << traffic << page.task_log->toPlainText().toStdString();
    std::size_t submits = 0;
    // Each search starts one character after the last hit, so every submit line is counted once.
    // Two rows must give exactly two; a repeated submit would make it three.
    for (auto at = traffic.find("POST " + origin + "/rest/publish"); at != std::string::npos;
         at = traffic.find("POST " + origin + "/rest/publish", at + 1))
        ++submits;
    EXPECT_EQ(submits, 2u) << traffic;
}

TEST_F(TaskConsoleEndToEnd, RetryOnTheRecordsPagePublishesTheFailedRowOnce) {
    const Account a = account("甲", true);
    const auto path = workbook("重发任务", {a});
    // The second row asks for a place, and the page never gets past "获取定位中": that row fails before its
    // submit, and the account's run ends there.
    context->task_service->update_task_defaults(path, json{{"添加地点(非必填)", "西湖"}}, {0});
    imitation::CreatorBehaviour b = centre.behaviour();
    b.location_delay_ms = -1;
    centre.set_behaviour(b);
    open();
    start_publish({a}, false);
    ASSERT_TRUE(run_until_idle(300));
    ASSERT_EQ(centre.posts().size(), 1u);
    const auto first = records();
    ASSERT_EQ(first.size(), 2u);
    std::map<std::int64_t, std::string> status;
    // Keying by row number makes the comparison independent of the order in which the records are
    // listed.
    for (const auto& r : first) status[r.row_index] = r.status;
    ASSERT_EQ(status, (std::map<std::int64_t, std::string>{{0, "成功"}, {1, "失败"}}));

    // The place list loads now; the operator retries the failure from its row on the records page.
    b.location_delay_ms = 0;
    centre.set_behaviour(b);
    records_page->refresh_publish_records();
    QTableWidget* table = records_page->publish_record_table;
    QPushButton* retry = nullptr;
    for (int r = 0; r < table->rowCount(); ++r)
        if (QWidget* cell = table->cellWidget(r, 8))
            for (auto* button : cell->findChildren<QPushButton*>())
                if (button->text() == "重发") {
                    ASSERT_EQ(retry, nullptr) << "only the failure offers a retry";
                    retry = button;
                }
    ASSERT_NE(retry, nullptr);
    // The question from the first run is cleared, so the single prompt expected below is the one
    // about the retry.
    prompts.clear();
    answers = {QMessageBox::Yes};
    retry->click();
    QApplication::processEvents();
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_EQ(prompts[0].title, "确认重发失败项");
    ASSERT_TRUE(run_until_idle(240));

    const auto posts = centre.posts();
    ASSERT_EQ(posts.size(), 2u) << "the published row is not posted again, the failed one once";
    // The captions differ from row to row, so different descriptions show that the second post is
    // the other row and not the first one again.
    EXPECT_NE(posts[0]["description"], posts[1]["description"]);
    EXPECT_EQ(posts[1]["location"], "西湖");
    // The pool is opened only now, after the retry, so it shows row 1 by its later success and not
    // by the earlier failure.
    TaskPoolDialog pool(QString::fromStdString(path), *context->task_service, *store, *context->publish_record_store);
    ASSERT_EQ(pool.table->rowCount(), 2);
    for (int r = 0; r < 2; ++r) EXPECT_EQ(pool.table->item(r, TaskPoolDialog::STATUS_COLUMN)->text(), "发布成功") << r;
    EXPECT_TRUE(pool.summary->text().startsWith("总进度：2 / 2")) << pool.summary->text().toStdString();
}

}  // namespace
}  // namespace qv::testing

int main(int argc, char** argv) {
    int code = 0;
    // When the queue has started this program as a worker, the work is done here and its exit code
    // returned. The check must come before QApplication and the test runner, or each worker would
    // run the whole test suite again.
    if (qv::maybe_run_worker(argc, argv, &code)) return code;
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
