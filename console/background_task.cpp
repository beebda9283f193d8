#include "console/background_task.h"

#include <algorithm>
#include <exception>

#include <QDeadlineTimer>
#include <QThread>

namespace qv {

void TaskControl::progress(const QString& text, int done, int total) {
    // Posted, not emitted here: a receiver connected without a context object would otherwise run on this thread.
    BackgroundTask* task = task_;
    QMetaObject::invokeMethod(
        task, [task, text, done, total] { emit task->progress(text, done, total); }, Qt::QueuedConnection);
}

BackgroundTask::BackgroundTask(QString name, Work work, QObject* parent)
    : QObject(parent), name_(std::move(name)), work_(std::move(work)) {}

BackgroundTask::~BackgroundTask() {
    // Owned by BackgroundTasks, which deletes a task only after its thread ended.
    if (thread_) {
        thread_->wait();
        delete thread_;
    }
}

void BackgroundTask::start() {
    if (thread_) return;
    thread_ = QThread::create([this] {
        TaskControl control(this, stop_);
        try {
            result_ = work_(control);
            ok_ = true;
        } catch (const std::exception& e) {
            error_ = QString::fromUtf8(e.what());
        } catch (...) {
            error_ = QStringLiteral("未知错误");
        }
    });
    // `finished` comes from the ending thread; queued to this object, the end is delivered on the GUI thread
    // after every progress report the work sent before it.
    connect(thread_, &QThread::finished, this, &BackgroundTask::deliver_end, Qt::QueuedConnection);
    thread_->start();
}

void BackgroundTask::request_stop() {
    stop_->store(true);
    if (thread_) thread_->requestInterruption();
}

bool BackgroundTask::is_running() const { return thread_ && !ended_; }

bool BackgroundTask::wait(int ms) { return !thread_ || thread_->wait(static_cast<unsigned long>(std::max(ms, 0))); }

void BackgroundTask::deliver_end() {
    if (ended_) return;
    ended_ = true;
    if (ok_) emit succeeded(result_);
    else emit failed(error_);
    emit ended();
}

BackgroundTasks::~BackgroundTasks() {
    for (BackgroundTask* task : tasks_) {
        if (task->wait(0)) delete task;
        // else: a thread that ignored its stop; the process ends without destroying it.
    }
}

BackgroundTask* BackgroundTasks::start(const QString& name, BackgroundTask::Work work) {
    auto* task = new BackgroundTask(name, std::move(work));
    tasks_.push_back(task);
    connect(task, &BackgroundTask::ended, this, [this, task] {
        tasks_.erase(std::remove(tasks_.begin(), tasks_.end(), task), tasks_.end());
        task->deleteLater();
    });
    task->start();
    return task;
}

QStringList BackgroundTasks::running() const {
    QStringList names;
    for (const BackgroundTask* task : tasks_) names << task->name();
    return names;
}

QStringList BackgroundTasks::stop_all(int wait_ms) {
    for (BackgroundTask* task : tasks_) task->request_stop();
    QDeadlineTimer deadline(std::max(wait_ms, 0));
    QStringList left;
    for (BackgroundTask* task : tasks_) {
        if (!task->wait(static_cast<int>(deadline.remainingTime()))) left << task->name();
    }
    return left;
}

}  // namespace qv
