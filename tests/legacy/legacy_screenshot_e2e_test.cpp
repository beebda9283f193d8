// The legacy window on a real X server (Xvfb), one picture per page saved in the build folder
// (legacy_tab_cloud.png, legacy_tab_local.png, legacy_tab_accounts.png, legacy_tab_records.png) for a person to
// look at: Chinese texts, the sidebar, nothing cut off; and one of a local run in progress against the
// creator-centre imitation (legacy_run_in_progress.png).
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include <QApplication>
#include <QElapsedTimer>
#include <QFontDatabase>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QScreen>
#include <QTemporaryDir>
#include <QThread>
#include <QWindow>

#include "core/base/endpoints.h"
#include "core/base/platform_config.h"
#include "core/browser/profile_browser.h"
#include "core/xlsx/workbook.h"
#include "legacy/main_window.h"
#include "tests/imitations/creator_centre/creator_centre.h"
#include "tests/support/free_tcp_port.h"

namespace fs = std::filesystem;

namespace {

// applicationDirPath needs an application object, so this is called from the tests, after main has
// made one. The child gets the result as an argument.
QString build_dir() { return QCoreApplication::applicationDirPath() + "/.."; }

// Page names in the order of the buttons array in capture: the index pairs a button with its
// picture's file name, so both lists must change together.
const char* const PAGES[] = {"accounts", "local", "cloud", "records"};

// Ten rounds of 40 ms give the X server at least 400 ms to map the window and send its expose
// events, and Qt time to paint, before the screen is grabbed.
void settle() {
    for (int i = 0; i < 10; ++i) {
        QApplication::processEvents();
        QThread::msleep(40);
    }
}

// Stand-ins for the shipped pictures in "ini": a logo, a banner and an icon sheet.
void draw_pictures() {
    auto draw = [](const char* file, QSize size, QColor colour, const QString& text) {
        QImage image(size, QImage::Format_RGB32);
        image.fill(colour);
        QPainter painter(&image);
        painter.setPen(Qt::white);
        painter.setFont(QFont("Noto Sans CJK SC", 18));
        painter.drawText(image.rect(), Qt::AlignCenter, text);
        // The painter must be finished before the image it draws on is saved.
        painter.end();
        image.save(QString::fromUtf8(file), "PNG");
    };
    draw("ini/logo.png", {241, 130}, QColor(60, 90, 200), QStringLiteral("Fernwick"));
    draw("ini/上方门头.png", {751, 111}, QColor(90, 120, 220), QStringLiteral("发布助手"));
    draw("ini/图标.png", {460, 60}, QColor(120, 150, 240), {});
}

// Child mode: runs inside xvfb-run in a fresh working folder with drawn pictures, grabs every page.
int capture(const char* work_dir, const char* out_dir) {
    // The window and draw_pictures use paths relative to the working folder, so the change comes
    // first.
    fs::current_path(work_dir);
    fs::create_directories("ini");
    // QApplication keeps references to argc and argv, so both are locals that outlive it.
    int argc = 1;
    char name[] = "capture";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    // Without such a font the Chinese texts would come out as empty boxes and the pictures would
    // be useless. Exit code 3 tells this apart from a picture that could not be saved, 4.
    if (!QFontDatabase().writingSystems().contains(QFontDatabase::SimplifiedChinese)) {
        std::fprintf(stderr, "no font with Simplified Chinese is installed\n");
        return 3;
    }
    draw_pictures();
    // One account, so the table shows its row widgets.
    std::FILE* config = std::fopen("ini/config.json", "wb");
    // The file must be complete before the window is constructed, because the constructor reads
    // the accounts from it.
    std::fputs(R"({"账户管理": {"美食组": [{"昵称": "小王", "账号目录": "快手账号目录\\小王", "端口": 9601, "快手号": "", "平台": "快手", "账号组": "美食组"}]}})",
               config);
    std::fclose(config);
    qv::legacy::Main window;
    window.show();
    settle();
    // Same order as PAGES: accounts, local, cloud, records.
    QPushButton* buttons[] = {window.pushButton, window.pushButton_28, window.pushButton_29, window.pushButton_36};
    for (int i = 0; i < 4; ++i) {
        buttons[i]->click();
        settle();
        const QRect frame = window.frameGeometry();
        // Window 0 is the whole screen, cut to the window's frame, so the picture holds what the X
        // server displays and not a separate rendering of the widgets.
        const QPixmap shot =
            window.windowHandle()->screen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height());
        if (!shot.save(QString::fromUtf8(out_dir) + "/legacy_tab_" + PAGES[i] + ".png", "PNG")) return 4;
    }
    return 0;
}

// Child mode: a local run of one account whose upload takes long, grabbed while its first post is under way.
int capture_run(const char* work_dir, const char* out_dir) {
    fs::current_path(work_dir);
    fs::create_directories("ini");
    fs::create_directories("素材");
    fs::create_directories("任务表格目录");
    int argc = 1;
    char name[] = "capture";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    draw_pictures();
    qv::imitation::CreatorCentre centre;
    centre.start(0);
    qv::imitation::CreatorBehaviour behaviour;
    behaviour.cookie_required = false;
    // Thirty seconds of upload keep the first post unfinished while the picture is taken, about
    // two seconds after its first line appears.
    behaviour.upload_ms = 30000;
    centre.set_behaviour(behaviour);
    qv::Endpoints endpoints;
    endpoints.creator_centre = centre.origin();
    endpoints.main_site = centre.origin();
    // Set before the window exists, so the run goes to the imitation from its first request.
    qv::set_endpoints(endpoints);
    const int port = qv::testing::free_tcp_port();
    std::FILE* config = std::fopen("ini/config.json", "wb");
    std::fputs((R"({"账户管理": {"美食组": [{"昵称": "小王", "账号目录": "快手账号目录\\小王", "端口": )" + std::to_string(port) +
                R"(, "快手号": "", "平台": "快手", "账号组": "美食组"}]}})").c_str(),
               config);
    std::fclose(config);
    auto book = qv::xlsx::Workbook::create();
    auto& sheet = book.active_sheet();
    // Cells count from 1: the headers fill row 1, and the two tasks below go to rows 2 and 3.
    for (size_t c = 0; c < qv::TASK_HEADERS.size(); ++c) sheet.set_value(1, c + 1, std::string(qv::TASK_HEADERS[c]));
    for (int r = 0; r < 2; ++r) {
        // The workbook stores the absolute path, so the task does not depend on the working
        // folder. For r = 0 the file is 第1条.mp4.
        const fs::path file = fs::absolute("素材") / ("第" + std::to_string(r + 1) + "条.mp4");
        std::FILE* video = std::fopen(file.c_str(), "wb");
        std::fputs("video", video);
        std::fclose(video);
        sheet.set_value(r + 2, 1, std::string("小王"));
        sheet.set_value(r + 2, 2, file.string());
        sheet.set_value(r + 2, 3, std::string("今天的午餐"));
        for (int c = 4; c <= 12; ++c) sheet.set_value(r + 2, c, std::string());
        sheet.set_value(r + 2, 13, std::string("立即发布"));
    }
    book.save("任务表格目录/小王.xlsx");
    qv::legacy::MainOptions options;
    options.headless_browsers = true;
    int status = 0;
    {
        // The inner block destroys the window before the browser is closed and the imitation
        // stopped below, so neither disappears while the window still exists.
        qv::legacy::Main window(nullptr, options);
        window.show();
        window.pushButton_28->click();
        window.pushButton_22->click();
        window.pushButton_23->click();
        window.radioButton_28->click();
        window.pushButton_42->click();
        QElapsedTimer clock;
        clock.start();
        // Lines from the run's thread reach the pane through the event loop, so the wait has to
        // process events. A timeout after 60 seconds does not return early: the picture is still
        // taken for inspection and the status becomes 5.
        while (!window.textBrowser_2->toPlainText().contains(QStringLiteral("发布内容-1")) && clock.elapsed() < 60000) {
            QApplication::processEvents(QEventLoop::AllEvents, 50);
        }
        // Forty rounds of 50 ms, two seconds more, let the window fill in and repaint.
        for (int i = 0; i < 40; ++i) {
            QApplication::processEvents();
            QThread::msleep(50);
        }
        const QRect frame = window.frameGeometry();
        const QPixmap shot =
            window.windowHandle()->screen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height());
        if (!window.textBrowser_2->toPlainText().contains(QStringLiteral("发布内容-1"))) status = 5;
        // A failed save replaces an earlier 5 with 4, since there is then no picture to look at.
        if (!shot.save(QString::fromUtf8(out_dir) + "/legacy_run_in_progress.png", "PNG")) status = 4;
        window.pushButton_44->click();
        // Waits for the run's threads while the widgets they read still exist.
        window.join_run_threads();
    }
    qv::close_profile_chrome(fs::absolute("快手账号目录/小王"));
    centre.stop();
    return status;
}

// Runs this program in a child mode under xvfb-run in a fresh working folder; answers its exit code and output.
std::pair<int, std::string> run_child(const char* mode) {
    // The folder is deleted when this function returns, which is why the pictures are written to
    // the build folder instead.
    QTemporaryDir work;
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Forces the X11 platform even if the tests themselves were started with another one, such as
    // offscreen.
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("HOME", work.path());
    env.remove("DISPLAY");
    child.setProcessEnvironment(env);
    // Error output is merged in, so the missing-font message shows up in the failed assertion.
    child.setProcessChannelMode(QProcess::MergedChannels);
    // With -a xvfb-run picks a free display number, so parallel runs do not collide. The four
    // arguments after the server options are this program, the mode, the working folder and the
    // output folder.
    child.start("xvfb-run", {"-a", "-s", "-screen 0 1920x1080x24", QCoreApplication::applicationFilePath(), mode,
                             work.path(), build_dir()});
    // The answer is also -1 if xvfb-run cannot be started, for example because it is not
    // installed.
    if (!child.waitForFinished(180000)) return {-1, "the child did not finish"};
    return {child.exitCode(), child.readAll().toStdString()};
}

}  // namespace

TEST(LegacyScreenshot, LocalRunInProgress) {
    const QString png = build_dir() + "/legacy_run_in_progress.png";
    // A picture left by an earlier run would otherwise satisfy the checks below.
    QFile::remove(png);
    const auto [code, output] = run_child("--capture-run");
    ASSERT_EQ(code, 0) << output;
    QImage image(png);
    ASSERT_FALSE(image.isNull());
    EXPECT_GE(image.width(), 1250);
}

TEST(LegacyScreenshot, EveryPageRendersOnARealXServer) {
    // Old pictures go first, so each one checked below comes from this run.
    for (const char* page : PAGES) QFile::remove(build_dir() + "/legacy_tab_" + page + ".png");
    const auto [code, output] = run_child("--capture");
    ASSERT_EQ(code, 0) << output;
    for (const char* page : PAGES) {
        QImage image(build_dir() + "/legacy_tab_" + page + ".png");
        ASSERT_FALSE(image.isNull()) << page;
        EXPECT_GE(image.width(), 1250);
        // The blue navigation column at the left, below the logo.
        EXPECT_EQ(image.pixelColor(5, image.height() - 60).name(), QColor(210, 220, 255).name()) << page;
    }
}

int main(int argc, char** argv) {
    // The child modes are handled before any application object is made, because each creates its
    // own QApplication and a process may hold one at a time. Four arguments means the program
    // name, the mode and two folders.
    if (argc == 4 && std::strcmp(argv[1], "--capture") == 0) return capture(argv[2], argv[3]);
    if (argc == 4 && std::strcmp(argv[1], "--capture-run") == 0) return capture_run(argv[2], argv[3]);
    // The parent starts a process and reads image files, which needs no display; a
    // QCoreApplication is enough.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
