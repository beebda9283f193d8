/*
 * Shows the publish records in a table and turns buttons into deletions, log opening and retry
 * jobs. A refresh reads the store first and then rebuilds the rows, carrying the ticks over by
 * record id; the checkbox list filled there is what deletion and retry read their ids from. A
 * retry asks the store again for the failures that still count, asks the operator, lets plan_retry
 * build the jobs and hands each one to the retry queue. Since build creates the widgets, a refresh
 * before it does nothing.
 */
#include "tasks/publish_records_page.h"

#include <chrono>
#include <filesystem>
#include <set>

#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStringList>
#include <QTableWidget>
#include <QUrl>
#include <QVBoxLayout>

#include "console/console_context.h"
#include "console/prompter.h"
#include "console/readable_table.h"
#include "console/lookup_name.h"
#include "tasks/publish_retry.h"
#include "tasks/queue/retry_queue.h"

namespace qv {

namespace fs = std::filesystem;

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

QFrame* card(QWidget* parent) {
    auto* frame = new QFrame(parent);
    frame->setObjectName(QStringLiteral("card"));
    return frame;
}

// A null style leaves the object name unset; otherwise the name is set to the given style text.
QPushButton* button(const QString& text, const char* style, QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    if (style) b->setObjectName(QString::fromLatin1(style));
    return b;
}

QTableWidgetItem* text_item(const QString& text) {
    auto* item = new QTableWidgetItem(text);
    item->setFlags(item->flags() & ~Qt::ItemIsEditable);
    return item;
}

// Joins stage, reason and advice with line breaks and skips the empty ones, so a record without
// failure details gets an empty string, which Qt shows as no tooltip.
QString failure_tip(const PublishRecord& r) {
    QStringList parts;
    for (const std::string* part : {&r.failure_stage, &r.failure_reason, &r.failure_advice})
        if (!part->empty()) parts << q(*part);
    return parts.join('\n');
}

}  // namespace

PublishRecordsPage::PublishRecordsPage(ConsoleContext& context, PublishRecordsServices services)
    : context_(context), services_(std::move(services)) {
    // Absent services are filled in once here, so the later calls to open_path and now_ms need no
    // null test. The retries pointer has no such default and is tested where it is used.
    if (!services_.open_path)
        services_.open_path = [](const QString& path) { return QDesktopServices::openUrl(QUrl::fromLocalFile(path)); };
    if (!services_.now_ms)
        services_.now_ms = [] {
            using namespace std::chrono;
            return static_cast<long long>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
        };
}

QWidget* PublishRecordsPage::build(PageHost& host) {
    auto [page, layout] = host.page_container();
    // Kept as the parent of the message boxes and as the receiver of the retry buttons' clicks.
    page_ = page;

    auto* banner = card(page);
    auto* banner_layout = new QHBoxLayout(banner);
    auto* banner_text = new QLabel(QStringLiteral("<b style='font-size:20px'>发布记录</b><br><span style='color:#7f899b'>"
                                                  "逐条保留账号、视频、成功或失败状态及失败原因；失败项可按原任务设置重新发布。"
                                                  "</span>"),
                                   banner);
    banner_text->setWordWrap(true);
    banner_layout->addWidget(banner_text, 1);
    auto* open_log = button(QStringLiteral("打开运行日志"), nullptr, banner);
    with_spec_name(open_log, "open_run_log_button");
    QObject::connect(open_log, &QPushButton::clicked, open_log, [this] { open_run_log(); });
    banner_layout->addWidget(open_log);
    layout->addWidget(banner);

    auto* toolbar = card(page);
    auto* toolbar_layout = new QHBoxLayout(toolbar);
    publish_record_search = with_spec_name(new QLineEdit(toolbar), "publish_record_search");
    publish_record_search->setPlaceholderText(QStringLiteral("搜索账号、任务名称、视频路径或失败原因"));
    // A search starts on Return or on the query button, not on each key typed, because every
    // refresh queries the store and rebuilds all rows.
    QObject::connect(publish_record_search, &QLineEdit::returnPressed, publish_record_search,
                     [this] { refresh_publish_records(); });
    toolbar_layout->addWidget(publish_record_search, 1);
    publish_record_status = with_spec_name(new QComboBox(toolbar), "publish_record_status");
    publish_record_status->addItems({QStringLiteral("全部状态"), QStringLiteral("成功"), QStringLiteral("失败")});
    // Connected after the entries are added: putting the first entry into an empty combo box
    // changes its current index and would already emit the signal.
    QObject::connect(publish_record_status, QOverload<int>::of(&QComboBox::currentIndexChanged), publish_record_status,
                     [this] { refresh_publish_records(); });
    toolbar_layout->addWidget(publish_record_status);
    auto* query = button(QStringLiteral("查询"), nullptr, toolbar);
    QObject::connect(query, &QPushButton::clicked, query, [this] { refresh_publish_records(); });
    toolbar_layout->addWidget(query);
    // Queued: the slots ask questions, and a box's event loop may run a refresh that rebuilds the table.
    auto* retry_all = button(QStringLiteral("一键重发失败"), "primary", toolbar);
    QObject::connect(retry_all, &QPushButton::clicked, retry_all, [this] { retry_failed_publish_records(); },
                     Qt::QueuedConnection);
    toolbar_layout->addWidget(retry_all);
    auto* remove = button(QStringLiteral("删除所选记录"), "danger", toolbar);
    QObject::connect(remove, &QPushButton::clicked, remove, [this] { delete_selected_publish_records(); },
                     Qt::QueuedConnection);
    toolbar_layout->addWidget(remove);
    auto* clear = button(QStringLiteral("清空记录"), "danger", toolbar);
    QObject::connect(clear, &QPushButton::clicked, clear, [this] { clear_publish_records(); }, Qt::QueuedConnection);
    toolbar_layout->addWidget(clear);
    layout->addWidget(toolbar);

    auto* panel = card(page);
    auto* panel_layout = new QVBoxLayout(panel);
    publish_record_table = with_spec_name(readable_table(new QTableWidget(0, 9, panel)), "publish_record_table");
    publish_record_table->setHorizontalHeaderLabels(
        {QStringLiteral("选择"), QStringLiteral("发布时间"), QStringLiteral("发布账号"), QStringLiteral("任务名称"),
         QStringLiteral("视频信息"), QStringLiteral("发布状态"), QStringLiteral("发布类型"), QStringLiteral("失败原因"),
         QStringLiteral("操作")});
    publish_record_table->verticalHeader()->setVisible(false);
    publish_record_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    QHeaderView* header = publish_record_table->horizontalHeader();
    // This overload sets all columns at once, so it has to come before the exceptions for single
    // columns below; placed after them it would undo them.
    header->setSectionResizeMode(QHeaderView::Stretch);
    for (int column : {0, 1, 5, 6}) header->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    header->setSectionResizeMode(8, QHeaderView::Fixed);
    // Leaves room for the retry button: at most 80 px wide plus the cell's margins of 4 px on both
    // sides makes 88.
    publish_record_table->setColumnWidth(8, 92);
    panel_layout->addWidget(publish_record_table);
    layout->addWidget(panel, 1);
    return page;
}

// Logs a message only when it differs from the last one. A successful refresh clears the
// remembered text, so the same error is logged again if it returns after a recovery.
void PublishRecordsPage::report_database_error(const QString& text) {
    if (text == last_database_error_) return;
    last_database_error_ = text;
    context_.run_log.append(text);
}

void PublishRecordsPage::refresh_publish_records() {
    // The table exists only after build; until then there is nothing to redraw.
    if (!publish_record_table) return;
    // Read from the old checkboxes before the rows are rebuilt. Ticks are matched by record id,
    // not by row, so they follow a record that moves; a record that drops out of the filtered list
    // loses its tick.
    const std::vector<std::int64_t> ticked_before = selected_publish_record_ids();
    const std::set<std::int64_t> ticked(ticked_before.begin(), ticked_before.end());
    std::vector<PublishRecord> records;
    std::set<std::int64_t> retryable;
    // Both queries finish before the table is touched, so an exception in either one leaves rows,
    // ticks and buttons as they were.
    try {
        PublishRecordStore& store = *context_.publish_record_store;
        records = store.list_records(publish_record_search->text().toStdString(),
                                     publish_record_status->currentText().toStdString(), MAX_RECORDS_SHOWN);
        // Asked without ids and independent of the search and status filter. The set decides below
        // which failed rows get a retry button.
        for (const PublishRecord& r : store.retryable_failures()) retryable.insert(r.id);
        last_database_error_.clear();
    } catch (const std::exception& e) {
        // Keep what is shown: a busy or broken file must not empty the page under the operator.
        report_database_error(QString::fromUtf8(e.what()));
        return;
    }

    // The list holds plain pointers to checkboxes that the table owns. It is emptied before the
    // old cells go, so it does not keep pointers to deleted boxes, and is refilled row by row
    // below.
    publish_record_checks.clear();
    publish_record_table->clearContents();
    publish_record_table->setRowCount(static_cast<int>(records.size()));
    for (int row = 0; row < static_cast<int>(records.size()); ++row) {
        const PublishRecord& r = records[static_cast<std::size_t>(row)];
        const QString status = q(r.status);

        auto* tick_cell = new QWidget();
        auto* tick_layout = new QHBoxLayout(tick_cell);
        tick_layout->setContentsMargins(8, 0, 0, 0);
        auto* box = new QCheckBox(tick_cell);
        // Restored before the box is put into the new list, so a selection survives a refresh that
        // happens while the operator is still ticking.
        box->setChecked(ticked.count(r.id) > 0);
        tick_layout->addWidget(box);
        publish_record_table->setCellWidget(row, 0, tick_cell);
        publish_record_checks.push_back({box, r.id, status});

        publish_record_table->setItem(row, 1, text_item(q(r.created_at)));
        publish_record_table->setItem(row, 2, text_item(q(r.account_name)));
        publish_record_table->setItem(row, 3, text_item(q(r.task_name)));
        auto* media = text_item(q(r.media_path));
        media->setToolTip(q(r.media_path));
        publish_record_table->setItem(row, 4, media);
        auto* status_item = text_item(status);
        // Green is for the success status alone; any other status text is drawn red.
        status_item->setForeground(QColor(r.status == PUBLISH_STATUS_SUCCESS ? "#25a56a" : "#e6534d"));
        publish_record_table->setItem(row, 5, status_item);
        publish_record_table->setItem(row, 6, text_item(q(r.publish_type)));
        auto* reason = text_item(q(r.failure_reason));
        reason->setToolTip(failure_tip(r));
        publish_record_table->setItem(row, 7, reason);
        // A failed record missing from the retryable set gets a label instead of a button.
        publish_record_table->setCellWidget(row, 8, action_cell(r.id, status, retryable.count(r.id) > 0));
    }
}

// Picks one of three cells: a retry button for a failed record that is still retryable, the label
// "已处理" with an explaining tooltip for a failed one that is not, and a dash for any other status.
QWidget* PublishRecordsPage::action_cell(std::int64_t id, const QString& status, bool retryable) {
    const bool failed = status == q(std::string(PUBLISH_STATUS_FAILED));
    if (failed && retryable) {
        auto* cell = new QWidget();
        auto* cell_layout = new QHBoxLayout(cell);
        cell_layout->setContentsMargins(4, 0, 4, 0);
        auto* retry = new QPushButton(QStringLiteral("重发"), cell);
        retry->setMinimumWidth(72);
        retry->setMaximumWidth(80);
        // Lower than the console's 48 px buttons, so it sits whole inside the 60 px line.
        retry->setStyleSheet(QStringLiteral("QPushButton { min-height: 34px; max-height: 34px; padding: 0 8px; }"));
        cell_layout->setAlignment(Qt::AlignCenter);
        // The receiver is the page rather than the button, and the lambda holds the id by value.
        // The queued call therefore still arrives when a refresh has meanwhile deleted the button
        // along with its row.
        QObject::connect(retry, &QPushButton::clicked, page_, [this, id] { retry_failed_publish_records({id}); },
                         Qt::QueuedConnection);
        cell_layout->addWidget(retry);
        return cell;
    }
    auto* label = new QLabel(failed ? QStringLiteral("已处理") : QStringLiteral("—"));
    label->setAlignment(Qt::AlignCenter);
    if (failed) label->setToolTip(QStringLiteral("该视频已有更新的发布结果，无需再次重发这条旧记录。"));
    return label;
}

// Returns the ids in row order. Only rows now in the table count, so a ticked record that a filter
// has removed is not included.
std::vector<std::int64_t> PublishRecordsPage::selected_publish_record_ids() const {
    std::vector<std::int64_t> ids;
    for (const Check& check : publish_record_checks)
        if (check.box->isChecked()) ids.push_back(check.id);
    return ids;
}

// A row's button passes its own id, which overrides the ticks; the toolbar button passes none. The
// ids are only a request: the store decides which of them are still retryable, and plan_retry then
// checks those against the workbook as it is now.
void PublishRecordsPage::retry_failed_publish_records(const std::vector<std::int64_t>& record_ids) {
    std::vector<std::int64_t> ids = record_ids.empty() ? selected_publish_record_ids() : record_ids;
    std::vector<PublishRecord> failures;
    try {
        // Asked again instead of using the rows on screen, since another process may have recorded
        // a newer result since the last refresh.
        failures = context_.publish_record_store->retryable_failures(ids);
    } catch (const std::exception& e) {
        prompter().warning(page_, QStringLiteral("重发未加入队列"), QString::fromUtf8(e.what()));
        return;
    }
    if (failures.empty()) {
        prompter().information(page_, QStringLiteral("没有可重发内容"),
                               QStringLiteral("当前没有仍处于失败状态的最新发布记录。"));
        return;
    }
    // Always asked: a retry publishes for real whatever the settings page's safety-test box shows.
    const QString question = QStringLiteral("即将按原账号和原任务设置重新发布 %1 条失败视频。\n"
                                            "只执行这些失败行，不会发布任务表中尚未执行的其他视频。\n\n是否继续真实发布？")
                                 .arg(failures.size());
    // The box has "No" as its default button, so pressing Return at once does not publish.
    if (prompter().question(page_, QStringLiteral("确认重发失败项"), question, QMessageBox::No) != QMessageBox::Yes)
        return;

    // Collected after the question is answered, so accounts, task list and window mode are those
    // in force at the moment of confirmation, not those from when the box opened.
    RetryInputs inputs;
    inputs.accounts = context_.store().accounts();
    try {
        inputs.task_files = context_.task_service->task_files();
    } catch (const std::exception&) {
        // Without the listing the records' own paths are used.
    }
    inputs.read_task = [](const fs::path& path) { return TaskService::read_task(path); };
    inputs.headless = context_.settings.headless();
    inputs.timestamp_ms = services_.now_ms();
    RetryPlan plan = plan_retry(failures, inputs);

    int queued = 0;
    // Counts only the jobs the queue accepts. Without a queue the count stays at 0 and the
    // operator gets the warning below.
    for (const RetryJob& job : plan.jobs)
        if (services_.retries && services_.retries->enqueue_retry(job)) ++queued;
    // All notes go into one log line, also when other groups were queued, so a retry that was
    // carried out only in part leaves a trace of what was passed over.
    if (!plan.notes.empty()) {
        QStringList notes;
        for (const std::string& note : plan.notes) notes << q(note);
        context_.run_log.append(QStringLiteral("失败重发跳过：") + notes.join(QStringLiteral("；")));
    }
    // One accepted job is enough to count as success: the result goes to the log and another page
    // is requested. The warning box appears only when nothing was queued.
    if (queued > 0) {
        context_.run_log.append(QStringLiteral("已将 %1 个账号的失败视频加入重发队列").arg(queued));
        emit context_.requests.page_requested(2);
    } else {
        prompter().warning(page_, QStringLiteral("重发未加入队列"),
                           QStringLiteral("所选失败记录对应的任务、账号或任务行已变化，请查看运行日志。"));
    }
}

void PublishRecordsPage::delete_selected_publish_records() {
    // Taken before the question opens. A refresh running while the box is open may change the
    // ticks, but the records removed remain the ones whose number the box states.
    const std::vector<std::int64_t> ids = selected_publish_record_ids();
    if (ids.empty()) {
        prompter().information(page_, QStringLiteral("未选择记录"), QStringLiteral("请先勾选需要删除的记录。"));
        return;
    }
    const QString text =
        QStringLiteral("确定删除所选 %1 条发布记录吗？\n不会删除任务表格、账号或素材文件。").arg(ids.size());
    if (prompter().question(page_, QStringLiteral("删除发布记录"), text, QMessageBox::No) != QMessageBox::Yes) return;
    try {
        context_.publish_record_store->remove(ids);
    } catch (const std::exception& e) {
        prompter().critical(page_, QStringLiteral("删除发布记录"), QString::fromUtf8(e.what()));
    }
    // Runs after a failure too, so the table shows what the database holds now.
    refresh_publish_records();
}

// Removes the whole history, whatever the ticks, the search text or the status filter show.
void PublishRecordsPage::clear_publish_records() {
    if (prompter().question(page_, QStringLiteral("清空发布记录"),
                            QStringLiteral("确定清空全部发布历史吗？此操作不会删除任务表格或素材。"),
                            QMessageBox::No) != QMessageBox::Yes)
        return;
    try {
        context_.publish_record_store->clear();
    } catch (const std::exception& e) {
        prompter().critical(page_, QStringLiteral("清空发布记录"), QString::fromUtf8(e.what()));
    }
    refresh_publish_records();
}

void PublishRecordsPage::open_run_log() {
    const fs::path file = context_.run_log.file();
    std::error_code ec;
    // The error_code form does not throw. When the log has not been written yet, or is no regular
    // file, the click does nothing.
    if (fs::is_regular_file(file, ec)) services_.open_path(q(file.string()));
}

}  // namespace qv
