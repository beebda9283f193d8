// The settings page on a real X server (Xvfb), saved as console_settings_page.png in the build folder for a
// person to look at: the Chinese labels of every box, the buttons' roles and nothing cut off.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include <QApplication>
#include <QFontDatabase>
#include <QImage>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QThread>
#include <QWindow>

#include "console/account_frame_page.h"
#include "console/main_window.h"
#include "console/settings_page.h"
#include "console/style_sheet.h"
#include "core/base/app_paths.h"
#include "tests/console/xvfb_child.h"
#include "core/proxy/proxy_validation.h"

namespace fs = std::filesystem;

namespace {

QString build_dir() { return QCoreApplication::applicationDirPath() + "/.."; }

int capture(const char* install_dir, const char* shipped_assets, const char* out_png) {
    qv::testing::prepare_capture_install(install_dir, shipped_assets);
    int argc = 1;
    char name[] = "capture";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    if (!QFontDatabase().writingSystems().contains(QFontDatabase::SimplifiedChinese)) return 3;
    app.setStyleSheet(qv::STYLE());
    qv::ConsoleContext context(nullptr, {.account_service = false});
    qv::ProxyValidation proxies(context.store());
    qv::ConsolePages pages;
    pages[0] = std::make_unique<qv::AccountFramePage>();
    for (std::size_t i = 1; i < 4; ++i) pages[i] = std::make_unique<qv::TitlePage>(QString());
    qv::SettingsServices services;
    services.proxies = &proxies;
    pages[4] = std::make_unique<qv::SettingsPage>(context, services);
    qv::MainWindow window(context, std::move(pages));
    window.show();
    window.switch_page(5);
    window.append_log("设置页截图：日志区域");
    for (int i = 0; i < 30; ++i) {
        QApplication::processEvents();
        QThread::msleep(50);
    }
    const auto grab = [&] {
        const QRect frame = window.frameGeometry();
        return window.windowHandle()->screen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height());
    };
    if (!grab().save(QString::fromUtf8(out_png), "PNG")) return 4;
    // The lower boxes, scrolled into view, for the eye only.
    for (QScrollArea* area : window.findChildren<QScrollArea*>()) {
        if (area->isVisible()) area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum());
    }
    for (int i = 0; i < 10; ++i) {
        QApplication::processEvents();
        QThread::msleep(50);
    }
    return grab().save(QString::fromUtf8(out_png).replace(".png", "_lower.png"), "PNG") ? 0 : 4;
}

}  // namespace

TEST(SettingsPageScreenshot, RendersOnARealXServer) {
    QTemporaryDir install;
    const QString out = build_dir() + "/console_settings_page.png";
    QFile::remove(out);
    QString output;
    ASSERT_EQ(qv::testing::run_under_xvfb({"--capture", install.path(), build_dir() + "/console/assets", out}, &output), 0)
        << output.toStdString();
    QImage image(out);
    ASSERT_FALSE(image.isNull());
    EXPECT_GE(image.width(), 1280);
}

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--capture") == 0) return capture(argv[2], argv[3], argv[4]);
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
