// The publish records page (inside the main window) and the task pool on a real X server (Xvfb), saved as
// tasks_publish_records_page.png and tasks_task_pool.png in the build folder for a person to look at: Chinese
// text, the per-row actions, colours, nothing cut off.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include <QApplication>
#include <QFontDatabase>
#include <QImage>
#include <QScreen>
#include <QTemporaryDir>
#include <QThread>
#include <QWindow>

#include "console/account_frame_page.h"
#include "console/main_window.h"
#include "console/style_sheet.h"
#include "core/base/app_paths.h"
#include "core/workbooks/task_service.h"
#include "tasks/publish_records_page.h"
#include "tasks/task_pool_dialog.h"
#include "tests/console/xvfb_child.h"

namespace fs = std::filesystem;

namespace {

// Takes pictures of the records page and the task pool on a real X server and checks that both
// files exist and are wide enough. The program has two roles: the test hands the --capture
// arguments to the Xvfb helper, and main passes such a call to capture, which fills an install
// folder with sample data, shows the windows and saves them. The exit code carries the outcome
// back: 0 for success, 3 for no Chinese font, 4 for a picture that could not be saved.
QString build_dir() { return QCoreApplication::applicationDirPath() + "/.."; }

// Thirty rounds of 50 ms give the X server at least 1.5 seconds to map and paint the windows, with
// events handled in between. A picture taken right after show() could be blank or half drawn.
void settle() {
    for (int i = 0; i < 30; ++i) {
        QApplication::processEvents();
        QThread::msleep(50);
    }
}

// Copies the pixels from the screen itself, not from the widget's own rendering, so the picture
// has what the server really shows, including anything on top. The widget must already be shown,
// since windowHandle() is null before it has a native window.
QPixmap grab(QWidget& w) {
    const QRect frame = w.frameGeometry();
    return w.windowHandle()->screen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height());
}

void add(qv::PublishRecordStore& store, const std::string& path, const std::string& account, long long row,
         const std::string& media, const std::string& status, const std::string& stage = "",
         const std::string& reason = "", const std::string& advice = "") {
    qv::PublishRecord r;
    r.task_name = fs::path(path).stem().string();
    r.task_path = path;
    r.account_name = account;
    r.row_index = row;
    r.media_path = media;
    r.publish_type = "本地视频";
    r.status = status;
    r.failure_stage = stage;
    r.failure_reason = reason;
    r.failure_advice = advice;
    store.add(r);
}

int capture(const char* install_dir, const char* shipped_assets, const char* out_dir) {
    qv::testing::prepare_capture_install(install_dir, shipped_assets);
    int argc = 1;
    char name[] = "capture";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    // Without a font for Chinese the pictures would show empty boxes for the text, so the run
    // stops with a code of its own.
    if (!QFontDatabase().writingSystems().contains(QFontDatabase::SimplifiedChinese)) return 3;
    app.setStyleSheet(qv::STYLE());
    qv::ConsoleContext context(nullptr, {.account_service = false});

    qv::TaskGeneration g;
    for (const char* n : {"星河小店", "晚风剪辑"}) {
        qv::Account a;
        a.name = n;
        g.accounts.push_back(a);
    }
    // Four files for two accounts: rows 0 and 1 go to the first account, rows 2 and 3 to the
    // second. The records below use these row numbers.
    g.scanned_files = std::vector<std::string>{"/素材/春季新品开箱.mp4", "/素材/门店探访第二期.mp4",
                                               "/素材/夜景延时摄影.mp4", "/素材/手作咖啡教程.mp4"};
    g.task_name = "十二月上新";
    g.defaults = nlohmann::ordered_json{{"视频/图片描述(非必填)", "今日上新，欢迎来店"}, {"视频/图片话题(非必填)", "上新 好物"}};
    const fs::path wb = context.task_service->generate(g).begin()->second;
    const std::string path = fs::weakly_canonical(wb).string();
    auto& records = *context.publish_record_store;
    add(records, path, "星河小店", 0, "/素材/春季新品开箱.mp4", "成功");
    add(records, path, "星河小店", 1, "/素材/门店探访第二期.mp4", "失败", "上传视频", "视频上传超时",
        "检查网络后点击重发");
    add(records, path, "晚风剪辑", 2, "/素材/夜景延时摄影.mp4", "失败", "发布结果核验", "连续两次未识别到本次提交后的新作品",
        "到作品管理页确认后再重发");
    // Row 2 now has two records, a failure followed by a success, so the page shows a row that was
    // repaired later.
    add(records, path, "晚风剪辑", 2, "/素材/夜景延时摄影.mp4", "成功");
    // Rows 0 and 2 count as published out of 4. Row 1 stays failed and row 3 has no record, so the
    // pool has several states to show.
    context.store().set_task_progress(wb.filename().string(), {0, 2}, 4);

    qv::ConsolePages pages;
    pages[0] = std::make_unique<qv::AccountFramePage>();
    pages[1] = std::make_unique<qv::TitlePage>(QString());
    pages[2] = std::make_unique<qv::PublishRecordsPage>(context);
    pages[3] = std::make_unique<qv::TitlePage>(QString());
    pages[4] = std::make_unique<qv::TitlePage>(QString());
    qv::MainWindow window(context, std::move(pages));
    window.show();
    // Window page numbers run one ahead of the array: the records page at index 2 is page 3.
    window.switch_page(3);
    settle();
    if (!grab(window).save(QString::fromUtf8(out_dir) + "/tasks_publish_records_page.png", "PNG")) return 4;

    qv::TaskPoolDialog pool(QString::fromStdString(wb.string()), *context.task_service, context.store(), records,
                            &window);
    pool.show();
    settle();
    return grab(pool).save(QString::fromUtf8(out_dir) + "/tasks_task_pool.png", "PNG") ? 0 : 4;
}

}  // namespace

TEST(RecordsScreenshots, RenderOnARealXServer) {
    QTemporaryDir install;
    const QString out = build_dir();
    // Pictures from an earlier run are deleted first, or they could pass the checks below when
    // this capture saved nothing.
    for (const char* file : {"/tasks_publish_records_page.png", "/tasks_task_pool.png"}) QFile::remove(out + file);
    QString output;
    ASSERT_EQ(qv::testing::run_under_xvfb({"--capture", install.path(), build_dir() + "/console/assets", out}, &output),
              0)
        << output.toStdString();
    for (const char* file : {"/tasks_publish_records_page.png", "/tasks_task_pool.png"}) {
        QImage image(out + file);
        ASSERT_FALSE(image.isNull()) << file;
        EXPECT_GE(image.width(), 1180) << file;
    }
}

int main(int argc, char** argv) {
    // The capture role must branch off before the application object below is made, because
    // capture creates its own QApplication and Qt allows one per process.
    if (argc == 5 && std::strcmp(argv[1], "--capture") == 0) return capture(argv[2], argv[3], argv[4]);
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
