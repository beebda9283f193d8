/*
 * Builds the task list page and carries out its actions against the queue, the state store and the
 * workbook folder. The widgets come from build; refresh_task_page then rereads the folder and
 * redraws the shown slice, and does nothing until build has run. Row buttons pass a workbook path
 * on to the queue, the starter or a dialog, and a redraw replaces those buttons. Ticks are kept as
 * paths, so they outlive the check boxes that show them. The queue is asked by full path, the
 * store by bare file name. Deleting, editing and creating a task end in refresh_views.
 */
#include "tasks/task_list_page.h"

#include <algorithm>
#include <filesystem>
#include <map>

#include <QApplication>
#include <QCheckBox>
#include <QDateTime>
#include <QDesktopServices>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QTextEdit>
#include <QUrl>
#include <QVBoxLayout>

#include "console/console_context.h"
#include "console/pagination_bar.h"
#include "console/prompter.h"
#include "console/readable_table.h"
#include "console/style_sheet.h"
#include "core/store/json_store.h"
#include "core/workbooks/task_service.h"
#include "tasks/queue/task_queue.h"
#include "tasks/queue/task_starter.h"

namespace qv {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

QString q(const std::string& s) { return QString::fromStdString(s); }
std::string s(const QString& t) { return t.toStdString(); }
QString file_of(const QString& path) { return QFileInfo(path).fileName(); }

void set_spec_name(QObject* o, const char* name) { o->setProperty("spec_name", QString::fromLatin1(name)); }

// "第 {row} 条 · {stage}：{reason}" and the tool tip with the advice; empty for no stored error.
std::pair<QString, QString> error_text(const json& error) {
    // Works on the stored object alone: row 3, stage "上传" and reason "超时" give "第 3 条 · 上传：超时". An
    // empty stage or reason gets a general wording, so the cell never shows a bare colon.
    if (!error.is_object() || error.empty()) return {};
    QString text;
    long long row = 0;
    // The row prefix is left out unless the row is a whole number above zero, so an error that
    // belongs to no single row starts directly with its stage.
    if (error.contains("row") && whole_number(error["row"], row) && row > 0)
        text = QStringLiteral("第 %1 条 · ").arg(row);
    const std::string stage = error.value("stage", "");
    const std::string reason = error.value("reason", "");
    text += q(stage.empty() ? "任务执行" : stage) + QStringLiteral("：") + q(reason.empty() ? "未知异常" : reason);
    QString tip = text;
    const std::string advice = error.value("advice", "");
    if (!advice.empty()) tip += QStringLiteral("\n处理建议：") + q(advice);
    return {text, tip};
}

}  // namespace

// States missing from the map, "未开始" among them, fall back to grey. The keys are the exact state
// texts that the queue returns, so a reworded state silently turns grey here.
QString task_state_colour(const QString& state) {
    static const std::map<QString, QString> colours = {
        {QStringLiteral("排队中"), QStringLiteral("#7a63d2")}, {QStringLiteral("执行中"), QStringLiteral("#25a56a")},
        {QStringLiteral("已暂停"), QStringLiteral("#d99022")}, {QStringLiteral("已停止"), QStringLiteral("#e6534d")},
        {QStringLiteral("已完成"), QStringLiteral("#3976c7")}, {QStringLiteral("异常"), QStringLiteral("#e6534d")},
        {QStringLiteral("今日已达上限"), QStringLiteral("#d18b19")},
    };
    auto it = colours.find(state);
    return it == colours.end() ? QStringLiteral("#8c95a6") : it->second;
}

// The five values are positional and must keep the field order of TaskRowButtons: edit, start,
// pause, resume, stop. For example "执行中" gives false, false, true, false, true, while "异常" allows
// edit, start and stop. Edit is tested by exclusion, so a state not named here can still be edited
// but offers none of the other four.
TaskRowButtons task_row_buttons(const QString& state) {
    auto in = [&](std::initializer_list<const char*> words) {
        return std::any_of(words.begin(), words.end(), [&](const char* w) { return state == QString::fromUtf8(w); });
    };
    return {!in({"排队中", "执行中", "已暂停"}), in({"未开始", "已停止", "已完成", "异常", "今日已达上限"}), in({"执行中"}),
            in({"已暂停"}), in({"排队中", "执行中", "已暂停", "异常"})};
}

// The services are dereferenced here, so the context must already hold the task service, queue and
// starter when the page is made. A missing open_path is replaced by the desktop's own open action,
// which is why open_task_folder calls it without a test; the other dialogs may stay empty and are
// tested at each use.
TaskListPage::TaskListPage(ConsoleContext& context, TaskPageDialogs dialogs)
    : context_(context),
      run_log_(context.run_log),
      store_(context.store()),
      tasks_(*context.task_service),
      queue_(*context.task_queue),
      starter_(*context.task_starter),
      dialogs_(std::move(dialogs)) {
    if (!dialogs_.open_path)
        dialogs_.open_path = [](const QString& path) { return QDesktopServices::openUrl(QUrl::fromLocalFile(path)); };
    // The receiver is the context's request object, not this page, so Qt does not drop the
    // connection when the page goes. The handle is kept for the destructor, because the lambda
    // holds this.
    wizard_requests_ = QObject::connect(&context_.requests, &ConsoleRequests::task_wizard_requested, &context_.requests,
                                        [this] { open_task_wizard(); });
}

TaskListPage::~TaskListPage() { QObject::disconnect(wizard_requests_); }

// Creates the widgets with empty contents; the rows and the card numbers come from
// refresh_task_page. page_ is set first because it is the parent of the message boxes and the
// receiver of the row buttons' clicks.
QWidget* TaskListPage::build(PageHost& host) {
    auto [page, layout] = host.page_container();
    page_ = page;

    auto* banner = card_frame(page);
    auto* banner_layout = new QHBoxLayout(banner);
    auto* banner_text = new QLabel(QStringLiteral("<b style='font-size:20px'>发布任务</b><br><span style='color:#8c95a6'>"
                                                  "按照账号、素材和发布规则创建任务，由调度器自动分配并发队列。</span>"),
                                   banner);
    banner_text->setWordWrap(true);
    banner_layout->addWidget(banner_text, 1);
    auto* new_task = styled_button(QStringLiteral("＋ 新建发布任务"), "primary", banner);
    QObject::connect(new_task, &QPushButton::clicked, new_task, [this] { open_task_wizard(); });
    banner_layout->addWidget(new_task);
    layout->addWidget(banner);

    auto* cards = new QHBoxLayout();
    // The order of these titles is tied to the values array at the end of refresh_task_page, which
    // fills the labels by position. A card added or moved here needs the same change there.
    for (const char* title : {"运行中", "待执行", "任务表格", "异常任务"}) {
        auto* c = card_frame(page);
        auto* c_layout = new QVBoxLayout(c);
        c_layout->addWidget(new QLabel(QString::fromUtf8(title), c));
        auto* value = named_label(QStringLiteral("0"), "title", c);
        c_layout->addWidget(value);
        task_summary_labels.push_back(value);
        cards->addWidget(c);
    }
    layout->addLayout(cards);

    auto* panel = card_frame(page);
    auto* panel_layout = new QVBoxLayout(panel);
    auto* head = new QHBoxLayout();
    head->addWidget(new QLabel(QStringLiteral("<b>已生成的发布任务</b>"), panel));
    auto* toggle = new QPushButton(QStringLiteral("全选 / 取消全选"), panel);
    QObject::connect(toggle, &QPushButton::clicked, toggle, [this] { toggle_all_tasks(); });
    head->addWidget(toggle);
    auto* remove = styled_button(QStringLiteral("删除所选任务"), "danger", panel);
    // Queued, so the button's click handling has finished before the deletion opens its question
    // box and runs a nested event loop.
    QObject::connect(remove, &QPushButton::clicked, remove, [this] { delete_selected_tasks(); }, Qt::QueuedConnection);
    head->addWidget(remove);
    head->addStretch(1);
    auto* folder = new QPushButton(QStringLiteral("打开任务表格目录"), panel);
    QObject::connect(folder, &QPushButton::clicked, folder, [this] { open_task_folder(); });
    head->addWidget(folder);
    panel_layout->addLayout(head);

    // Column 0 holds the tick box, columns 1 to 7 plain text and column 8 the button row.
    // refresh_task_page writes to these positions by number.
    task_table = readable_table(new QTableWidget(0, 9, panel));
    set_spec_name(task_table, "task_table");
    task_table->setHorizontalHeaderLabels({QStringLiteral("选择"), QStringLiteral("任务表格"), QStringLiteral("账号"),
                                           QStringLiteral("已发 / 未发"), QStringLiteral("更新时间"),
                                           QStringLiteral("保存位置"), QStringLiteral("执行状态"),
                                           QStringLiteral("异常原因"), QStringLiteral("任务操作")});
    task_table->verticalHeader()->setVisible(false);
    task_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    QHeaderView* header = task_table->horizontalHeader();
    // This form sets the mode of all columns, so it has to come before the calls for columns 0, 6
    // and 8, which would otherwise be overwritten.
    header->setSectionResizeMode(QHeaderView::Stretch);
    header->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    header->setSectionResizeMode(6, QHeaderView::ResizeToContents);
    header->setSectionResizeMode(8, QHeaderView::Fixed);
    // The fixed width leaves room for the 568 px minimum of button_row. A wider or additional
    // button there needs this number raised as well.
    task_table->setColumnWidth(8, 580);
    panel_layout->addWidget(task_table, 1);
    task_pagination = new PaginationBar(10, {10, 30, 50, 100, 0}, panel);
    set_spec_name(task_pagination, "task_pagination");
    // A change of page or page size goes through the full refresh, so the folder is read again and
    // the slice is cut from the current list.
    QObject::connect(task_pagination, &PaginationBar::changed, task_pagination, [this] { refresh_task_page(); });
    panel_layout->addWidget(task_pagination);
    layout->addWidget(panel, 1);

    auto* log_panel = card_frame(page);
    auto* log_layout = new QVBoxLayout(log_panel);
    auto* log_head = new QHBoxLayout();
    log_head->addWidget(new QLabel(QStringLiteral("<b>运行日志</b>"), log_panel));
    log_head->addStretch(1);
    auto* clear = new QPushButton(QStringLiteral("清空显示"), log_panel);
    log_head->addWidget(clear);
    log_layout->addLayout(log_head);
    task_log = new QTextEdit(log_panel);
    set_spec_name(task_log, "task_log");
    task_log->setReadOnly(true);
    task_log->setPlaceholderText(QStringLiteral("任务开始后，将在这里实时显示浏览器连接、素材处理、发布结果和错误原因。"));
    task_log->setMinimumHeight(90);
    task_log->setMaximumHeight(140);
    // Empties the text view alone; nothing is called on the run log itself.
    QObject::connect(clear, &QPushButton::clicked, task_log, &QTextEdit::clear);
    run_log_.attach_view(task_log);
    log_layout->addWidget(task_log);
    layout->addWidget(log_panel);
    return page;
}

// Returns a widget without a parent; setCellWidget hands it to the table, which then owns it. It
// can be used only after build, since the clicks are delivered to page_.
QWidget* TaskListPage::button_row(const QString& task_path, const QString& state) {
    auto* row = new QWidget();
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(3, 2, 3, 2);
    layout->setSpacing(4);
    // The minimum widths add up to 112 + 5 × 84 = 532 px; five gaps of 4 px and the side margins
    // of 3 px each bring that to 558, which fits in 568.
    row->setMinimumWidth(568);
    // Buttons a little lower than the console's 48 px, so a row's six fit its 60 px line; disabled ones greyed,
    // so a state's actions read at a glance.
    row->setStyleSheet(QStringLiteral(
        "QPushButton { min-height: 34px; max-height: 34px; padding: 0 10px; }"
        "QPushButton:disabled { color: #b8bfcc; background: #f5f6f8; border-color: #e6e9ef; }"
        "QPushButton#primary:disabled { color: white; background: #ffc4c1; }"
        "QPushButton#danger:disabled { color: #f2b3b0; background: #fffafa; border-color: #ffe6e4; }"));
    const TaskRowButtons on = task_row_buttons(state);
    // Queued: a slot may open a question box, during which the 250 ms tick can rebuild this row and its buttons.
    auto add = [&](const char* text, const char* style, bool enabled, int min_width, std::function<void()> action) {
        auto* b = styled_button(QString::fromUtf8(text), style, row);
        b->setMinimumWidth(min_width);
        b->setEnabled(enabled);
        // The receiver is page_ rather than the button. A queued call is posted to its receiver,
        // so a click still arrives if a redraw deletes the button in between; with the button as
        // receiver it would be dropped.
        QObject::connect(b, &QPushButton::clicked, page_, std::move(action), Qt::QueuedConnection);
        layout->addWidget(b);
    };
    // The path is captured by value in both string types, QString for this page's methods and
    // std::string for the queue and the starter, since the lambdas run long after this call has
    // returned.
    const std::string path = s(task_path);
    add("任务池", nullptr, true, 112, [this, task_path] { open_task_pool(task_path); });
    add("编辑", nullptr, on.edit, 84, [this, task_path] { edit_task_settings(task_path); });
    add("开始", "primary", on.start, 84, [this, path] { starter_.execute_task_file(path); });
    add("暂停", nullptr, on.pause, 84, [this, path] { queue_.pause_task(path); });
    add("继续", nullptr, on.resume, 84, [this, path] { queue_.resume_task(path); });
    add("停止", "danger", on.stop, 84, [this, path] { queue_.stop_task(path); });
    return row;
}

// Rebuilds the visible rows from scratch and recounts the cards. It can be called at any time:
// before build there is no table and it returns at once.
void TaskListPage::refresh_task_page() {
    if (!task_table) return;
    std::vector<fs::path> files;
    try {
        files = tasks_.task_files();
    } catch (const std::exception&) {
        // The task folder is gone: nothing to list.
    }
    std::vector<QString> paths;
    for (const auto& f : files) paths.push_back(q(f.string()));
    // Forgets ticks whose workbook is no longer listed, so a later deletion cannot name a file
    // that has vanished. With ticks on a and b and only a in the folder, a remains. The comparison
    // is on the exact path text, and an empty listing clears every tick.
    for (auto it = task_selected_paths.begin(); it != task_selected_paths.end();)
        it = std::find(paths.begin(), paths.end(), *it) == paths.end() ? task_selected_paths.erase(it) : std::next(it);

    const std::vector<QString> shown = task_pagination->page_slice(paths);
    // The old boxes are silenced and their pointers dropped before the table discards its cell
    // widgets. That way no signal from a dying box alters the tick set and task_checks holds no
    // dangling pointer.
    for (auto& [box, path] : task_checks) box->blockSignals(true);
    task_checks.clear();
    task_table->clearContents();
    task_table->setRowCount(static_cast<int>(shown.size()));
    for (int r = 0; r < static_cast<int>(shown.size()); ++r) {
        const QString path = shown[static_cast<std::size_t>(r)];
        // Progress and errors are looked up under the bare file name, while the queue calls below
        // take the full path. Mixing up the two keys finds nothing.
        const std::string file = s(file_of(path));
        auto* tick_cell = new QWidget();
        auto* tick_layout = new QHBoxLayout(tick_cell);
        tick_layout->setContentsMargins(8, 0, 0, 0);
        auto* box = new QCheckBox(tick_cell);
        // Set before the signal is connected, so restoring a tick does not report back as a user
        // change.
        box->setChecked(task_selected_paths.count(path) > 0);
        QObject::connect(box, &QCheckBox::stateChanged, box,
                         [this, path](int state) { task_check_changed(path, state != Qt::Unchecked); });
        tick_layout->addWidget(box);
        task_table->setCellWidget(r, 0, tick_cell);
        task_checks.emplace_back(box, path);

        QStringList names;
        for (const auto& n : queue_.cached_task_account_names(s(path))) names << q(n);
        // These defaults let one unreadable entry cost only its own cells: if the progress read
        // throws, the row shows zeros and no error. If only the error read throws, the counts read
        // before it are kept.
        long long published = 0, total = 0;
        json error;
        try {
            const json progress = store_.task_progress_snapshot(file);
            whole_number(progress.value("published", json(0)), published);
            whole_number(progress.value("total", json(0)), total);
            error = store_.task_error(file);
        } catch (const std::exception&) {
        }
        const QFileInfo info(path);
        const QString state = q(queue_.task_state(s(path)));
        const auto [error_cell, error_tip] = error_text(error);
        // The seven texts go to columns 1 to 7 in this order. The open count is held at zero, so 7
        // published out of a stored total of 5 shows 未发 0 instead of -2.
        const QString cells[] = {
            info.fileName(),
            names.isEmpty() ? QStringLiteral("未识别账号") : names.join(QStringLiteral("、")),
            QStringLiteral("已发 %1 / 未发 %2").arg(published).arg(std::max(0LL, total - published)),
            info.lastModified().toString(QStringLiteral("yyyy-MM-dd HH:mm")),
            info.absolutePath(),
            state,
            error_cell,
        };
        for (int c = 0; c < 7; ++c) task_table->setItem(r, c + 1, new QTableWidgetItem(cells[c]));
        // The state is the sixth text and the error the seventh, so they sit in columns 6 and 7.
        // Both items exist only after the loop above.
        task_table->item(r, 6)->setForeground(QColor(task_state_colour(state)));
        task_table->item(r, 7)->setToolTip(error_tip);
        task_table->setCellWidget(r, 8, button_row(path, state));
    }

    // Counts over all listed workbooks, not just the shown slice, so the cards do not change when
    // the user turns the page.
    int running = 0, waiting = 0, failed = 0;
    for (const auto& path : paths) {
        const QString state = q(queue_.task_state(s(path)));
        running += state == QStringLiteral("执行中");
        waiting += state == QStringLiteral("排队中");
        failed += state == QStringLiteral("异常");
    }
    const int values[] = {running, waiting, static_cast<int>(paths.size()), failed};
    for (std::size_t i = 0; i < task_summary_labels.size(); ++i) task_summary_labels[i]->setText(QString::number(values[i]));
}

// Keeps the tick under the path, not the row number, so it still belongs to the right workbook
// after sorting, paging or a rebuild.
void TaskListPage::task_check_changed(const QString& task_path, bool ticked) {
    if (ticked)
        task_selected_paths.insert(task_path);
    else
        task_selected_paths.erase(task_path);
}

// Acts on the boxes currently shown; ticks on other pages stay as they are. With two of three
// boxes ticked, all three become ticked, and the next click clears them.
void TaskListPage::toggle_all_tasks() {
    if (task_checks.empty()) return;
    const bool all = std::all_of(task_checks.begin(), task_checks.end(), [](const auto& c) { return c.first->isChecked(); });
    const auto checks = task_checks;
    // Each setChecked that changes a box runs task_check_changed at once, so the tick set follows
    // without being touched here.
    for (const auto& [box, path] : checks) box->setChecked(!all);
}

void TaskListPage::open_task_folder() {
    const QString folder = q(tasks_.task_dir.string());
    if (!dialogs_.open_path(folder))
        prompter().warning(page_, QStringLiteral("无法打开目录"), QStringLiteral("系统未能打开目录：\n") + folder);
}

// Works in two passes: the ticked workbooks are split into deletable and blocked, and after the
// question each deletable one is tested again and removed. One failure does not stop the rest;
// what was left over is reported in a single warning at the end.
void TaskListPage::delete_selected_tasks() {
    // A copy is needed because the deletion loop erases from task_selected_paths as it goes.
    std::vector<QString> ticked(task_selected_paths.begin(), task_selected_paths.end());
    std::sort(ticked.begin(), ticked.end());
    if (ticked.empty()) {
        prompter().information(page_, QStringLiteral("未选择任务"), QStringLiteral("请先勾选需要删除的任务。"));
        return;
    }
    // A workbook counts as blocked as soon as one of its worker keys is running, even if its other
    // accounts are idle. Jobs that merely wait in the queue do not block it.
    auto blocked_now = [this](const QString& path) {
        for (const auto& key : queue_.task_worker_keys(s(path)))
            if (queue_.board().is_running(key)) return true;
        return false;
    };
    std::vector<QString> deletable, blocked;
    for (const auto& path : ticked) (blocked_now(path) ? blocked : deletable).push_back(path);
    // Stops here only if nothing can be deleted. In a mixed selection the blocked ones are carried
    // along to the closing warning.
    if (deletable.empty()) {
        prompter().warning(page_, QStringLiteral("任务正在执行"),
                           QStringLiteral("所选任务都在执行、暂停或停止处理中，请等待任务线程结束后再删除。"));
        return;
    }
    QStringList lines;
    for (const auto& path : deletable) lines << QStringLiteral("• ") + file_of(path);
    // Any answer other than Yes, closing the box included, deletes nothing. The file list is
    // inserted by the last arg call, so a "%1" inside a file name is not taken for a placeholder.
    if (prompter().question(page_, QStringLiteral("删除所选任务"),
                            QStringLiteral("确定删除以下 %1 个任务表格吗？\n\n%2\n\n将删除任务 Excel 和对应发布进度，但不会删除账号或浏览器分身。")
                                .arg(deletable.size())
                                .arg(lines.join(QStringLiteral("\n"))),
                            QMessageBox::No) != QMessageBox::Yes)
        return;
    QStringList deleted, failures;
    for (const auto& path : deletable) {
        // A job may have started while the question was open.
        if (blocked_now(path)) {
            blocked.push_back(path);
            continue;
        }
        // The board drops the workbook's keys before the file goes.
        for (const auto& key : queue_.task_worker_keys(s(path))) queue_.board().forget(key);
        const std::string file = s(file_of(path));
        try {
            std::error_code ec;
            fs::remove(s(path), ec);
            // Turns the error code into an exception, so a failed removal skips the store calls
            // and keeps both progress and tick for another try. A file that is already missing
            // sets no error code, so its stored data is still cleared.
            if (ec) throw std::runtime_error(ec.message());
            store_.delete_task_progress(file);
            store_.clear_task_error(file);
            store_.delete_task_batch_member(file);
            task_selected_paths.erase(path);
            deleted << file_of(path);
        } catch (const std::exception& e) {
            failures << file_of(path) + QStringLiteral("：") + QString::fromUtf8(e.what());
        }
    }
    if (!deleted.isEmpty()) run_log_.append(QStringLiteral("已删除任务：") + deleted.join(QStringLiteral("、")));
    // Redraws before the warning below opens, so the list behind the box already shows the result.
    refresh_views();
    queue_.pump_task_queue();
    if (!blocked.empty() || !failures.isEmpty()) {
        QStringList parts;
        if (!blocked.empty()) {
            QStringList b;
            for (const auto& path : blocked) b << QStringLiteral("• ") + file_of(path);
            parts << QStringLiteral("以下任务仍在执行，未删除：\n") + b.join(QStringLiteral("\n"));
        }
        if (!failures.isEmpty()) parts << QStringLiteral("以下任务删除失败：\n") + failures.join(QStringLiteral("\n"));
        prompter().warning(page_, QStringLiteral("部分任务未删除"), parts.join(QStringLiteral("\n\n")));
    }
}

// Reads the workbook once as a trial and discards the rows, so a locked or broken file ends in a
// message here and not in an exception from the pool view.
void TaskListPage::open_task_pool(const QString& task_path) {
    try {
        read_task_workbook(s(task_path));
    } catch (const WorkbookInUse&) {
        prompter().warning(page_, QStringLiteral("任务表格正在使用"),
                           QStringLiteral("无法读取任务池。请先在 Excel 中保存并关闭表格，然后重试。"));
        return;
    } catch (const std::exception& e) {
        prompter().warning(page_, QStringLiteral("任务池读取失败"), QString::fromUtf8(e.what()));
        return;
    }
    if (dialogs_.task_pool) dialogs_.task_pool(task_path);
}

void TaskListPage::edit_task_settings(const QString& task_path) {
    // Asked again although the button is greyed for active tasks, because the button shows the
    // state at the last redraw and the task may have been queued since.
    if (queue_.task_active(s(task_path))) {
        prompter().warning(page_, QStringLiteral("任务正在运行"), QStringLiteral("执行中或排队中的任务不能编辑，请先停止该任务。"));
        return;
    }
    if (!QFileInfo::exists(task_path)) {
        prompter().warning(page_, QStringLiteral("任务不存在"), QStringLiteral("找不到任务表格：") + file_of(task_path));
        return;
    }
    // A cancelled or absent dialog leaves without a log line or redraw, so the log names saved
    // edits only.
    if (!dialogs_.edit_task || !dialogs_.edit_task(task_path)) return;
    run_log_.append(QStringLiteral("已保存任务发布设置：%1；未发布行已更新，发布进度保持不变").arg(file_of(task_path)));
    refresh_views();
}

void TaskListPage::open_task_wizard() {
    if (store_.accounts().empty()) {
        // A request can arrive before the page was built, when page_ is still null; the active
        // window then serves as parent.
        prompter().warning(page_ ? page_ : QApplication::activeWindow(), QStringLiteral("尚无账号"),
                           QStringLiteral("请先在账号中心添加并登录账号。"));
        return;
    }
    if (!dialogs_.new_task || !dialogs_.new_task()) return;
    refresh_views();
}

// The hook runs even when the page was never built and refresh_task_page returned at once, so a
// task created from elsewhere still reaches the hook's listener.
void TaskListPage::refresh_views() {
    refresh_task_page();
    if (queue_.hooks.progressed) queue_.hooks.progressed();
}

}  // namespace qv
