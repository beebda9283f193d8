/*
 * Runs the wizard's material step, where the video list comes either from a scanned local folder
 * or from an accepted cloud snapshot. Both sources feed one shared list, files, which follows the
 * selected source, while the local result is also kept apart so that switching back can restore
 * it. A scan runs as a background task and reports back through a success or failure handler that
 * releases the busy state. For an existing task the step is frozen: placeholders stand in for the
 * videos and source changes no longer replace them.
 */
#include "tasks/wizard_material_step.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSplitter>
#include <QStackedWidget>
#include <QTableWidget>
#include <QVBoxLayout>

#include "console/background_task.h"
#include "console/prompter.h"
#include "console/readable_table.h"
#include "core/workbooks/task_service.h"
#include "tasks/wizard_cloud_page.h"
#include "tasks/wizard_widgets.h"

namespace qv {

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

WizardMaterialStep::WizardMaterialStep(TaskService& task_service, BackgroundTasks& tasks, Links links, QWidget* parent)
    : QWidget(parent), task_service_(task_service), tasks_(tasks), links_(std::move(links)) {
    auto* layout = section_intro(this, QStringLiteral("选择本地电脑素材文件夹"),
                                 QStringLiteral("系统读取当前文件夹及全部子文件夹中的视频，按所选账号平均分配。"));
    // Relies on section_intro placing the title first and the description second in its layout;
    // update_material_source rewrites both labels when the source changes.
    title_ = qobject_cast<QLabel*>(layout->itemAt(0)->widget());
    description_ = qobject_cast<QLabel*>(layout->itemAt(1)->widget());
    auto* splitter = new QSplitter(Qt::Vertical, this);
    splitter->setChildrenCollapsible(false);

    // A splitter takes in child widgets in the order they are created, so the source pages become
    // index 0 and the allocation table index 1. The stretch factors below depend on that order.
    source_pages = new QStackedWidget(splitter);
    auto* local = new QWidget(source_pages);
    source_pages->addWidget(local);
    auto* local_layout = new QVBoxLayout(local);
    local_layout->setContentsMargins(0, 0, 0, 0);
    auto* card = new QFrame(local);
    card->setObjectName(QStringLiteral("card"));
    auto* row = new QHBoxLayout(card);
    row->addWidget(new QLabel(QStringLiteral("📁  素材总文件夹"), card));
    folder_path = named(new QLineEdit(card), "folder_path");
    folder_path->setPlaceholderText(QStringLiteral("选择本地电脑上的素材总文件夹"));
    row->addWidget(folder_path, 1);
    choose_button = named(new QPushButton(QStringLiteral("选择文件夹"), card), "choose_folder");
    rescan_button = named(new QPushButton(QStringLiteral("重新扫描"), card), "scan");
    row->addWidget(choose_button);
    row->addWidget(rescan_button);
    local_layout->addWidget(card);
    scan_text = named(new QLabel(QStringLiteral("尚未扫描素材"), local), "scan_text");
    scan_text->setObjectName(QStringLiteral("muted"));
    scan_text->setWordWrap(true);
    local_layout->addWidget(scan_text);
    local_layout->addStretch(1);

    allocation = named(readable_table(new QTableWidget(0, 4, splitter)), "allocation_table");
    allocation->setHorizontalHeaderLabels(
        {QStringLiteral("快手账号"), QStringLiteral("分配视频数"), QStringLiteral("生成表格名称"), QStringLiteral("保存位置")});
    allocation->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    allocation->setEditTriggers(QAbstractItemView::NoEditTriggers);
    splitter->setStretchFactor(0, 4);
    splitter->setStretchFactor(1, 1);
    layout->addWidget(splitter, 1);

    cloud = new WizardCloudPage(tasks_, {links_.store, [this] { return cloud_shown(); }}, source_pages);
    source_pages->addWidget(cloud);

    connect(choose_button, &QPushButton::clicked, this, &WizardMaterialStep::choose_folder);
    connect(rescan_button, &QPushButton::clicked, this, [this] { scan(); });
    connect(cloud, &WizardCloudPage::busy_changed, this, &WizardMaterialStep::busy_changed);
    connect(cloud, &WizardCloudPage::selection_changed, this, [this] {
        // Paths from a snapshot that no longer matches the ticks must not stay in use. A change on
        // the cloud page leaves the list alone while the local source is selected or the step is
        // frozen.
        if (is_cloud() && !frozen_) files.clear();
    });
    connect(cloud, &WizardCloudPage::snapshot_accepted, this, [this] {
        // The list is copied before the signal goes out, so a receiver already finds the new
        // files.
        files = cloud->cloud_files;
        emit cloud_material_ready();
    });
}

bool WizardMaterialStep::busy() const { return scan_running_ || cloud->busy(); }

// Without a source callback the step counts as local.
bool WizardMaterialStep::is_cloud() const { return links_.cloud_source && links_.cloud_source(); }

// A missing shown callback counts as shown; the cloud page receives this test as its own
// visibility check.
bool WizardMaterialStep::cloud_shown() const { return is_cloud() && (!links_.shown || links_.shown()); }

void WizardMaterialStep::update_material_source() {
    const bool on_cloud = is_cloud();
    // The cast gives both branches of the conditional the same pointer type. Page 0 is the local
    // page, added first in the constructor.
    source_pages->setCurrentWidget(on_cloud ? static_cast<QWidget*>(cloud) : source_pages->widget(0));
    allocation->setVisible(!on_cloud);
    title_->setText(on_cloud ? QStringLiteral("选择云端剪辑任务") : QStringLiteral("选择本地电脑素材文件夹"));
    description_->setText(
        on_cloud ? QStringLiteral("系统列出云端剪辑服务中的剪辑任务，勾选任务并设置使用的视频数量后只记录视频清单，"
                                  "执行到每条视频时才下载，发布成功后自动清理缓存。")
                 : QStringLiteral("系统读取当前文件夹及全部子文件夹中的视频，按所选账号平均分配。"));
    // Each source brings back its own list, so switching away and back needs no new scan or
    // snapshot to refill files. A frozen step keeps its placeholders.
    if (!frozen_) files = on_cloud ? cloud->cloud_files : local_files;
}

void WizardMaterialStep::choose_folder() {
    const QString folder = prompter().existing_directory(this, QStringLiteral("选择素材总文件夹"), folder_path->text());
    if (folder.isEmpty()) return;
    folder_path->setText(folder);
    // Calls start_scan directly, past the check in scan(), so choosing the same folder again still
    // reads it from disk.
    start_scan();
}

// True means that the list for the folder now in the field is complete; false means a warning was
// shown or a scan is under way, and the caller has to ask again later. After a finished scan of A
// the answer is true, and once the field says B the call starts a scan and returns false.
bool WizardMaterialStep::scan() {
    const QString folder = folder_path->text().trimmed();
    if (folder.isEmpty()) {
        prompter().warning(this, QStringLiteral("未选择素材"), QStringLiteral("请先选择素材总文件夹。"));
        return false;
    }
    if (!scan_running_ && folder == scan_complete_folder) return true;
    start_scan();
    return false;
}

bool WizardMaterialStep::start_scan() {
    if (scan_running_) return false;
    files.clear();
    // Forgotten before the work begins, so a scan that fails cannot leave the folder marked as
    // complete.
    scan_complete_folder.clear();
    scan_text->setText(QStringLiteral("正在后台扫描视频，窗口可以继续拖动和操作……"));
    // The path field stays editable during a scan, so the text is captured now and stored with the
    // result. If A is being scanned and the operator types B, A is recorded as complete and scan()
    // sees that B still needs its own run.
    const QString folder = folder_path->text().trimmed();
    // Set before busy_changed is emitted, so that a listener asking busy() gets true.
    scan_running_ = true;
    set_buttons_enabled(false);
    emit busy_changed();
    // The task holds only the folder text; it touches nothing of the dialog.
    const std::filesystem::path root = folder.toStdString();
    auto* task = tasks_.start(QStringLiteral("素材扫描"), [root](TaskControl&) {
        QStringList found;
        for (const auto& path : TaskService::scan_videos(root)) found << qs(path);
        return QVariant(found);
    });
    // The dialog may be gone when the scan ends; the task outlives it (its owner is the main window).
    connect(task, &BackgroundTask::succeeded, this, [this, folder](const QVariant& result) {
        std::vector<std::string> found;
        for (const auto& path : result.toStringList()) found.push_back(path.toStdString());
        scan_finished(folder, found);
    });
    connect(task, &BackgroundTask::failed, this, &WizardMaterialStep::scan_failed);
    return true;
}

void WizardMaterialStep::scan_finished(const QString& folder, const std::vector<std::string>& found) {
    scan_running_ = false;
    set_buttons_enabled(true);
    // A result for a step the operator has left (or a source switched away) would overwrite the material the
    // wizard now holds; the folder then counts as not scanned and next scans it again.
    if ((!links_.shown || links_.shown()) && !is_cloud()) {
        files = found;
        local_files = found;
        scan_complete_folder = folder;
        if (links_.selected_accounts().empty()) {
            prompter().warning(this, QStringLiteral("未选择账号"), QStringLiteral("请返回上一步选择至少一个账号。"));
        } else {
            refresh_allocation();
        }
    } else {
        // The result is kept for update_material_source to hand out when the local source is
        // selected again. The completed folder is not set here and stays blank from start_scan.
        local_files = found;
        scan_text->setText(QStringLiteral("尚未扫描素材"));
    }
    // Comes last, when the lists and the completed folder have settled, so listeners do not read a
    // half-updated state.
    emit busy_changed();
}

void WizardMaterialStep::scan_failed(const QString& message) {
    scan_running_ = false;
    set_buttons_enabled(true);
    scan_text->setText(QStringLiteral("扫描失败，请检查文件夹后重试。"));
    // Emitted before the warning, so listeners learn that the scan has ended without waiting for
    // the message to be closed.
    emit busy_changed();
    prompter().warning(this, QStringLiteral("扫描失败"), message);
}

// Shows how many videos each account gets, without assigning any file. The selected_accounts
// callback must be set, and so must task_name unless the step is frozen; unlike shown and
// cloud_source, they are called without a check.
void WizardMaterialStep::refresh_allocation() {
    const auto accounts = links_.selected_accounts();
    allocation->setRowCount(0);
    // Leaves the table empty and also keeps the account count, the divisor below, from being zero.
    if (accounts.empty()) return;
    const auto n = static_cast<long long>(files.size());
    const auto k = static_cast<long long>(accounts.size());
    if (frozen_) {
        scan_text->setText(QStringLiteral("当前任务已有 %1 条素材，编辑时不读取或改写 Excel，原分配保持不变。").arg(n));
    } else if (!scan_complete_folder.isEmpty()) {
        scan_text->setText(
            QStringLiteral("扫描结果：当前文件夹及全部子文件夹共发现 %1 个视频；已选 %2 个账号，按文件排序平均分配。")
                .arg(n)
                .arg(k));
    }
    const QString workbook = frozen_ ? frozen_workbook_ : links_.task_name() + QStringLiteral(".xlsx");
    for (long long i = 0; i < k; ++i) {
        // The remainder goes to the first accounts, one video each: 10 videos for 3 accounts give
        // 4, 3 and 3, and 2 videos for 3 accounts give 1, 1 and 0.
        const long long count = n / k + (i < n % k ? 1 : 0);
        allocation->insertRow(static_cast<int>(i));
        const QStringList cells = {qs(accounts[static_cast<std::size_t>(i)].name), QStringLiteral("%1 条").arg(count),
                                   workbook, QStringLiteral("任务表格目录")};
        for (int c = 0; c < cells.size(); ++c) allocation->setItem(static_cast<int>(i), c, new QTableWidgetItem(cells[c]));
    }
}

// Prepares the step for editing an existing task without reading the folder or the workbook. No
// method here lifts the freeze again.
void WizardMaterialStep::freeze_for_edit(const QString& folder, long long total, const QString& workbook_name) {
    // Has to precede refresh_allocation, which picks its text and the workbook name by this flag.
    frozen_ = true;
    frozen_workbook_ = workbook_name;
    folder_path->setText(folder);
    folder_path->setReadOnly(true);
    choose_button->setEnabled(false);
    rescan_button->setEnabled(false);
    files.clear();
    const std::filesystem::path base = folder.isEmpty() ? std::filesystem::path(".") : std::filesystem::path(folder.toStdString());
    // These paths only carry the number of rows, so that counting files works as usual: a total of
    // 3 gives names ending in 0, 1 and 2, and a total of 0 leaves the list empty.
    for (long long i = 0; i < total; ++i) files.push_back((base / (".task-row-" + std::to_string(i))).string());
    refresh_allocation();
}

void WizardMaterialStep::set_buttons_enabled(bool enabled) {
    // The frozen flag wins over the request, so a scan that ends after the freeze cannot switch
    // the buttons back on.
    choose_button->setEnabled(enabled && !frozen_);
    rescan_button->setEnabled(enabled && !frozen_);
}

}  // namespace qv
