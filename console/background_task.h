#pragma once
// The one shape of work a window starts off the GUI thread: a thread that reports progress and ends with
// `succeeded` (the work's result) or `failed` (the text of the exception it threw), always on the GUI thread and
// after the thread has ended. The window's BackgroundTasks owns every task until it ends, so no task is destroyed
// while it runs. Stopping is cooperative: the work polls its TaskControl; a thread is never terminated (killed
// mid-call it could leave a lock held or a file half written).
#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>

#include "console/thread_stop.h"  // THREAD_STOP_WAIT_MS

class QThread;

namespace qv {

class BackgroundTask;

// What the work sees of its task, usable from the work's thread.
class TaskControl {
public:
    TaskControl(BackgroundTask* task, std::shared_ptr<std::atomic<bool>> stop) : task_(task), stop_(std::move(stop)) {}

    // True once the task was asked to stop; the work ends as soon as it can.
    bool stop_requested() const { return stop_->load(); }
    // The same question as a function, for services that poll a cancellation callback.
    std::function<bool()> cancelled() const {
        return [stop = stop_] { return stop->load(); };
    }
    // Delivered to `progress` on the GUI thread, in order, before the end.
    void progress(const QString& text, int done, int total);

private:
    BackgroundTask* task_;
    std::shared_ptr<std::atomic<bool>> stop_;
};

class BackgroundTask : public QObject {
    Q_OBJECT
public:
    // The result of the work goes to `succeeded`; an exception's text to `failed`.
    using Work = std::function<QVariant(TaskControl&)>;

    BackgroundTask(QString name, Work work, QObject* parent = nullptr);
    // Only once the thread has ended (BackgroundTasks sees to it).
    ~BackgroundTask() override;

    const QString& name() const { return name_; }
    void start();
    // Raises the stop flag (and the thread's interruption request); returns at once.
    void request_stop();
    bool stop_requested() const { return stop_->load(); }
    // Started and not yet ended.
    bool is_running() const;
    // Waits up to `ms` for the thread to end; true when it has (or never started).
    bool wait(int ms);

signals:
    void progress(const QString& text, int done, int total);
    void succeeded(const QVariant& result);
    void failed(const QString& text);
    // After `succeeded` or `failed`: the task is about to be released.
    void ended();

private:
    friend class TaskControl;
    void deliver_end();

    QString name_;
    Work work_;
    std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
    QThread* thread_ = nullptr;
    QVariant result_;
    QString error_;
    bool ok_ = false;
    bool ended_ = false;
};

// The main window's owner of its background tasks: keeps each one alive until its thread has ended and its end
// was delivered, then releases it. The close stops them all within one bounded wait.
class BackgroundTasks : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // Tasks still running here are left alive on purpose (the process ends without them).
    ~BackgroundTasks() override;

    // Makes and starts a task; connect to it before control returns to the event loop. The pointer stays valid
    // until `ended` has been emitted.
    BackgroundTask* start(const QString& name, BackgroundTask::Work work);
    // Names of the tasks not yet ended.
    QStringList running() const;
    // Asks every task to stop, then waits for them, `wait_ms` for all together. Returns the names of those still
    // running afterwards (they keep running; nothing is terminated).
    QStringList stop_all(int wait_ms = THREAD_STOP_WAIT_MS);

private:
    std::vector<BackgroundTask*> tasks_;
};

}  // namespace qv
