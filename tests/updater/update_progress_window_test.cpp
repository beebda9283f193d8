// The progress window on the offscreen platform, driven through run() with a scripted worker: it
// applies queued events in order, refuses to close while the update works, and restarts the program
// only while it is still open.
#include "updater/update_progress_window.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <atomic>
#include <thread>

namespace qv {
namespace {

using Kind = UpdateEvent::Kind;

// Must stay where it was built: the launch callback inside the window captures this and writes to
// launched, so a copied or moved Session would leave it pointing at the old object.
struct Session {
    std::vector<std::filesystem::path> launched;
    bool launch_fails = false;
    std::unique_ptr<UpdateProgressWindow> window;

    explicit Session(UpdateProgressWindow::Job job) {
        window = std::make_unique<UpdateProgressWindow>(UpdaterOptions{"p.zip", "/install", 0, 1000013}, std::move(job),
                                                        [this](const std::filesystem::path& path) {
                                                            // A failing launch throws before the path is
                                                            // recorded, so launched holds successful starts
                                                            // alone.
                                                            if (launch_fails) throw std::runtime_error("exec failed");
                                                            launched.push_back(path);
                                                        });
    }

    // Runs the window; `step` is called every 20 ms on the window's thread until the window closes.
    int run(std::function<void(UpdateProgressWindow&)> step) {
        // The timer starts before window->run() blocks in the event loop, whose ticks then call
        // step. It lives on the stack, so no step can run once run() has returned and the test
        // reads the results.
        QTimer driver;
        QObject::connect(&driver, &QTimer::timeout, [&] { step(*window); });
        driver.start(20);
        return window->run();
    }
};

void press_close_button(UpdateProgressWindow& window) {
    // The visibility check makes this callable on each tick; a click happens only once the window
    // offers the button.
    if (window.close_button_visible()) window.window()->findChild<QPushButton*>()->click();
}

TEST(UpdateProgressWindow, SuccessRestartsTheProgramAndClosesWithStatusZero) {
    Session session([](const UpdateEventSink& sink) {
        sink({Kind::progress, 12, "正在读取差分更新包…"});
        sink({Kind::progress, 96, "更新文件校验完成…"});
        sink({Kind::success, 100, "/install/Quorvane"});
    });
    EXPECT_EQ(session.window->window()->size(), QSize(560, 260));
    // Read before run(), so this is the initial text with no event applied yet.
    EXPECT_EQ(session.window->status_text(), "正在准备更新…");
    std::string status_after_success;
    const int code = session.run([&](UpdateProgressWindow& w) {
        // The emptiness check keeps the first status seen after success, since later ticks would
        // otherwise overwrite it.
        if (w.finished() && status_after_success.empty()) status_after_success = w.status_text();
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(status_after_success, "更新完成，正在重新打开软件…");
    EXPECT_EQ(session.window->percent_text(), "100%");
    EXPECT_EQ(session.window->hint_text(), "请稍候，软件将自动启动。");
    // Comparing the whole vector also proves that the program was started exactly once.
    EXPECT_EQ(session.launched, std::vector<std::filesystem::path>{"/install/Quorvane"});
}

TEST(UpdateProgressWindow, ClosingBeforeTheRestartEndsWithoutStartingTheProgram) {
    Session session([](const UpdateEventSink& sink) { sink({Kind::success, 100, "/install/Quorvane"}); });
    const int code = session.run([](UpdateProgressWindow& w) {
        // Depends on a 20 ms tick falling between the success event and the restart; the close
        // must then cancel the pending launch while the status stays 0.
        if (w.finished()) w.window()->close();
    });
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(session.launched.empty());
}

TEST(UpdateProgressWindow, RefusesToCloseWhileWorkingThenShowsTheFailure) {
    // Written by the step on the window's thread and read by the worker's wait loop, hence atomic.
    std::atomic<bool> release{false};
    Session session([&release](const UpdateEventSink& sink) {
        sink({Kind::progress, 5, "正在等待主程序安全退出…"});
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        sink({Kind::progress, 20, "正在校验更新清单…"});
        sink({Kind::progress, 25, "正在生成更新文件：a.dll"});
        sink({Kind::error, 0, "更新后文件校验失败：a.dll"});
    });
    bool refused = false;
    std::string failure_hint;
    const int code = session.run([&](UpdateProgressWindow& w) {
        // The worker is held at 5 percent until release is set, so this tick is sure to find the
        // update still running.
        if (!refused && w.progress_value() == 5) {
            w.window()->close();
            refused = w.window()->isVisible() && w.status_text() == "更新正在进行，请等待完成后自动重启软件。";
            // Set even when the close was wrongly accepted, so that the worker can end and the
            // test fails on its expectation instead of hanging.
            release = true;
        }
        if (w.finished()) {
            // Copied before the button press ends the run.
            failure_hint = w.hint_text();
            EXPECT_EQ(w.status_text(), "更新失败");
            // The error event carries percent 0, yet the bar must keep the 25 of the last progress
            // event.
            EXPECT_EQ(w.progress_value(), 25) << "every queued progress was applied before the failure";
            press_close_button(w);
        }
    });
    EXPECT_TRUE(refused);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(failure_hint, "失败原因：更新后文件校验失败：a.dll");
}

TEST(UpdateProgressWindow, FailedRestartAsksForAManualStart) {
    Session session([](const UpdateEventSink& sink) { sink({Kind::success, 100, "/install/Quorvane"}); });
    // Setting this after construction works because the callback reads the flag through this at
    // launch time.
    session.launch_fails = true;
    std::string hint;
    const int code = session.run([&](UpdateProgressWindow& w) {
        // The success event has already arrived here, so the visible button is the sign that the
        // launch itself failed.
        if (w.close_button_visible()) {
            EXPECT_EQ(w.status_text(), "更新已完成，但自动重启失败");
            hint = w.hint_text();
            press_close_button(w);
        }
    });
    EXPECT_EQ(code, 1);
    EXPECT_EQ(hint, "请手动打开软件。原因：exec failed");
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
    // Test discovery runs this program without the test environment; it needs no display either.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // The platform is chosen in this constructor, so the variable has to be set before it, and
    // widgets can be created only after it. That order is why the tests have their own main.
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
