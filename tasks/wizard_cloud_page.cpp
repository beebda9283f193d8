/*
 * Lists a user's cloud editing tasks, lets the operator tick some with a number of videos each,
 * and fixes that choice as a list of material items. The flow is a sync that fills cloud_tasks and
 * the table, a selection read from the table's widgets, and a snapshot that fills cloud_items and
 * cloud_files. Both network calls run as background tasks and return to the page through signals.
 * A signature of the selection ties the snapshot to the ticks it was taken for, and a change of
 * tick or number discards it.
 */
#include "tasks/wizard_cloud_page.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QVBoxLayout>

#include "console/background_task.h"
#include "console/prompter.h"
#include "console/readable_table.h"
#include "core/base/app_paths.h"
#include "core/base/unicode_text.h"
#include "core/store/json_store.h"
#include "tasks/wizard_widgets.h"

namespace qv {

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

const QString FIRST_STATUS = QStringLiteral("点击同步后，勾选要发布的云端剪辑任务，并设置本次使用的视频数量。");

// Used for the label and for the number of items a snapshot has to return, so both agree on the
// total.
long long use_count_sum(const std::vector<CloudTaskSelection>& selection) {
    long long sum = 0;
    for (const auto& task : selection) sum += task.use_count;
    return sum;
}

}  // namespace

WizardCloudPage::WizardCloudPage(BackgroundTasks& tasks, Links links, QWidget* parent)
    : QWidget(parent), tasks_(tasks), links_(std::move(links)) {
    // Makes the two result types known to Qt's meta-type system; they travel from the background
    // tasks inside a QVariant.
    qRegisterMetaType<std::vector<CloudTask>>();
    qRegisterMetaType<std::vector<CloudMaterialItem>>();
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* row = new QHBoxLayout;
    row->addWidget(new QLabel(QStringLiteral("云端用户 ID"), this));
    user_id = named(new QLineEdit(this), "cloud_user_id");
    user_id->setPlaceholderText(QStringLiteral("云端剪辑服务的用户 ID"));
    user_id->setMinimumWidth(240);
    if (links_.store) user_id->setText(qs(links_.store->cloud_user_id()));
    row->addWidget(user_id);
    sync_button = named(new QPushButton(QStringLiteral("同步云端剪辑任务列表"), this), "sync_cloud_tasks");
    sync_button->setObjectName(QStringLiteral("primary"));
    row->addWidget(sync_button);
    row->addStretch(1);
    selection_label = named(new QLabel(QStringLiteral("尚未同步云端任务"), this), "cloud_selection");
    row->addWidget(selection_label);
    layout->addLayout(row);
    filter = named(new QLineEdit(this), "cloud_filter");
    filter->setPlaceholderText(QStringLiteral("按云端剪辑任务名称筛选"));
    layout->addWidget(filter);
    status = named(new QLabel(FIRST_STATUS, this), "cloud_status");
    status->setObjectName(QStringLiteral("muted"));
    status->setWordWrap(true);
    layout->addWidget(status);
    table = named(readable_table(new QTableWidget(0, 6, this)), "cloud_table");
    table->setHorizontalHeaderLabels({QStringLiteral("选择"), QStringLiteral("云端剪辑任务"), QStringLiteral("计划视频"),
                                      QStringLiteral("已完成"), QStringLiteral("本次使用"), QStringLiteral("状态")});
    table->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    layout->addWidget(table, 1);

    connect(sync_button, &QPushButton::clicked, this, &WizardCloudPage::sync_cloud_tasks);
    connect(filter, &QLineEdit::textChanged, this, &WizardCloudPage::filter_cloud_tasks);
}

// Takes either syncing_ or snapshotting_ by reference. The flag is written first because busy()
// and the listeners of busy_changed look at the state afterwards.
void WizardCloudPage::set_running(bool& flag, bool running) {
    flag = running;
    sync_button->setEnabled(!busy());
    emit busy_changed();
}

// An id of blanks alone counts as missing. A second call during a sync returns silently, so two
// listings cannot compete for the table.
void WizardCloudPage::sync_cloud_tasks() {
    if (syncing_) return;
    const std::string id = trim(user_id->text().toStdString());
    if (id.empty()) {
        prompter().warning(this, QStringLiteral("缺少云端用户 ID"),
                           QStringLiteral("请先填写云端剪辑服务的用户 ID，再同步云端剪辑任务列表。"));
        return;
    }
    if (links_.store) {
        try {
            // Writes only when the id has changed, which spares the store a save on each sync.
            if (links_.store->cloud_user_id() != id) links_.store->set_cloud_user_id(id);
        } catch (const std::exception&) {
            // Not remembering the id only means typing it again next time; the listing still runs.
        }
    }
    status->setText(QStringLiteral("正在同步云端剪辑任务列表……"));
    set_running(syncing_, true);
    // The work captures its own copy of the id and makes its own client, so it touches no widget
    // or member of the page while it runs.
    auto* task = tasks_.start(QStringLiteral("云端任务同步"), [id](TaskControl&) {
        return QVariant::fromValue(CloudVideoClient().list_tasks(id));
    });
    connect(task, &BackgroundTask::succeeded, this,
            [this](const QVariant& result) { cloud_tasks_loaded(result.value<std::vector<CloudTask>>()); });
    connect(task, &BackgroundTask::failed, this, &WizardCloudPage::cloud_tasks_failed);
}

void WizardCloudPage::cloud_tasks_loaded(const std::vector<CloudTask>& tasks) {
    // Cleared before the check below, so the button is released on the early return too.
    set_running(syncing_, false);
    // A listing for a page the operator has left would replace the ticks of whatever is shown when they return.
    if (!shown()) {
        status->setText(FIRST_STATUS);
        return;
    }
    cloud_tasks = tasks;
    // Dropping the rows also deletes their check boxes and spin boxes, so ticks from the previous
    // listing do not carry over.
    table->setRowCount(0);
    for (const auto& task : cloud_tasks) {
        const int row = table->rowCount();
        table->insertRow(row);
        // A negative count is treated as 0. A task with 7 finished videos gets a range of 0 to 7
        // that starts at 7; one with 0 stays visible but can be neither ticked nor counted.
        const long long done = std::max(0LL, task.complete_num);
        auto* box = named(new QCheckBox(table), "cloud_check");
        box->setEnabled(done > 0);
        auto* count = named(new QSpinBox(table), "cloud_count");
        // The cap keeps the cast to int within range.
        count->setRange(0, static_cast<int>(std::min<long long>(done, 1000000)));
        count->setValue(count->maximum());
        count->setEnabled(done > 0);
        table->setCellWidget(row, 0, box);
        table->setCellWidget(row, 4, count);
        table->setRowHeight(row, count->sizeHint().height() + 8);
        const QStringList cells = {QString(), task.task_name.empty() ? QStringLiteral("未命名任务") : qs(task.task_name),
                                   QString::number(task.publish_num), QString::number(done), QString(),
                                   done > 0 ? QStringLiteral("可选择") : QStringLiteral("尚无已完成视频")};
        for (int c = 0; c < cells.size(); ++c) table->setItem(row, c, new QTableWidgetItem(cells[c]));
        // Connected after the initial values are set, so filling the table does not fire the
        // handler for each row; one call at the end covers them all.
        connect(box, &QCheckBox::toggled, this, &WizardCloudPage::cloud_selection_changed);
        connect(count, QOverload<int>::of(&QSpinBox::valueChanged), this, &WizardCloudPage::cloud_selection_changed);
    }
    status->setText(QStringLiteral("已同步 %1 个云端剪辑任务。").arg(static_cast<long long>(cloud_tasks.size())));
    // New rows start visible, so the filter text already typed has to be applied again.
    filter_cloud_tasks();
    cloud_selection_changed();
}

void WizardCloudPage::cloud_tasks_failed(const QString& message) {
    set_running(syncing_, false);
    status->setText(QStringLiteral("同步失败，请检查网络后重试。"));
    prompter().warning(this, QStringLiteral("同步云端任务失败"), message);
}

// Matches part of the name without regard to case, and an empty filter shows everything. It hides
// rows without unticking them, so a hidden task still counts in selected_cloud_tasks.
void WizardCloudPage::filter_cloud_tasks() {
    const QString wanted = filter->text().trimmed().toLower();
    for (int row = 0; row < table->rowCount(); ++row) {
        const QString name = table->item(row, 1) ? table->item(row, 1)->text().toLower() : QString();
        table->setRowHidden(row, !wanted.isEmpty() && !name.contains(wanted));
    }
}

// Row and cloud_tasks entry are matched by position, so reordering one without the other would
// pair a tick with the wrong task. A ticked row whose number is 0 is left out, which means each
// returned use_count is at least 1.
std::vector<CloudTaskSelection> WizardCloudPage::selected_cloud_tasks() const {
    std::vector<CloudTaskSelection> out;
    for (int row = 0; row < table->rowCount() && row < static_cast<int>(cloud_tasks.size()); ++row) {
        const auto* box = qobject_cast<QCheckBox*>(table->cellWidget(row, 0));
        const auto* count = qobject_cast<QSpinBox*>(table->cellWidget(row, 4));
        if (!box || !count || !box->isChecked() || count->value() <= 0) continue;
        const auto& task = cloud_tasks[static_cast<std::size_t>(row)];
        out.push_back({task.task_id, task.task_name, count->value()});
    }
    return out;
}

// Joins id and number with control characters, a unit separator inside a task and a record
// separator between tasks. Tasks a with 3 and b with 2 give a, 3, b, 2 in table order; changing 3
// to 4 gives a different string. The name plays no part.
QString WizardCloudPage::cloud_selection_signature(const std::vector<CloudTaskSelection>& selection) {
    QStringList parts;
    for (const auto& task : selection) parts << qs(task.task_id) + QLatin1Char('\x1f') + QString::number(task.use_count);
    return parts.join(QLatin1Char('\x1e'));
}

// The items must exist as well, since an empty selection and a cleared signature are both empty
// strings and would compare equal.
bool WizardCloudPage::snapshot_current() const {
    return !cloud_items.empty() && cloud_selection_signature(selected_cloud_tasks()) == cloud_snapshot_signature;
}

// Any change makes the fixed list out of date, so it is dropped at once, even if the operator
// later returns to the same numbers. The clearing comes before the signal, so a listener no longer
// sees the old items.
void WizardCloudPage::cloud_selection_changed() {
    const auto selection = selected_cloud_tasks();
    selection_label->setText(QStringLiteral("已选 %1 个任务，共 %2 条视频")
                                 .arg(static_cast<long long>(selection.size()))
                                 .arg(use_count_sum(selection)));
    cloud_items.clear();
    cloud_files.clear();
    cloud_snapshot_signature.clear();
    emit selection_changed();
}

// True means only that the reading has started; the outcome arrives later as snapshot_accepted or
// as a message. False means that one is already running or that nothing usable is ticked.
bool WizardCloudPage::start_cloud_snapshot() {
    if (snapshotting_) return false;
    const auto selection = selected_cloud_tasks();
    if (selection.empty()) {
        prompter().warning(this, QStringLiteral("未选择云端任务"),
                           QStringLiteral("请先同步并勾选至少一个含已完成视频的云端任务。"));
        return false;
    }
    status->setText(QStringLiteral("正在读取视频清单，此时不会下载视频文件……"));
    set_running(snapshotting_, true);
    const std::filesystem::path dir = app_dir();
    auto* task = tasks_.start(QStringLiteral("云端视频清单"), [dir, selection](TaskControl&) {
        return QVariant::fromValue(CloudVideoClient().snapshot(dir, selection));
    });
    // The selection goes along with the callback because the ticks may change during the reading,
    // and the result has to be judged against what was asked for.
    connect(task, &BackgroundTask::succeeded, this, [this, selection](const QVariant& result) {
        cloud_snapshot_finished(selection, result.value<std::vector<CloudMaterialItem>>());
    });
    connect(task, &BackgroundTask::failed, this, &WizardCloudPage::cloud_snapshot_failed);
    return true;
}

void WizardCloudPage::cloud_snapshot_finished(const std::vector<CloudTaskSelection>& selected,
                                              std::vector<CloudMaterialItem> items) {
    set_running(snapshotting_, false);
    // Applied only to the page it was taken for: after a switch to the local source (or away from the step) the
    // items would sit next to local rows, and the run would publish cloud videos for rows that show local files.
    if (!shown() || cloud_selection_signature(selected) != cloud_selection_signature(selected_cloud_tasks())) {
        status->setText(QStringLiteral("已同步 %1 个云端剪辑任务。").arg(static_cast<long long>(cloud_tasks.size())));
        return;
    }
    const long long expected = use_count_sum(selected);
    const auto n = static_cast<long long>(items.size());
    // Selections of 3 and 2 videos expect 5 items. If the service now returns 4, none are taken
    // over, since a partial list would not match the numbers shown in the table.
    if (n != expected) {
        status->setText(QStringLiteral("已同步 %1 个云端剪辑任务。").arg(static_cast<long long>(cloud_tasks.size())));
        prompter().warning(this, QStringLiteral("云端视频数量已变化"),
                           QStringLiteral("期望 %1 条，当前读取到 %2 条，请重新同步。").arg(expected).arg(n));
        return;
    }
    cloud_files.clear();
    // Keeps cloud_files in step with cloud_items, index for index. The paths must be copied before
    // the move below empties items.
    for (std::size_t i = 0; i < items.size(); ++i) cloud_files.push_back(items[i].cache_path);
    cloud_items = std::move(items);
    // Set before snapshot_accepted, so a listener that calls snapshot_current() gets true.
    cloud_snapshot_signature = cloud_selection_signature(selected);
    status->setText(QStringLiteral("已固定 %1 条视频；执行到对应行时按需下载。").arg(n));
    emit snapshot_accepted();
}

// Leaves the table and its ticks alone, so the operator can try again with the same selection.
void WizardCloudPage::cloud_snapshot_failed(const QString& message) {
    set_running(snapshotting_, false);
    status->setText(QStringLiteral("读取云端视频清单失败，请重试。"));
    prompter().warning(this, QStringLiteral("读取云端视频失败"), message);
}

}  // namespace qv
