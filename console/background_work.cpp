/*
 * Runs each job on its own thread and turns its return value or exception into one signal.
 * launch() connects the callbacks before starting the thread, so even an instant job cannot report
 * too early. Finished threads delete themselves, and the list's QPointers then read null, which
 * running() and wait_all() skip.
 */
#include "console/background_work.h"

#include <algorithm>
#include <exception>

#include <QDeadlineTimer>

namespace qv {

WorkThread::WorkThread(Job job, QObject* owner) : QThread(owner), job_(std::move(job)) {}

void WorkThread::run() {
    QVariant result;
    QString error;
    bool ok = false;
    try {
        result = job_();
        ok = true;
    } catch (const std::exception& e) {
        error = QString::fromUtf8(e.what());
    } catch (...) {
        error = QStringLiteral("未知错误");
    }
    // Emitted on the worker thread; Qt queues the call when the receiver lives in another thread.
    if (ok)
        emit succeeded(result);
    else
        emit failed(error);
}

OwnedBackgroundWork::~OwnedBackgroundWork() {
    wait_all(5000);
    // Detaching keeps the owner's destructor from deleting a running thread as its child.
    for (auto& thread : threads_) {
        // Never destroyed while it runs: it stays alive with nobody to report to.
        if (thread && thread->isRunning()) thread->setParent(nullptr);
    }
}

WorkThread* OwnedBackgroundWork::launch(WorkThread::Job job, QObject* receiver,
                                        std::function<void(const QVariant&)> succeeded,
                                        std::function<void(const QString&)> failed) {
    // Drops entries whose threads were already deleted, so the list does not grow with every
    // launch.
    threads_.erase(std::remove_if(threads_.begin(), threads_.end(), [](const auto& t) { return t.isNull(); }),
                   threads_.end());
    auto* thread = new WorkThread(std::move(job), owner_);
    // The receiver as context: a report for a receiver that is gone is dropped by Qt.
    if (succeeded) QObject::connect(thread, &WorkThread::succeeded, receiver, std::move(succeeded));
    if (failed) QObject::connect(thread, &WorkThread::failed, receiver, std::move(failed));
    QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater);
    threads_.emplace_back(thread);
    thread->start();
    return thread;
}

int OwnedBackgroundWork::running() const {
    return static_cast<int>(
        std::count_if(threads_.begin(), threads_.end(), [](const auto& t) { return t && t->isRunning(); }));
}

bool OwnedBackgroundWork::wait_all(int wait_ms) {
    // One deadline covers all threads: with 5000 ms, a first thread taking 3000 leaves 2000 for
    // the rest.
    QDeadlineTimer deadline(wait_ms);
    bool all = true;
    for (auto& thread : threads_) {
        if (thread && thread->isRunning() && !thread->wait(deadline)) all = false;
    }
    return all;
}

}  // namespace qv
