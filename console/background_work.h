#pragma once
// Work the account centre and its dialogs start on threads of their own (account creation, login reads, identity
// re-reads, proxy tests). Each thread copies its inputs, makes one call and reports exactly once. The threads
// belong to the main window, not to the page or dialog that started them: a dialog may close while its work runs,
// the work still finishes (and saves), and its report reaches the dialog only while the dialog still exists.
#include <functional>
#include <vector>

#include <QPointer>
#include <QThread>
#include <QVariant>

namespace qv {

class WorkThread : public QThread {
    Q_OBJECT
public:
    // The job's result travels as a QVariant; a thrown std::exception becomes `failed` with its text.
    using Job = std::function<QVariant()>;
    WorkThread(Job job, QObject* owner);

signals:
    void succeeded(const QVariant& result);
    void failed(const QString& message);

protected:
    void run() override;

private:
    Job job_;
};

// Who owns the threads. The page gives every dialog the same owner.
class BackgroundWork {
public:
    virtual ~BackgroundWork() = default;
    // Starts `job`; `succeeded`/`failed` run on the GUI thread, and only while `receiver` exists.
    virtual WorkThread* launch(WorkThread::Job job, QObject* receiver, std::function<void(const QVariant&)> succeeded,
                               std::function<void(const QString&)> failed) = 0;
    // Threads started and not yet finished.
    virtual int running() const = 0;
    // Waits up to `wait_ms` for every running thread; false when one still runs afterwards.
    virtual bool wait_all(int wait_ms) = 0;
};

// Threads parented to `owner` (the main window), each released with deleteLater once it has finished. A thread
// still running when this object goes away is waited for and, if it outlasts the wait, left alive rather than
// destroyed while it runs.
class OwnedBackgroundWork : public BackgroundWork {
public:
    explicit OwnedBackgroundWork(QObject* owner) : owner_(owner) {}
    ~OwnedBackgroundWork() override;
    WorkThread* launch(WorkThread::Job job, QObject* receiver, std::function<void(const QVariant&)> succeeded,
                       std::function<void(const QString&)> failed) override;
    int running() const override;
    bool wait_all(int wait_ms) override;

private:
    QObject* owner_;
    std::vector<QPointer<WorkThread>> threads_;
};

}  // namespace qv
