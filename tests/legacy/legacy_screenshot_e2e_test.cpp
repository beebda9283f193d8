// The legacy window on a real X server (Xvfb), one picture per page saved in the build folder
// (legacy_tab_cloud.png, legacy_tab_local.png, legacy_tab_accounts.png, legacy_tab_records.png) for a person to
// look at: Chinese texts, the sidebar, nothing cut off.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include <QApplication>
#include <QFontDatabase>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QScreen>
#include <QTemporaryDir>
#include <QThread>
#include <QWindow>

#include "legacy/main_window.h"

namespace fs = std::filesystem;

namespace {

QString build_dir() { return QCoreApplication::applicationDirPath() + "/.."; }

const char* const PAGES[] = {"accounts", "local", "cloud", "records"};

void settle() {
    for (int i = 0; i < 10; ++i) {
        QApplication::processEvents();
        QThread::msleep(40);
    }
}

// Child mode: runs inside xvfb-run in a fresh working folder with drawn pictures, grabs every page.
int capture(const char* work_dir, const char* out_dir) {
    fs::current_path(work_dir);
    fs::create_directories("ini");
    int argc = 1;
    char name[] = "capture";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    if (!QFontDatabase().writingSystems().contains(QFontDatabase::SimplifiedChinese)) {
        std::fprintf(stderr, "no font with Simplified Chinese is installed\n");
        return 3;
    }
    // Stand-ins for the shipped pictures: a logo, a banner and an icon sheet.
    auto draw = [](const char* file, QSize size, QColor colour, const QString& text) {
        QImage image(size, QImage::Format_RGB32);
        image.fill(colour);
        QPainter painter(&image);
        painter.setPen(Qt::white);
        painter.setFont(QFont("Noto Sans CJK SC", 18));
        painter.drawText(image.rect(), Qt::AlignCenter, text);
        painter.end();
        image.save(QString::fromUtf8(file), "PNG");
    };
    draw("ini/logo.png", {241, 130}, QColor(60, 90, 200), QStringLiteral("Fernwick"));
    draw("ini/上方门头.png", {751, 111}, QColor(90, 120, 220), QStringLiteral("发布助手"));
    draw("ini/图标.png", {460, 60}, QColor(120, 150, 240), {});
    // One account, so the table shows its row widgets.
    std::FILE* config = std::fopen("ini/config.json", "wb");
    std::fputs(R"({"账户管理": {"美食组": [{"昵称": "小王", "账号目录": "快手账号目录\\小王", "端口": 9601, "快手号": "", "平台": "快手", "账号组": "美食组"}]}})",
               config);
    std::fclose(config);
    qv::legacy::Main window;
    window.show();
    settle();
    QPushButton* buttons[] = {window.pushButton, window.pushButton_28, window.pushButton_29, window.pushButton_36};
    for (int i = 0; i < 4; ++i) {
        buttons[i]->click();
        settle();
        const QRect frame = window.frameGeometry();
        const QPixmap shot =
            window.windowHandle()->screen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height());
        if (!shot.save(QString::fromUtf8(out_dir) + "/legacy_tab_" + PAGES[i] + ".png", "PNG")) return 4;
    }
    return 0;
}

}  // namespace

TEST(LegacyScreenshot, EveryPageRendersOnARealXServer) {
    QTemporaryDir work;
    for (const char* page : PAGES) QFile::remove(build_dir() + "/legacy_tab_" + page + ".png");
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("HOME", work.path());
    env.remove("DISPLAY");
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start("xvfb-run", {"-a", "-s", "-screen 0 1920x1080x24", QCoreApplication::applicationFilePath(), "--capture",
                             work.path(), build_dir()});
    ASSERT_TRUE(child.waitForFinished(120000));
    ASSERT_EQ(child.exitCode(), 0) << child.readAll().toStdString();
    for (const char* page : PAGES) {
        QImage image(build_dir() + "/legacy_tab_" + page + ".png");
        ASSERT_FALSE(image.isNull()) << page;
        EXPECT_GE(image.width(), 1250);
        // The blue navigation column at the left, below the logo.
        EXPECT_EQ(image.pixelColor(5, image.height() - 60).name(), QColor(210, 220, 255).name()) << page;
    }
}

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--capture") == 0) return capture(argv[2], argv[3]);
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
