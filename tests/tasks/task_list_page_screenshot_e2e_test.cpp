// The task list page on a real X server (Xvfb), saved as task_list_page.png in the build folder for a person to
// look at: rows in several states with their coloured state, error text and action buttons.
#include <gtest/gtest.h>

#include <cstring>

#include <QFile>
#include <QFontDatabase>
#include <QImage>
#include <QProcess>
#include <QScreen>
#include <QThread>
#include <QWindow>

#include "console/style_sheet.h"
#include "task_console_fixture.h"

namespace qv::testing {

// One level above the folder that holds the test program.
QString build_dir() { return QCoreApplication::applicationDirPath() + "/.."; }

namespace {

// Borrows the fixture outside the test runner: run() calls SetUp and TearDown itself, and the
// empty TestBody is there because the class could not be instantiated without it.
class Capture : public TaskConsoleTest {
public:
    void TestBody() override {}
    // The result becomes the exit code of the child process: 0 when the picture was saved, 4 when
    // it was not.
    int run(const char* out_png) {
        SetUp();
        qApp->setStyleSheet(STYLE());
        for (const char* name : {"甲", "乙", "丙"}) add_account(name);
        const auto running = make_workbook("春季新品", {"甲", "乙"}, 2);
        const auto failed = make_workbook("门店探访", {"丙"}, 2);
        make_workbook("周末活动", {"甲"}, 3);
        make_workbook("老表格", {"乙"}, 1, false);
        store->set_task_progress("春季新品.xlsx", {0}, 4);
        store->set_task_error("门店探访.xlsx",
                              {{"stage", "上传视频"}, {"reason", "上传超时，网络连接中断"}, {"advice", "检查网络后重试"}, {"row", 2}});
        auto& w = open();
        // Set before switch_page, so the list already has these states when it is shown.
        queue->board().set_state(account_task_key(running, "甲"), STATE_RUNNING);
        queue->board().set_state(account_task_key(failed, "丙"), STATE_FAILED);
        w.append_log("开始执行任务：春季新品.xlsx；正在运行 账号 甲；全局正在运行 1/5 个任务；安全测试");
        w.show();
        w.switch_page(2);
        // Twenty rounds of 50 ms give the X server about a second to map and paint the window
        // while Qt keeps handling events.
        for (int i = 0; i < 20; ++i) {
            QApplication::processEvents();
            QThread::msleep(50);
        }
        // Window id 0 means the whole screen, cropped here to the frame, so the picture holds what
        // the server really displayed.
        const QRect frame = w.frameGeometry();
        const bool saved = w.windowHandle()->screen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height())
                               .save(QString::fromUtf8(out_png), "PNG");
        TearDown();
        return saved ? 0 : 4;
    }
};

}  // namespace
}  // namespace qv::testing

TEST(TaskListPageScreenshot, RendersOnARealXServer) {
    const QString out = qv::testing::build_dir() + "/task_list_page.png";
    // A picture left by an earlier run must not pass for this one.
    QFile::remove(out);
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "xcb");
    // The child gets its display from xvfb-run, where -a picks a free server number.
    env.remove("DISPLAY");
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start("xvfb-run", {"-a", "-s", "-screen 0 1920x1080x24", QCoreApplication::applicationFilePath(), "--capture", out});
    // Also false when xvfb-run cannot be started.
    ASSERT_TRUE(child.waitForFinished(120000));
    ASSERT_EQ(child.exitCode(), 0) << child.readAll().toStdString();
    QImage image(out);
    ASSERT_FALSE(image.isNull());
    // The running row's state in its green.
    int green = 0;
    // Samples every second pixel both ways, a quarter of the image. Smoothed letter edges have
    // other shades, so just the exact green counts.
    for (int y = 0; y < image.height(); y += 2)
        for (int x = 0; x < image.width(); x += 2) green += image.pixelColor(x, y).name() == "#25a56a";
    EXPECT_GT(green, 10);
}

int main(int argc, char** argv) {
    // One program plays both parts: the test starts it again with --capture, and that copy draws
    // the window. The parent needs no display, hence its QCoreApplication.
    if (argc == 3 && std::strcmp(argv[1], "--capture") == 0) {
        QApplication app(argc, argv);
        // Without a Chinese font the texts would not be readable in the picture; code 3 tells this
        // apart from a failed save.
        if (!QFontDatabase().writingSystems().contains(QFontDatabase::SimplifiedChinese)) return 3;
        qv::testing::Capture capture;
        return capture.run(argv[2]);
    }
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
