#pragma once
// The page "发布任务": every workbook of the task folder with its accounts, progress, time, folder, run state and
// last error, the per-row actions, four summary cards and the page's run-log view. It keeps nothing but the ticked
// workbooks: states come from the queue, progress and errors from the state store, accounts from the task batch.
#include <functional>
#include <set>
#include <utility>
#include <vector>

#include <QMetaObject>
#include <QString>

#include "console/console_page.h"

class QCheckBox;
class QLabel;
class QTableWidget;
class QTextEdit;

namespace qv {

class ConsoleContext;
class JsonStore;
class PaginationBar;
class RunLog;
class TaskQueue;
class TaskService;
class TaskStarter;

// The windows of other parts of the task console that this page opens; an empty one is not there yet.
struct TaskPageDialogs {
    // The publish-task wizard; true when it was accepted.
    std::function<bool()> new_task;
    // The wizard in edit mode for the workbook; true when it was accepted.
    std::function<bool(const QString& task_path)> edit_task;
    // The task pool view of the workbook's rows (read already: the path is readable).
    std::function<void(const QString& task_path)> task_pool;
    // The desktop shell's open action on a folder or file; false when it failed.
    std::function<bool(const QString& path)> open_path;
};

class TaskListPage : public ConsolePage {
public:
    // The page answers the context's task-wizard requests (the top bar's and the overview's button) whether or
    // not it has been shown.
    TaskListPage(ConsoleContext& context, TaskPageDialogs dialogs = {});
    ~TaskListPage() override;

    QWidget* build(PageHost& host) override;
    void refresh() override { refresh_task_page(); }

    void open_task_wizard();
    void refresh_task_page();
    void toggle_all_tasks();
    void task_check_changed(const QString& task_path, bool ticked);
    void delete_selected_tasks();
    void open_task_pool(const QString& task_path);
    void edit_task_settings(const QString& task_path);
    void open_task_folder();

    std::set<QString> task_selected_paths;
    std::vector<std::pair<QCheckBox*, QString>> task_checks;
    QTableWidget* task_table = nullptr;
    PaginationBar* task_pagination = nullptr;
    std::vector<QLabel*> task_summary_labels;
    QTextEdit* task_log = nullptr;

private:
    QWidget* button_row(const QString& task_path, const QString& state);
    // The list, the publish records and the dashboard redraw (the queue's own hook for a change).
    void refresh_views();
    QWidget* page_ = nullptr;
    ConsoleContext& context_;
    RunLog& run_log_;
    JsonStore& store_;
    TaskService& tasks_;
    TaskQueue& queue_;
    TaskStarter& starter_;
    TaskPageDialogs dialogs_;
    QMetaObject::Connection wizard_requests_;
};

// The colour of a run state in the list.
QString task_state_colour(const QString& state);
// Which of 编辑, 开始, 暂停, 继续, 停止 a row in this state offers (任务池 always).
struct TaskRowButtons {
    bool edit, start, pause, resume, stop;
};
TaskRowButtons task_row_buttons(const QString& state);

}  // namespace qv
