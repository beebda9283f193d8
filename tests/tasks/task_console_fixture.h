/*
 * Tests of the task pages derive from the fixture here and drive the console by hand. Its set-up
 * builds the context with a factory that hands out fake workers, keeps raw pointers to the
 * context's services, and swaps in the ticking prompter. A test then makes workbooks, calls open()
 * for the window and page, starts work through the starter, and ends a fake worker and calls
 * tick() to let the queue notice. What happened is read back from the shared vectors of started
 * accounts, jobs and prompts. Teardown undoes this in reverse: window, context, then the earlier
 * prompter.
 */
#pragma once
// A console with the task list page over a temporary install folder: real state store, real task service and
// workbooks, the queue with scripted workers, and a prompter that records boxes and answers from a script (and
// can run the 250 ms tick while a question is "open").
#include <gtest/gtest.h>

#include <fstream>

#include <QApplication>
#include <QCheckBox>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>

#include "console/main_window.h"
#include "console/console_context.h"
#include "core/base/app_paths.h"
#include "core/store/json_store.h"
#include "core/workbooks/task_service.h"
#include "tasks/queue/task_queue.h"
#include "tasks/queue/task_starter.h"
#include "tasks/task_list_page.h"
#include "tests/support/recording_prompter.h"
#include "tests/support/temp_console.h"
#include "tests/tasks/queue/fake_worker_job.h"

namespace qv::testing {

class TickingPrompter : public RecordingPrompter {
public:
    using RecordingPrompter::RecordingPrompter;
    // Left empty, it does nothing and the prompter is a plain recorder.
    std::function<void()> while_asking;
    QMessageBox::StandardButton question(QWidget* parent, const QString& title, const QString& text,
                                         QMessageBox::StandardButton def) override {
        // The hook comes before the base call, so whatever it changes has happened by the time the
        // page receives its answer and goes on.
        if (while_asking) while_asking();
        return RecordingPrompter::question(parent, title, text, def);
    }
};

class TaskConsoleTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = console.path();
        std::filesystem::create_directories(dir / "素材");
        store = &console.store();
        context = std::make_unique<ConsoleContext>(
            store, ConsoleContext::Options{.account_service = false},
            [this](const nlohmann::ordered_json& job, const Account& a) {
                // Repeated starts of one account each add an entry to started and jobs, while
                // workers keeps just the newest fake for that name.
                started.push_back(a.name);
                jobs.push_back(job);
                auto w = std::make_shared<FakeWorkerJob>(a.name, journal);
                workers[a.name] = w;
                return std::shared_ptr<WorkerJob>(w);
            });
        tasks = context->task_service.get();
        queue = context->task_queue.get();
        starter = context->task_starter.get();
        auto p = std::make_unique<TickingPrompter>(&prompts, &answers);
        // The raw pointer is taken before the move gives ownership away; it stays usable until
        // TearDown swaps the prompter out.
        prompter_ = p.get();
        previous_ = set_prompter(std::move(p));
    }
    void TearDown() override {
        // The window was built on a reference to the context, so it has to go first. The prompter
        // is put back last, so a box raised during this teardown would still reach the recorder
        // and not a person.
        window.reset();
        context.reset();
        set_prompter(std::move(previous_));
    }

    // `build`: the list is built at once, as the tests read its widgets without showing it.
    MainWindow& open(TaskPageDialogs dialogs = {}, bool build = true) {
        ConsolePages pages;
        auto p = std::make_unique<TaskListPage>(*context, std::move(dialogs));
        page = p.get();
        // The list sits under key 1 here, yet the window is asked for page 2 to show it, so the
        // two numbers must not be mixed up.
        pages[1] = std::move(p);
        window = std::make_unique<MainWindow>(*context, std::move(pages));
        if (build) window->page(2);
        window->worker_timer->stop();  // the test ticks by hand
        return *window;
    }

    Account add_account(const std::string& name) { return add_stored_account(*store, dir, name, "登录正常"); }
    // A real workbook made by the task service: `per_account` videos for each account, in account order.
    std::string make_workbook(const std::string& name, const std::vector<std::string>& accounts, int per_account,
                              bool with_batch = true, const nlohmann::ordered_json& settings = nlohmann::ordered_json::object()) {
        const auto folder = dir / "素材" / name;
        std::filesystem::create_directories(folder);
        std::vector<Account> list;
        for (const auto& a : accounts) {
            // Just the name is filled in: a workbook can be made for accounts the store does not
            // hold, and tests that start work call add_account as well.
            Account acc;
            acc.name = a;
            list.push_back(acc);
        }
        // Two accounts with two videos each give v100.mp4 to v103.mp4; starting at 100 keeps the
        // names equally long, so text order and number order agree. Each stream is a temporary
        // that closes, and so writes its file, before the next one opens.
        for (std::size_t i = 0; i < accounts.size() * static_cast<std::size_t>(per_account); ++i)
            std::ofstream(folder / ("v" + std::to_string(100 + i) + ".mp4")) << "video";
        TaskGeneration g;
        g.folder = folder;
        g.accounts = list;
        g.task_name = name;
        g.task_settings = settings;
        // Takes the first workbook that comes back, so the settings must yield at least one.
        const std::string path = tasks->generate(g).begin()->second.string();
        // Without a batch the store is not told which accounts the workbook belongs to, and the
        // list shows 未识别账号 for it.
        if (with_batch)
            store->register_task_batch(name, {std::filesystem::path(path).filename().string()},
                                       settings.value("account_publish_mode", "顺序发布"),
                                       settings.value("switch_count", 1), settings, accounts);
        return path;
    }
    // One tick, and a second once the reports it drained are stored, as the window's next tick would.
    void tick() {
        queue->poll_account_workers();
        queue->flush_state();
        queue->poll_account_workers();
        // Lets posted events run before the test reads the widgets.
        QApplication::processEvents();
    }
    // Column 8 holds the action buttons, and the row must exist, as the cell is used unchecked. An
    // unknown text gives null.
    QPushButton* row_button(int row, const QString& text) {
        QWidget* cell = page->task_table->cellWidget(row, 8);
        for (auto* b : cell->findChildren<QPushButton*>())
            if (b->text() == text) return b;
        return nullptr;
    }
    // Looks through the rows of the page now shown, comparing file names without their folder; a
    // workbook on another page gives -1.
    int row_of(const std::string& path) {
        for (int r = 0; r < page->task_table->rowCount(); ++r)
            if (page->task_table->item(r, 1)->text() == QString::fromStdString(std::filesystem::path(path).filename().string()))
                return r;
        return -1;
    }

    // Declared first and so destroyed last, after the members that use its folder and store.
    TempConsole console;
    std::filesystem::path dir;
    JsonStore* store = nullptr;
    std::unique_ptr<ConsoleContext> context;
    // This pointer and the next two belong to the context and dangle once TearDown has reset it.
    TaskService* tasks = nullptr;
    TaskQueue* queue = nullptr;
    TaskStarter* starter = nullptr;
    std::unique_ptr<MainWindow> window;
    // Owned by the window; null until open() is called.
    TaskListPage* page = nullptr;
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    std::map<std::string, std::shared_ptr<FakeWorkerJob>> workers;
    std::vector<std::string> started;
    std::vector<nlohmann::ordered_json> jobs;
    std::vector<Prompt> prompts;
    // Must be filled before the step that asks, in the order of the questions.
    std::deque<QMessageBox::StandardButton> answers;
    TickingPrompter* prompter_ = nullptr;

private:
    std::unique_ptr<Prompter> previous_;
};

}  // namespace qv::testing
