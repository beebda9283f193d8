#pragma once
// The two commands that turn task workbooks into queued jobs: a task row's "开始" (one workbook, every account it
// names) and the settings page's "开始运行选中账号" (every workbook, the accounts ticked in the account centre).
// Both take the run options from the settings page, save the worker count and the headless choice, and ask before
// every real run. Boxes go through the injected prompts, so this runs and is tested without a window.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/base/records.h"
#include "core/workbooks/task_row.h"

namespace qv {

class JsonStore;
class TaskQueue;
class TaskService;

struct RunOptions {
    int worker_count = 5;
    bool headless = true;
    bool dry_run = false;
};

enum class PromptKind { Information, Warning, Critical };

struct StarterPrompts {
    std::function<void(PromptKind, const std::string& title, const std::string& text)> tell;
    // Yes/No; `warning_style` shows a warning box whose default is No. No hook answers No.
    std::function<bool(const std::string& title, const std::string& text, bool warning_style)> ask;
};

// A workbook that the spreadsheet program holds (it cannot be read for lack of permission).
class WorkbookInUse : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
// TaskService::read_task, with a refused read reported as WorkbookInUse.
std::vector<TaskRow> read_task_workbook(const std::filesystem::path& path);

class TaskStarter {
public:
    TaskStarter(TaskQueue& queue, TaskService& tasks, JsonStore& store);

    StarterPrompts prompts;
    // The settings page's worker count, headless and safety choices; the stored settings until it exists.
    std::function<RunOptions()> run_options;
    // The accounts ticked in the account centre, in stored order.
    std::function<std::vector<Account>()> selected_accounts;
    std::function<void()> show_account_page;

    void execute_task_file(const std::string& task_path);
    void start_publish();
    void stop_all_tasks();

private:
    RunOptions options();
    void save_options(const RunOptions& o);
    bool enqueue(const std::string& task_path, const Account& account, const RunOptions& o,
                 const std::vector<TaskRow>& rows);
    void tell(PromptKind kind, const std::string& title, const std::string& text);
    bool ask(const std::string& title, const std::string& text, bool warning_style);

    TaskQueue& queue_;
    TaskService& tasks_;
    JsonStore& store_;
};

}  // namespace qv
