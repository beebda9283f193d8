// The violation monitor page in the main window on a real X server (Xvfb), one picture per tab saved as
// violation_monitor_tab<N>.png in the build folder for a person to look at: Chinese texts, tables and cards.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include <QApplication>
#include <QFontDatabase>
#include <QImage>
#include <QScreen>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QThread>
#include <QWindow>

#include "app/console_app.h"
#include "console/console_context.h"
#include "console/main_window.h"
#include "console/style_sheet.h"
#include "core/base/app_paths.h"
#include "core/store/json_store.h"
#include "tests/console/xvfb_child.h"
#include "tests/violations/violation_page_fixture.h"
#include "violations/engine/violation_record_store.h"

namespace fs = std::filesystem;

namespace {

// Plays two roles, chosen by main. Without arguments it is the test process, which removes old
// pictures, has run_under_xvfb carry out the --capture call and then checks the saved images. With
// --capture it fills a store and a violation database, opens the main window and saves one picture
// per tab. The roles share only the arguments, the exit code, the output text and the files in the
// output folder. build_dir takes the parent of the executable's folder and needs an application
// object to exist first.
QString build_dir() { return QCoreApplication::applicationDirPath() + "/.."; }

// A fixed wait rather than a condition: each round handles pending events and sleeps 50 ms, so 20
// rounds take about a second.
void settle(int rounds) {
    for (int i = 0; i < rounds; ++i) {
        QApplication::processEvents();
        QThread::msleep(50);
    }
}

// Returns 0 once every tab is saved, 3 without a Simplified Chinese font, 4 when a picture cannot
// be written and 5 when no tab widget is found.
int capture(const char* install_dir, const char* shipped_assets, const char* out_dir) {
    qv::testing::prepare_capture_install(install_dir, shipped_assets);
    int argc = 1;
    // QApplication keeps references to argc and argv, so both are locals that outlive it.
    char name[] = "capture";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    // Without such a font the pictures would show no readable Chinese, yet still pass the size
    // check.
    if (!QFontDatabase().writingSystems().contains(QFontDatabase::SimplifiedChinese)) return 3;
    app.setStyleSheet(qv::STYLE());

    qv::JsonStore store(qv::assets_dir() / "config.json");
    store.add_group("美食号");
    const char* names[] = {"小厨娘日常", "城市夜跑", "手工木作坊"};
    for (int i = 0; i < 3; ++i) store.upsert_account(qv::testing::monitored_account(names[i], i == 1 ? "" : "美食号", 9401 + i));
    {
        // The inner block closes this store before the context and window are created.
        qv::ViolationRecordStore records(qv::assets_dir() / "violation_monitor.db");
        const char* types[] = {"审核不通过", "禁止播放", "流量减少", "私密", "减少推荐", "仅自己可见"};
        const char* states[] = {"已删除", "待处理", "待复核", "已记录", "激增保护暂停", "已记录"};
        // Nine records give three to each account. The six types repeat from the seventh on, and
        // even values of i leave the publish time empty.
        for (int i = 0; i < 9; ++i) {
            records.upsert_record({{"account_name", names[i % 3]},
                                   {"work_key", "w" + std::to_string(i)},
                                   {"work_title", "周末做一碗红烧牛肉面 第" + std::to_string(i + 1) + "期"},
                                   {"publish_time", i % 2 ? "2026-05-0" + std::to_string(i % 9 + 1) + " 18:30" : ""},
                                   {"risk_type", types[i % 6]},
                                   {"reason", "审核不通过：画面含有引人不适内容"},
                                   {"rule_action", "只记录"},
                                   {"handling_status", states[i % 6]}});
        }
        records.record_scan(names[0], "巡检完成", 3);
    }

    qv::ConsoleContext context(&store, {.account_service = false});
    qv::MainWindow window(context, qv::make_console_pages(context));
    window.show();
    window.switch_page(4);
    settle(20);
    auto* tabs = window.findChild<QTabWidget*>();
    // The first tab widget found may belong to another page, so the one marked violation_tabs
    // takes precedence.
    for (QTabWidget* t : window.findChildren<QTabWidget*>())
        if (t->property("spec_name").toString() == "violation_tabs") tabs = t;
    if (!tabs) return 5;
    for (int i = 0; i < tabs->count(); ++i) {
        tabs->setCurrentIndex(i);
        settle(10);
        const QRect frame = window.frameGeometry();
        // Grabs the screen area instead of rendering the widget, so the picture shows what the X
        // server really displays.
        const QPixmap shot =
            window.windowHandle()->screen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height());
        if (!shot.save(QString::fromUtf8(out_dir) + QStringLiteral("/violation_monitor_tab%1.png").arg(i), "PNG"))
            return 4;
    }
    return 0;
}

}  // namespace

TEST(ViolationMonitorScreenshot, FiveTabsRenderOnARealXServer) {
    QTemporaryDir install;
    const QString out = build_dir();
    // A picture left by an earlier run would otherwise pass for a new one.
    for (int i = 0; i < 5; ++i) QFile::remove(out + QStringLiteral("/violation_monitor_tab%1.png").arg(i));
    QString output;
    ASSERT_EQ(qv::testing::run_under_xvfb({"--capture", install.path(), build_dir() + "/console/assets", out}, &output), 0)
        << output.toStdString();
    for (int i = 0; i < 5; ++i) {
        QImage image(out + QStringLiteral("/violation_monitor_tab%1.png").arg(i));
        // A missing tab shows up here, because its picture was never written.
        ASSERT_FALSE(image.isNull()) << i;
        EXPECT_GE(image.width(), 1280) << i;
    }
}

int main(int argc, char** argv) {
    // Branches before any application object exists, because capture creates its own QApplication
    // and a process may hold only one.
    if (argc == 5 && std::strcmp(argv[1], "--capture") == 0) return capture(argv[2], argv[3], argv[4]);
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
