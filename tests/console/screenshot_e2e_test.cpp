// The main window on a real X server (Xvfb), saved as console_main_window.png in the build folder for a person
// to look at: Chinese texts, the sidebar and the accent colour.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include <QApplication>
#include <QFontDatabase>
#include <QIcon>
#include <QImage>
#include <QScreen>
#include <QTemporaryDir>
#include <QThread>
#include <QWindow>

#include "app/console_app.h"
#include "console/app_constants.h"
#include "console/console_context.h"
#include "console/main_window.h"
#include "console/style_sheet.h"
#include "core/base/app_paths.h"
#include "tests/console/xvfb_child.h"

namespace fs = std::filesystem;

namespace {

// The build folder: the console's install folder is its "console" sub-folder, with the images the build put in
// "assets".
QString build_dir() { return QCoreApplication::applicationDirPath() + "/.."; }

// Child mode: runs inside xvfb-run, shows the window on an install folder with the shipped images, grabs it.
int capture(const char* install_dir, const char* shipped_assets, const char* out_png) {
    qv::set_app_dir(install_dir);
    fs::create_directories(qv::assets_dir());
    for (const char* image : {"app_icon.ico", "brand.png", "combo_down_arrow.xpm"}) {
        fs::copy_file(fs::path(shipped_assets) / image, qv::assets_dir() / image,
                      fs::copy_options::overwrite_existing);
    }
    int argc = 1;
    char name[] = "capture";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    if (!QFontDatabase().writingSystems().contains(QFontDatabase::SimplifiedChinese)) {
        std::fprintf(stderr, "no font with Simplified Chinese is installed\n");
        return 3;
    }
    // The shipped images must be readable by the toolkit (the icon goes through its .ico reader).
    if (QIcon(QString::fromStdString(qv::app_icon_file().string())).availableSizes().isEmpty() ||
        QImage(QString::fromStdString(qv::combo_down_arrow_file().string())).isNull()) {
        std::fprintf(stderr, "a shipped image cannot be read\n");
        return 5;
    }
    app.setStyleSheet(qv::STYLE());
    qv::ConsoleContext context;
    qv::MainWindow window(context, qv::make_console_pages(context));
    window.show();
    for (int i = 0; i < 20; ++i) {
        QApplication::processEvents();
        QThread::msleep(50);
    }
    auto grab = [&] {
        const QRect frame = window.frameGeometry();
        return window.windowHandle()->screen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height());
    };
    if (!grab().save(QString::fromUtf8(out_png), "PNG")) return 4;
    // The account page too, for the eye only.
    window.switch_page(1);
    for (int i = 0; i < 10; ++i) {
        QApplication::processEvents();
        QThread::msleep(50);
    }
    return grab().save(QString::fromUtf8(out_png).replace("main_window", "account_page"), "PNG") ? 0 : 4;
}

}  // namespace

TEST(MainWindowScreenshot, RendersOnARealXServer) {
    QTemporaryDir install;
    const QString out = build_dir() + "/console_main_window.png";
    QFile::remove(out);
    QString output;
    ASSERT_EQ(qv::testing::run_under_xvfb({"--capture", install.path(), build_dir() + "/console/assets", out}, &output), 0)
        << output.toStdString();

    QImage image(out);
    ASSERT_FALSE(image.isNull());
    EXPECT_GE(image.width(), 1280);
    // The dark sidebar on the left and the checked first page button in the accent colour.
    int sidebar = 0;
    int accent = 0;
    for (int y = 0; y < image.height(); y += 4) {
        for (int x = 0; x < 290 && x < image.width(); x += 4) {
            const QColor c = image.pixelColor(x, y);
            sidebar += c.name() == "#171b27";
            accent += c.name() == "#ff5954";
        }
    }
    EXPECT_GT(sidebar, 1000);
    EXPECT_GT(accent, 100);
}

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--capture") == 0) return capture(argv[2], argv[3], argv[4]);
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
