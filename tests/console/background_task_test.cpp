// The one shape of background work: results, failures and progress arrive on the GUI thread after the thread
// has ended; the owner keeps a task until then; the close stops cooperatively within one bounded wait and names
// a thread that ignored the request instead of terminating it.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include "console/background_task.h"

namespace {

using namespace std::chrono_literals;

// Runs the event loop until `done` holds or five seconds pass.
template <class Pred>
bool pump_until(Pred done) {
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

struct Seen {
    QStringList events;
    bool on_gui_thread = true;
    void note(const QString& event) {
        on_gui_thread &= QThread::currentThread() == QCoreApplication::instance()->thread();
        events << event;
    }
};

void watch(qv::BackgroundTask* task, Seen& seen) {
    QObject::connect(task, &qv::BackgroundTask::progress, [&seen](const QString& text, int done, int total) {
        seen.note(QStringLiteral("progress %1 %2/%3").arg(text).arg(done).arg(total));
    });
    QObject::connect(task, &qv::BackgroundTask::succeeded,
                     [&seen](const QVariant& result) { seen.note("succeeded " + result.toString()); });
    QObject::connect(task, &qv::BackgroundTask::failed, [&seen](const QString& text) { seen.note("failed " + text); });
    QObject::connect(task, &qv::BackgroundTask::ended, [&seen] { seen.note("ended"); });
}

TEST(BackgroundTask, ResultsFailuresAndProgressArriveInOrderOnTheGuiThread) {
    qv::BackgroundTasks tasks;
    Seen ok;
    watch(tasks.start("ok", [](qv::TaskControl& control) -> QVariant {
        control.progress("下载", 1, 2);
        control.progress("下载", 2, 2);
        return QStringLiteral("完成");
    }), ok);
    Seen bad;
    watch(tasks.start("bad", [](qv::TaskControl&) -> QVariant { throw std::runtime_error("检测失败：超时"); }), bad);
    EXPECT_EQ(tasks.running(), QStringList({"ok", "bad"}));

    ASSERT_TRUE(pump_until([&] { return tasks.running().isEmpty(); }));
    EXPECT_EQ(ok.events, QStringList({"progress 下载 1/2", "progress 下载 2/2", "succeeded 完成", "ended"}));
    EXPECT_EQ(bad.events, QStringList({"failed 检测失败：超时", "ended"}));
    EXPECT_TRUE(ok.on_gui_thread && bad.on_gui_thread);
}

TEST(BackgroundTask, StopIsCooperativeAndAThreadThatIgnoresItIsNamedNotKilled) {
    qv::BackgroundTasks tasks;
    std::atomic<bool> release{false};
    std::atomic<bool> stubborn_finished{false};
    Seen polite;
    watch(tasks.start("polite", [](qv::TaskControl& control) -> QVariant {
        auto cancelled = control.cancelled();  // as a service's cancellation callback sees it
        while (!cancelled()) std::this_thread::sleep_for(5ms);
        return QStringLiteral("已停止");
    }), polite);
    tasks.start("stubborn", [&](qv::TaskControl&) -> QVariant {
        while (!release) std::this_thread::sleep_for(5ms);
        stubborn_finished = true;
        return {};
    });

    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(tasks.stop_all(300), QStringList({"stubborn"}));
    EXPECT_LT(clock.elapsed(), 2000);  // one bounded wait for all, not one per task
    ASSERT_TRUE(pump_until([&] { return polite.events.contains("ended"); }));
    EXPECT_EQ(polite.events, QStringList({"succeeded 已停止", "ended"}));
    EXPECT_EQ(tasks.running(), QStringList({"stubborn"}));  // still owned while it runs

    // The stubborn thread was left alone: released, it runs to its own end.
    release = true;
    ASSERT_TRUE(pump_until([&] { return tasks.running().isEmpty(); }));
    EXPECT_TRUE(stubborn_finished);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
