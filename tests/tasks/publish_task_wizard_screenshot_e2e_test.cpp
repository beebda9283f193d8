// The publish-task wizard on a real X server (Xvfb), one PNG per step in the build folder for a person to look at:
// Chinese texts, the step bar, the cards and the tables.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include <QApplication>
#include <QImage>
#include <QCheckBox>
#include <QProgressBar>
#include <QRadioButton>
#include <QScrollArea>
#include <QLineEdit>
#include <QTabWidget>
#include <QTableWidget>
#include <QScreen>
#include <QTemporaryDir>
#include <QThread>
#include <QWindow>

#include "console/background_task.h"
#include "console/style_sheet.h"
#include "core/base/app_paths.h"
#include "core/store/json_store.h"
#include "core/workbooks/task_service.h"
#include "tasks/publish_task_wizard.h"
#include "tasks/wizard_ai_page.h"
#include "tasks/wizard_cloud_page.h"
#include "tasks/wizard_copywriting_tab.h"
#include "tasks/wizard_material_step.h"
#include "tasks/wizard_settings_step.h"
#include "tests/console/xvfb_child.h"

namespace fs = std::filesystem;

namespace {

// Needs an application object, since applicationDirPath() depends on one.
QString build_dir() { return QCoreApplication::applicationDirPath() + "/.."; }

// Twenty rounds of 30 ms, so at least 600 ms, in which the dialog handles its events and the X
// server has time to draw.
void settle() {
    for (int i = 0; i < 20; ++i) {
        QApplication::processEvents();
        QThread::msleep(30);
    }
}

// Runs in the child process under Xvfb, and its result is the exit code: 0 when all pictures are
// saved, 4 when one cannot be, 5 when the wizard did not reach its last step.
int capture(const char* install_dir, const char* out_prefix) {
    qv::set_app_dir(install_dir);
    fs::create_directories(qv::assets_dir());
    const fs::path material = fs::path(install_dir) / "素材";
    for (const char* name : {"a.mp4", "b.mp4", "sub/c.mov"}) {
        fs::create_directories((material / name).parent_path());
        std::ofstream(material / name) << "x";
    }
    // A made-up command line keeps --capture and its paths away from Qt. QApplication holds on to
    // argc and argv, so both must outlive it.
    int argc = 1;
    char name[] = "capture";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    app.setStyleSheet(qv::STYLE());
    qv::JsonStore store(qv::assets_dir() / "config.json");
    qv::TaskService tasks(install_dir);
    qv::BackgroundTasks threads;
    std::vector<qv::Account> accounts;
    for (const char* n : {"春风小店", "夏日好物", "秋收日记"}) {
        qv::Account a;
        a.name = n;
        a.group = "默认分组";
        a.profile_dir = "/tmp/x";
        a.port = 9300;
        a.status = "登录正常";
        accounts.push_back(a);
    }
    // Declared after the store, the tasks and the threads it refers to, so it is destroyed before
    // them.
    qv::PublishTaskDialog dialog(tasks, &store, threads, accounts);
    dialog.show();
    dialog.task_name->setText(QStringLiteral("7月新品矩阵推广"));
    // Grabs the part of the root window under the dialog's frame, so the picture shows what the X
    // server displays. The dialog must be shown already, or windowHandle() has no window to give.
    auto shoot = [&](const QString& suffix) {
        settle();
        const QRect frame = dialog.frameGeometry();
        const QString out = QString::fromUtf8(out_prefix) + suffix + ".png";
        return dialog.windowHandle()->screen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height()).save(out, "PNG");
    };
    for (int step = 1; step <= 4; ++step) {
        if (!shoot(QString::number(step))) return 4;
        if (step == 4) break;  // the last button would write the task and show a box
        if (step == 2) dialog.material->folder_path->setText(QString::fromStdString(material.string()));
        dialog.next();
        // Leaving this step takes a second next() once the material is no longer busy: four calls
        // in all make the three moves from step 0 to step 3.
        if (step == 3) {
            while (dialog.material->busy()) settle();
            dialog.next();
        }
    }
    // Without this check a wizard that got stuck would still produce four pictures, some of the
    // wrong step.
    if (dialog.step != 3) return 5;
    // The AI page of the copywriting tab.
    dialog.settings->tabs->setCurrentIndex(1);
    dialog.settings->copywriting->ai_button->setChecked(true);
    // Lets the newly shown page get its layout, on which the scrolling below depends.
    settle();
    auto* ai = dialog.settings->copywriting->ai;
    for (auto* area : dialog.settings->copywriting->findChildren<QScrollArea*>()) area->ensureWidgetVisible(ai->ai_progress);
    if (!shoot(QStringLiteral("ai"))) return 4;
    // The cloud page with a listing (as the service would answer it) and one task ticked.
    dialog.back();
    dialog.cloud_source_radio->setChecked(true);
    auto* cloud = dialog.material->cloud;
    // Fills the page directly, without asking the service. The third task has an empty name, so
    // the picture also shows how that looks.
    cloud->cloud_tasks_loaded({{"101", "夏季新品合集", 12, 8, "1"}, {"102", "门店探店", 6, 0, "1"}, {"103", "", 3, 3, "1"}});
    qobject_cast<QCheckBox*>(cloud->table->cellWidget(0, 0))->setChecked(true);
    if (!shoot(QStringLiteral("cloud"))) return 4;
    return 0;
}

}  // namespace

TEST(PublishTaskWizardScreenshot, EachStepRendersOnARealXServer) {
    QTemporaryDir install;
    const QString prefix = build_dir() + "/wizard_step_";
    QString output;
    // Starts this same program again with --capture. The exit code matters because pictures of an
    // earlier run may still lie in the build folder and would satisfy the checks below.
    ASSERT_EQ(qv::testing::run_under_xvfb({"--capture", install.path(), prefix}, &output), 0) << output.toStdString();
    for (int step = 1; step <= 4; ++step) {
        QImage image(prefix + QString::number(step) + ".png");
        ASSERT_FALSE(image.isNull()) << step;
        EXPECT_GE(image.width(), 1000);
    }
    for (const char* page : {"ai", "cloud"}) EXPECT_FALSE(QImage(prefix + page + ".png").isNull()) << page;
}

int main(int argc, char** argv) {
    // Decided before any application object exists: capture() makes its own QApplication and a
    // process may hold only one. The test process itself gets by with a QCoreApplication and needs
    // no display.
    if (argc == 4 && std::strcmp(argv[1], "--capture") == 0) return capture(argv[2], argv[3]);
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
