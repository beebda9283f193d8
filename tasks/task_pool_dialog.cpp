/*
 * Shows a workbook's rows in a table and keeps their publish status current. The constructor reads
 * the rows and the batch settings once and fills the fixed columns; refresh_statuses, run by a
 * timer and a button, rewrites only the status and failure columns and the summary. For each row
 * it combines the latest publish record, the stored progress and the media file on disk, and
 * task_pool_status decides which of these wins. Table row i stands for rows[i] throughout, so the
 * two must keep the same order and length.
 */
#include "tasks/task_pool_dialog.h"

#include <algorithm>

#include <QDesktopServices>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include "console/app_constants.h"
#include "console/readable_table.h"
#include "console/lookup_name.h"
#include "core/base/platform_config.h"
#include "core/base/unicode_text.h"
#include "core/store/json_store.h"
#include "core/workbooks/task_service.h"
#include "tasks/publish_retry.h"

namespace qv {

namespace fs = std::filesystem;

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

// An absent header or a row that is not an object gives an empty string. The contains test is
// required, because operator[] on a const JSON object must not be used with a missing key.
std::string cell(const TaskRow& row, std::string_view header) {
    const std::string key(header);
    if (!row.is_object() || !row.contains(key)) return {};
    return cell_text(row[key]);
}

QTableWidgetItem* text_item(const QString& text) {
    auto* item = new QTableWidgetItem(text);
    item->setFlags(item->flags() & ~Qt::ItemIsEditable);
    return item;
}

struct StatusLook {
    const char* colour;
    bool bold;
};

// Matches the exact texts returned by task_pool_status, so a renamed status has to be changed here
// too. The two remaining ones, "待发布" and "待下载", take the plain grey look.
StatusLook look_of(const QString& status) {
    if (status == "发布成功") return {"#159947", true};
    if (status == "发布失败" || status == "下载失败") return {"#df3f3a", true};
    if (status == "下载中") return {"#d17a00", true};
    if (status == "等待发布") return {"#2563c7", true};
    return {"#7f899b", false};
}

}  // namespace

// Decides in a fixed order: the publish record, then the completed list, then the file on disk for
// cloud sources. A row in the completed list whose latest record failed therefore shows the
// failure. The returned record is default-constructed when none matched, which leaves the failure
// column empty.
std::pair<QString, PublishRecord> task_pool_status(long long row_id, const std::string& account_name,
                                                   const LatestRecords& latest, const std::set<long long>& completed,
                                                   const std::string& media_path, const std::string& source_type) {
    PublishRecord record;
    // The account name is trimmed here and in the key built by refresh_statuses; both sides must
    // do so or padded names find no record. A row without a media path cannot be compared, so its
    // record is accepted as it stands.
    if (auto it = latest.find({trim(account_name), row_id}); it != latest.end()) {
        // A record of another video under this row id was left by a deleted task of the same name.
        if (trim(media_path).empty() || same_media(media_path, it->second.media_path)) record = it->second;
    }
    const std::string status = trim(record.status);
    if (status == PUBLISH_STATUS_SUCCESS) return {QStringLiteral("发布成功"), record};
    if (status == PUBLISH_STATUS_FAILED)
        return {record.failure_stage == "云端素材下载" ? QStringLiteral("下载失败") : QStringLiteral("发布失败"), record};
    // Covers a published row whose record is absent, rejected as another video's, or could not be
    // read during this refresh.
    if (completed.count(row_id)) return {QStringLiteral("发布成功"), record};
    if (trim(source_type) == "cloud") {
        const std::string media = trim(media_path);
        std::error_code ec;
        // The partial file is tested before the finished one: for "v.mp4" an existing "v.mp4.part"
        // means 下载中 even if "v.mp4" is there as well.
        if (!media.empty() && fs::exists(fs::path(media + ".part"), ec)) return {QStringLiteral("下载中"), record};
        // The error code must be tested last: file_size reports failure as the largest unsigned
        // value, which would pass the test for more than zero. An empty file counts as not
        // downloaded.
        if (!media.empty() && fs::is_regular_file(media, ec) && fs::file_size(media, ec) > 0 && !ec)
            return {QStringLiteral("等待发布"), record};
        return {QStringLiteral("待下载"), record};
    }
    return {QStringLiteral("待发布"), record};
}

// An unreadable workbook makes read_task throw out of the constructor, so no dialog comes into
// being; the caller has to be ready for that. Since the rows are read only here, edits made to the
// workbook later appear when the dialog is opened anew.
TaskPoolDialog::TaskPoolDialog(const QString& path, TaskService& task_service, JsonStore& store,
                               PublishRecordStore& publish_record_store, QWidget* parent,
                               std::function<bool(const QString&)> open_path)
    : QDialog(parent),
      task_path(path),
      task_service_(task_service),
      store_(store),
      publish_record_store_(publish_record_store),
      open_path_(std::move(open_path)) {
    if (!open_path_)
        open_path_ = [](const QString& p) { return QDesktopServices::openUrl(QUrl::fromLocalFile(p)); };
    rows = TaskService::read_task(task_path.toStdString());
    const std::string file = fs::path(task_path.toStdString()).filename().string();
    const nlohmann::ordered_json batch = store_.task_batch(file);
    // Missing or malformed settings become an empty object, so refresh_statuses can look up
    // source_type without further checks.
    task_settings = batch.is_object() && batch.contains("settings") && batch["settings"].is_object()
                        ? batch["settings"]
                        : nlohmann::ordered_json::object();

    setWindowTitle(QStringLiteral("任务池 - ") + q(file));
    setWindowIcon(QIcon(q(app_icon_file().string())));
    resize(1560, 900);
    setMinimumSize(1180, 680);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 18, 20, 20);
    layout->setSpacing(12);

    auto* header = new QHBoxLayout();
    // The label is rich text, so a file name containing "<" or "&" has to be escaped to appear
    // literally.
    header->addWidget(new QLabel(QStringLiteral("<b>任务池：") + q(file).toHtmlEscaped() + QStringLiteral("</b>"), this));
    header->addStretch(1);
    summary = with_spec_name(new QLabel(this), "summary");
    summary->setObjectName(QStringLiteral("title"));
    header->addWidget(summary);
    auto* refresh = new QPushButton(QStringLiteral("刷新状态"), this);
    connect(refresh, &QPushButton::clicked, this, &TaskPoolDialog::refresh_statuses);
    header->addWidget(refresh);
    auto* open_book = new QPushButton(QStringLiteral("打开任务表格"), this);
    connect(open_book, &QPushButton::clicked, this, [this] { open_path_(task_path); });
    header->addWidget(open_book);
    layout->addLayout(header);

    auto* hint = new QLabel(QStringLiteral("每一行保持任务 Excel 的原始行号；发布期间状态自动刷新。"
                                           "发布失败时可在最后一列查看失败阶段、原因和处理建议。"),
                            this);
    hint->setObjectName(QStringLiteral("muted"));
    hint->setWordWrap(true);
    layout->addWidget(hint);

    // The row count is fixed here and statuses are later written by index, so sorting the table
    // would put them beside the wrong videos.
    table = with_spec_name(readable_table(new QTableWidget(static_cast<int>(rows.size()), 10, this)), "table");
    table->setHorizontalHeaderLabels({QStringLiteral("序号"), QStringLiteral("视频/图片"), QStringLiteral("快手账号"),
                                      QStringLiteral("发布描述"), QStringLiteral("话题"), QStringLiteral("发布时间"),
                                      QStringLiteral("挂载类型"), QStringLiteral("挂载信息"), QStringLiteral("任务状态"),
                                      QStringLiteral("失败原因")});
    table->setAlternatingRowColors(true);
    table->setWordWrap(false);
    table->verticalHeader()->setVisible(false);
    table->verticalHeader()->setDefaultSectionSize(68);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    QHeaderView* columns = table->horizontalHeader();
    // Applies to all columns and therefore precedes the loop that sets the three narrow ones.
    columns->setSectionResizeMode(QHeaderView::Stretch);
    for (int c : {0, 2, STATUS_COLUMN}) columns->setSectionResizeMode(c, QHeaderView::ResizeToContents);
    for (int i = 0; i < static_cast<int>(rows.size()); ++i) {
        const TaskRow& row = rows[static_cast<std::size_t>(i)];
        // The shown number is one above the stored index, so index 4 reads as 5. Record and
        // progress lookups in refresh_statuses use the index without the added one.
        table->setItem(i, 0, text_item(QString::number(task_row_index(row, i) + 1)));
        const std::string media = cell(row, TASK_HEADERS[1]);
        // The cell shows the file name alone, "a.mp4" for "videos/a.mp4", and the tool tip carries
        // the whole path.
        auto* media_item = text_item(trim(media).empty() ? QString() : q(fs::path(trim(media)).filename().string()));
        if (!trim(media).empty()) media_item->setToolTip(q(media));
        table->setItem(i, 1, media_item);
        table->setItem(i, 2, text_item(q(cell(row, ACCOUNT_NAME_HEADER))));
        table->setItem(i, 3, text_item(q(cell(row, TASK_HEADERS[2]))));
        table->setItem(i, 4, text_item(q(cell(row, TASK_HEADERS[3]))));
        const std::string time = cell(row, PUBLISH_TIME_HEADER);
        table->setItem(i, 5, text_item(time.empty() ? QStringLiteral("立即发布") : q(time)));
        const std::string mount = cell(row, MOUNT_TYPE_HEADER);
        table->setItem(i, 6, text_item(mount.empty() ? QStringLiteral("无") : q(mount)));
        table->setItem(i, 7, text_item(q(cell(row, MOUNT_VALUE_HEADER))));
        // Placeholders, but required ones: refresh_statuses fetches these two items and uses them
        // without a null test.
        table->setItem(i, STATUS_COLUMN, text_item(QStringLiteral("待发布")));
        table->setItem(i, FAILURE_COLUMN, text_item(QString()));
    }
    layout->addWidget(table, 1);

    auto* footer = new QHBoxLayout();
    footer->addStretch(1);
    auto* close = new QPushButton(QStringLiteral("关闭"), this);
    connect(close, &QPushButton::clicked, this, &QDialog::close);
    footer->addWidget(close);
    layout->addLayout(footer);

    // The dialog is the timer's parent, so the timer is destroyed with it and cannot fire into a
    // deleted dialog.
    refresh_timer = new QTimer(this);
    refresh_timer->setInterval(REFRESH_MS);
    connect(refresh_timer, &QTimer::timeout, this, &TaskPoolDialog::refresh_statuses);
    refresh_timer->start();
    // Fills in the statuses at once instead of after the first interval. It must stay behind the
    // creation of table and summary, which it writes to.
    refresh_statuses();
}

// Collects progress and records once per run and then works through the rows, so the whole table
// is judged against the same data.
void TaskPoolDialog::refresh_statuses() {
    const std::string file = fs::path(task_path.toStdString()).filename().string();
    std::set<long long> completed;
    const nlohmann::ordered_json progress = store_.task_progress(file, task_rows_total(rows));
    if (progress.contains("completed") && progress["completed"].is_array())
        for (const auto& id : progress["completed"]) {
            long long n = 0;
            // Entries that are not whole numbers are skipped, so a damaged progress list loses
            // single rows and not the entire refresh.
            if (whole_number(id, n)) completed.insert(n);
        }
    LatestRecords latest;
    try {
        for (PublishRecord& r : publish_record_store_.latest_for_task(task_path.toStdString()))
            latest[{trim(r.account_name), r.row_index}] = std::move(r);
    } catch (const std::exception&) {
        // The database is busy or broken for this second: the records are left out until the next refresh.
    }
    // A missing source type counts as local, and a blank one is replaced by "local" in the call
    // below. Only "cloud" makes task_pool_status look at the disk.
    const std::string source_type =
        task_settings.contains("source_type") ? cell_text(task_settings["source_type"]) : std::string("local");

    int successes = 0;
    int failures = 0;
    for (int i = 0; i < static_cast<int>(rows.size()); ++i) {
        const TaskRow& row = rows[static_cast<std::size_t>(i)];
        auto [status, record] = task_pool_status(task_row_index(row, i), cell(row, ACCOUNT_NAME_HEADER), latest,
                                                 completed, trim(cell(row, TASK_HEADERS[1])),
                                                 trim(source_type).empty() ? "local" : source_type);
        QTableWidgetItem* status_item = table->item(i, STATUS_COLUMN);
        status_item->setText(status);
        const StatusLook look = look_of(status);
        status_item->setForeground(QColor(look.colour));
        // Changes a copy of the item's own font, so family and size are kept while only the weight
        // follows the status.
        QFont font = status_item->font();
        font.setBold(look.bold);
        status_item->setFont(font);
        QTableWidgetItem* failure_item = table->item(i, FAILURE_COLUMN);
        // The short cell names the stage and falls back to the reason when no stage was stored;
        // the tool tip lists whichever of stage, reason and advice are present.
        failure_item->setText(q(record.failure_stage.empty() ? record.failure_reason : record.failure_stage));
        QStringList tip;
        if (!record.failure_stage.empty()) tip << QStringLiteral("失败阶段：") + q(record.failure_stage);
        if (!record.failure_reason.empty()) tip << QStringLiteral("明确原因：") + q(record.failure_reason);
        if (!record.failure_advice.empty()) tip << QStringLiteral("处理建议：") + q(record.failure_advice);
        failure_item->setToolTip(tip.join('\n'));
        // Counted from the displayed text, so the summary agrees with the status column. Failed
        // downloads count as failures.
        if (status == "发布成功") ++successes;
        if (status == "发布失败" || status == "下载失败") ++failures;
    }
    const int shown = static_cast<int>(rows.size());
    // Whatever is neither success nor failure is pending, including rows still downloading. With
    // 10 rows, 6 successes and 1 failure the summary reads 7 / 10 with 3 pending.
    const int pending = std::max(0, shown - successes - failures);
    summary->setText(QStringLiteral("总进度：%1 / %2\u3000成功 %3\u3000失败 %4\u3000待发布 %5")
                         .arg(successes + failures)
                         .arg(shown)
                         .arg(successes)
                         .arg(failures)
                         .arg(pending));
}

}  // namespace qv
