/*
 * Carries a self-update from the check to the start of the updater, with the status line and
 * dialogs on the way. start_update_check runs the check as a background task; its result reaches
 * update_check_finished, which asks the operator and on Yes calls download_update_release. The
 * package path of that second task reaches update_download_finished, which starts the updater and
 * closes the window. Both tasks share one button, and the end handler of each enables it only if
 * the other task is not running.
 */
#include "console/update_flow.h"

#include <QLabel>
#include <QPushButton>
#include <QStringList>

#include "console/prompter.h"
#include "core/base/platform_config.h"

namespace qv {

namespace {

// Built from pointer and length, so it does not rely on a terminating zero.
QString app_version() { return QString::fromUtf8(APP_VERSION.data(), static_cast<int>(APP_VERSION.size())); }
QString text_of(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

// A size of 0 counts as unknown and empty notes get a general sentence, so neither part of the
// text stays blank. A size of 1572864 bytes is shown as 1.5 MB. The empty strings in the list
// become blank lines when joined.
QString update_question_text(const UpdateRelease& release) {
    const QString size = release.size > 0 ? mebibytes_text(release.size) : QStringLiteral("以服务器实际差分包为准");
    const QString notes = release.notes.empty() ? QStringLiteral("本次为关键内容差分更新。") : text_of(release.notes);
    return QStringList{QStringLiteral("新版本：") + text_of(release.version),
                       QStringLiteral("差分大小：") + size,
                       QString(),
                       QStringLiteral("更新内容："),
                       notes,
                       QString(),
                       QStringLiteral("只会下载并替换本次变化的程序内容；账号、任务表格、配置、发布记录和违规记录不会被覆盖。"),
                       QString(),
                       QStringLiteral("现在下载并安装吗？")}
        .join(QLatin1Char('\n'));
}

// The window becomes the QObject parent and so owns this object. The client, label, button and
// task runner are only borrowed and must stay valid for as long as the flow uses them.
UpdateFlow::UpdateFlow(const IncrementalUpdateClient* client, UpdateHandOver hand_over, QLabel* status,
                       QPushButton* button, BackgroundTasks& tasks, QWidget* window, Hooks hooks)
    : QObject(window),
      client_(client),
      hand_over_(std::move(hand_over)),
      status_(status),
      button_(button),
      tasks_(tasks),
      window_(window),
      hooks_(std::move(hooks)) {}

// The manual flag decides how a check without a new release ends: a check the operator asked for
// answers with a dialog, an automatic one with the status line, plus a log entry on failure. A
// found release leads to the question in both cases.
void UpdateFlow::start_update_check(bool manual) {
    // One check runs at a time. This returns before the manual flag is stored, so a manual request
    // during an automatic check gets a notice but does not make that check a manual one.
    if (update_check_task && update_check_task->is_running()) {
        if (manual) prompter().information(window_, QStringLiteral("检查更新"), QStringLiteral("正在检查，请稍候。"));
        return;
    }
    if (!client_) return;
    update_manual_check = manual;
    button_->setEnabled(false);
    status_->setText(QStringLiteral("正在检查腾讯云上的差分版本清单…"));
    BackgroundTask* task = tasks_.start(QStringLiteral("检查更新"), update_check_work(*client_));
    connect(task, &BackgroundTask::succeeded, this, &UpdateFlow::update_check_finished);
    connect(task, &BackgroundTask::failed, this, &UpdateFlow::update_check_failed);
    connect(task, &BackgroundTask::ended, this, &UpdateFlow::update_check_thread_finished);
    // The QPointer turns null by itself when the task object is deleted, which is why the pointer
    // is tested before each is_running call.
    update_check_task = task;
}

void UpdateFlow::update_check_failed(const QString& message) {
    status_->setText(QStringLiteral("当前版本：%1 · 本次检查未完成").arg(app_version()));
    if (update_manual_check) {
        prompter().warning(window_, QStringLiteral("检查更新失败"), message);
    } else if (hooks_.log) {
        hooks_.log(QStringLiteral("自动更新检查未完成：") + message);
    }
}

void UpdateFlow::update_check_thread_finished() {
    // A download the check's answer started keeps the button off until its own end.
    button_->setEnabled(!(update_download_task && update_download_task->is_running()));
}

void UpdateFlow::refuse_while_busy() {
    prompter().warning(window_, QStringLiteral("请先停止任务"),
                       QStringLiteral("安装更新前请先停止正在运行和排队中的发布、巡检任务。"));
}

void UpdateFlow::update_check_finished(const QVariant& value) {
    if (!value.isValid()) {
        status_->setText(QStringLiteral("当前版本：%1 · 已是最新版本").arg(app_version()));
        if (update_manual_check) {
            prompter().information(window_, QStringLiteral("检查更新"),
                                   QStringLiteral("当前 %1 已是最新版本。").arg(app_version()));
        }
        return;
    }
    const UpdateRelease release = value.value<UpdateRelease>();
    // Kept beyond this call so that update_download_finished can name the version again if it has
    // to refuse the installation.
    pending_update_release = release;
    status_->setText(QStringLiteral("发现新版本：%1 · 已匹配当前版本差分包").arg(text_of(release.version)));
    // Any answer but Yes ends the flow here, with the status line still showing the new version.
    if (prompter().question(window_, QStringLiteral("发现新版本"), update_question_text(release), QMessageBox::No) !=
        QMessageBox::Yes) {
        return;
    }
    // Asked after the answer, because jobs may have started while the question was open.
    if (busy()) {
        refuse_while_busy();
        return;
    }
    download_update_release(release);
}

// Returns silently when a download is already running or there is no client. It does not set
// pending_update_release, so a direct call can leave that empty, and update_download_finished
// tests it before use.
void UpdateFlow::download_update_release(const UpdateRelease& release) {
    if (update_download_task && update_download_task->is_running()) return;
    if (!client_) return;
    button_->setEnabled(false);
    BackgroundTask* task =
        tasks_.start(QStringLiteral("下载更新"), update_download_work(*client_, release, hand_over_.cache_dir));
    connect(task, &BackgroundTask::progress, this, [this](const QString& text) { update_download_progress(text); });
    connect(task, &BackgroundTask::succeeded, this,
            [this](const QVariant& path) { update_download_finished(path.toString()); });
    connect(task, &BackgroundTask::failed, this, &UpdateFlow::update_download_failed);
    connect(task, &BackgroundTask::ended, this, &UpdateFlow::update_download_thread_finished);
    update_download_task = task;
}

void UpdateFlow::update_download_progress(const QString& text) { status_->setText(text); }

void UpdateFlow::update_download_failed(const QString& message) {
    status_->setText(QStringLiteral("当前版本：%1 · 更新下载失败").arg(app_version()));
    prompter().critical(window_, QStringLiteral("更新下载失败"), message);
}

void UpdateFlow::update_download_finished(const QString& package_path) {
    // Jobs or a scan may have started while the package was downloading; closing now would end them mid-post.
    // The verified package stays in the cache, where the next download of this release finds it.
    if (busy()) {
        // Puts the "new version found" line back in place of the last progress text, since the
        // package is not being installed now.
        if (pending_update_release) {
            status_->setText(QStringLiteral("发现新版本：%1 · 已匹配当前版本差分包")
                                 .arg(text_of(pending_update_release->version)));
        }
        refuse_while_busy();
        return;
    }
    status_->setText(QStringLiteral("差分包校验通过，正在启动独立更新程序…"));
    // A failed start ends in a dialog and the console goes on running; letting the exception out
    // of this handler would send it into Qt's event loop.
    try {
        launch_update_helper(package_path);
    } catch (const std::exception& e) {
        prompter().critical(window_, QStringLiteral("无法安装更新"), QString::fromUtf8(e.what()));
    }
}

// The counterpart of update_check_thread_finished: a check begun during the download keeps the
// button off until its own end.
void UpdateFlow::update_download_thread_finished() {
    button_->setEnabled(!(update_check_task && update_check_task->is_running()));
}

// The order matters: start_updater throws on failure, so the window is closed only once the
// updater has been started.
void UpdateFlow::launch_update_helper(const QString& package_path) {
    start_updater(hand_over_, package_path.toStdString());
    if (hooks_.close_window) hooks_.close_window();
}

}  // namespace qv
