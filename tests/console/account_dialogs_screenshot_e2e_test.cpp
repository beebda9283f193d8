// The account centre with accounts, and each of its dialogs, on a real X server (Xvfb), saved as PNG files in the
// build folder for a person to look at: Chinese texts, nothing cut off or overlapping.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include <QApplication>
#include <QFontDatabase>
#include <QImage>
#include <QTemporaryDir>
#include <QThread>

#include "console/account_centre_page.h"
#include "console/add_account_dialog.h"
#include "console/batch_group_dialog.h"
#include "console/console_context.h"
#include "console/group_management_dialog.h"
#include "console/main_window.h"
#include "console/proxy_assignment_dialog.h"
#include "console/proxy_editor_dialog.h"
#include "console/proxy_manager_dialog.h"
#include "console/style_sheet.h"
#include "core/base/app_paths.h"
#include "core/store/json_store.h"
#include "tests/console/xvfb_child.h"

namespace fs = std::filesystem;

namespace {

// The program runs in two roles. The test removes old pictures and runs the capture role under
// Xvfb; that role fills a store, shows the page and each dialog in turn and saves a PNG of each.
// The test then loads the files by these same names. capture() picks the names by index, so their
// order has to match the order of its save() calls.
const char* SHOTS[] = {"account_centre_page",     "add_account_dialog",     "add_account_dialog_waiting",
                       "group_management_dialog", "batch_group_dialog",     "proxy_manager_dialog",
                       "proxy_editor_dialog",     "proxy_assignment_dialog"};

// applicationDirPath() needs an application object, so this may be called only after main has made
// one.
QString build_dir() { return QCoreApplication::applicationDirPath() + "/.."; }

// Ten rounds of 40 ms give at least 400 ms, with events handled in between, so that layouts and
// repaints queued by show() are done before the picture is taken.
void settle() {
    for (int i = 0; i < 10; ++i) {
        QApplication::processEvents();
        QThread::msleep(40);
    }
}

// Uses show() and not exec(), so a dialog does not block the run. False means that the picture
// could not be written.
bool save(QWidget& w, const QString& out_dir, const char* name) {
    w.show();
    settle();
    return w.grab().save(out_dir + "/" + name + ".png", "PNG");
}

void fill(qv::JsonStore& store, const fs::path& install) {
    qv::ProxyEndpoint good;
    good.name = "重庆静态IP";
    good.protocol = "http";
    good.host = "10.0.0.1";
    good.port = 8080;
    good.username = "vendor";
    good.auth_mode = "username_password";
    good.region = "重庆";
    good.detected_region = "重庆";
    good.detected_city = "重庆市";
    good.last_ip = "1.2.3.4";
    good.status = "连接正常";
    good.last_checked = 1765000000;
    good.expires_at = "2026-05-01 12:30:45";
    store.upsert_proxy(good);
    qv::ProxyEndpoint bad = good;
    // The copy needs an id of its own, or the two groups below would be bound to the same proxy.
    bad.proxy_id = qv::new_proxy_id();
    bad.name = "广东线路";
    bad.host = "10.0.0.2";
    bad.status = "检测失败";
    bad.status_detail = "代理服务器连接失败";
    store.upsert_proxy(bad);
    for (const char* g : {"餐饮矩阵", "探店号", "测试组"}) store.add_group(g);
    store.set_group_proxy("餐饮矩阵", good.proxy_id);
    store.set_group_proxy("探店号", bad.proxy_id);
    const char* states[] = {"登录正常", "等待登录", "登录失效", "检测未完成"};
    const char* groups[] = {"餐饮矩阵", "探店号", "测试组", "未分组"};
    // Halving the index makes the state change at another pace than the group, so a group shows
    // more than one state. Index 4 is 餐饮矩阵 with 登录失效, while index 0 is 餐饮矩阵 with 登录正常.
    for (int i = 0; i < 12; ++i) {
        qv::Account a;
        a.name = "成都探店" + std::to_string(i + 1) + "号";
        a.group = groups[i % 4];
        a.profile_dir = (install / "账号文件夹" / a.name).string();
        a.port = 9555 + i;
        a.status = states[(i / 2) % 4];
        if (a.status == "登录失效") a.status_detail = "创作者中心已经跳转登录页";
        a.kuaishou_id = "ks_" + std::to_string(1000 + i);
        a.followers = std::to_string(i + 1) + ".2万";
        store.upsert_account(a);
    }
}

// Gives the exit code that the test compares with 0: 3 if no font covers simplified Chinese, 4 if
// a picture could not be saved.
int capture(const char* install_dir, const char* out_dir_text) {
    const fs::path install(install_dir);
    // Comes before assets_dir(), which depends on the folder set here.
    qv::set_app_dir(install);
    fs::create_directories(qv::assets_dir());
    // QApplication keeps references to these, so they have to outlive it.
    int argc = 1;
    char name[] = "capture";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    if (!QFontDatabase().writingSystems().contains(QFontDatabase::SimplifiedChinese)) return 3;
    app.setStyleSheet(qv::STYLE());
    const QString out_dir = QString::fromUtf8(out_dir_text);
    qv::JsonStore store(qv::assets_dir() / "config.json");
    fill(store, install);
    qv::AccountCentreServices services;
    services.busy_account_names = [] { return std::set<std::string>{}; };
    qv::ConsoleContext context(&store, qv::ConsoleContext::Options{.account_service = false});
    qv::ConsolePages pages;
    for (std::size_t i = 1; i < pages.size(); ++i) pages[i] = std::make_unique<qv::TitlePage>(QString());
    auto page = std::make_unique<qv::AccountCentrePage>(store, services, context.background_tasks);
    // Kept as a plain pointer because ownership moves to the window, while the dialogs below still
    // need the page's work().
    auto* centre = page.get();
    pages[0] = std::move(page);
    qv::MainWindow window(context, std::move(pages));
    window.resize(1740, 980);
    window.switch_page(1);
    if (!save(window, out_dir, SHOTS[0])) return 4;

    QStringList groups;
    for (const auto& g : store.groups()) groups << QString::fromStdString(g);
    {
        qv::AddAccountDialog d(services, groups, centre->work(), &window);
        if (!save(d, out_dir, SHOTS[1])) return 4;
        // Handing over a stored account brings the dialog to its waiting state without starting a
        // browser.
        d.create_profile_finished(store.accounts()[1]);
        if (!save(d, out_dir, SHOTS[2])) return 4;
    }
    {
        qv::GroupManagementDialog d(store, services, &window);
        if (!save(d, out_dir, SHOTS[3])) return 4;
    }
    {
        qv::BatchGroupDialog d(groups, 3, "探店号", &window);
        if (!save(d, out_dir, SHOTS[4])) return 4;
    }
    {
        qv::ProxyManagerDialog d(services, store, centre->work(), &window);
        if (!save(d, out_dir, SHOTS[5])) return 4;
    }
    {
        // Taking the first proxy is valid because fill() has stored two.
        qv::ProxyEditorDialog d(services, store, store.proxies()[0], &window);
        if (!save(d, out_dir, SHOTS[6])) return 4;
    }
    {
        qv::ProxyAssignmentDialog d(store.proxies(), 3, store.proxies()[0].proxy_id, &window);
        if (!save(d, out_dir, SHOTS[7])) return 4;
    }
    return 0;
}

}  // namespace

TEST(AccountDialogsScreenshot, PageAndEveryDialogRenderOnARealXServer) {
    QTemporaryDir install;
    const QString out = build_dir();
    // A picture left by an earlier run would otherwise pass the checks below even if this run
    // saved nothing.
    for (const char* shot : SHOTS) QFile::remove(out + "/" + shot + ".png");
    QString output;
    ASSERT_EQ(qv::testing::run_under_xvfb({"--capture", install.path(), out}, &output), 0) << output.toStdString();
    for (const char* shot : SHOTS) {
        QImage image(out + "/" + shot + ".png");
        EXPECT_FALSE(image.isNull()) << shot;
        // A missing or unreadable file gives a null image of width 0, which fails here too.
        EXPECT_GE(image.width(), 400) << shot;
    }
}

int main(int argc, char** argv) {
    // Has to come before the QCoreApplication below, since capture() creates a QApplication and a
    // process may hold only one application object.
    if (argc == 4 && std::strcmp(argv[1], "--capture") == 0) return capture(argv[2], argv[3]);
    // The test role draws nothing, so it does without a display; only its child needs one.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
