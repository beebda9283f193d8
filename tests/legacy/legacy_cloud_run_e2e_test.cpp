// The cloud run and the local run's monitor mode against the creator-centre imitation in real headless
// Chromium: the cloud run publishes each downloaded file once (never an unfinished ".part") and deletes only
// inside the task's folder; the monitor mode's daily loop runs one pass a day on a clock the test moves.
#include <QDate>

#include <mutex>

#include "tests/legacy/legacy_run_fixture.h"

namespace fs = std::filesystem;
using qv::legacy::Main;

namespace {

class LegacyCloudRun : public qv::testing::LegacyRunFixture {
protected:
    int count(const QString& pane, const char* text) { return pane.count(QString::fromUtf8(text)); }
};

// A clock the test moves by hand.
struct FakeDay {
    std::mutex mutex;
    QDate day{2026, 3, 1};
    QDate get() {
        std::lock_guard lock(mutex);
        return day;
    }
    void next() {
        std::lock_guard lock(mutex);
        day = day.addDays(1);
    }
};

}  // namespace

TEST_F(LegacyCloudRun, PublishesEachDownloadedFileOnceAndNeverAPartFile) {
    const fs::path folder = dir / "云端视频" / "任务";
    fs::create_directories(folder);
    write(folder / "a.mp4", "a");
    write(folder / "b.mp4", "b");
    write(folder / "c.mp4.part", "half");
    // Two text rows for the two files; the media column names the task's folder.
    workbook({folder.string(), folder.string()}, false);
    Main w(nullptr, options);
    w.video_flag = false;  // no download can bring more files
    w.pushButton_33->click();
    w.pushButton_34->click();
    ASSERT_EQ(w.tableWidget_6->rowCount(), 1);
    w.lineEdit_38->setText("5");
    w.lineEdit_31->setText("0-0");
    ASSERT_TRUE(w.radioButton_52->isChecked());  // delete after publishing
    w.pushButton_53->click();
    // Paused after the first post: nothing more is published until the run resumes.
    ASSERT_TRUE(wait_for([&] { return w.textBrowser->toPlainText().contains("【甲】 发布内容-1 成功"); }, 120000))
        << w.textBrowser->toPlainText().toStdString();
    w.pushButton_54->click();
    ASSERT_TRUE(wait_for([&] { return w.textBrowser->toPlainText().contains("任务暂停中"); }, 20000));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(centre.posts().size(), 1u);
    w.pushButton_54->click();
    ASSERT_TRUE(wait_for([&] { return w.textBrowser->toPlainText().contains("今天发布任务已结束！"); }, 240000))
        << w.textBrowser->toPlainText().toStdString();
    EXPECT_TRUE(w.textBrowser->toPlainText().contains("任务继续"));
    EXPECT_EQ(centre.posts().size(), 2u);
    EXPECT_EQ(statuses(w), QStringList({"成功", "成功"}));
    EXPECT_EQ(w.tableWidget->item(0, 1)->text().toStdString(), (folder / "b.mp4").string());  // newest name first
    EXPECT_EQ(w.tableWidget->item(0, 3)->text(), "云视频");
    // Each item line shows twice: once from the loop, once from the page automation.
    EXPECT_EQ(count(w.textBrowser->toPlainText(), "【甲】 发布内容-1\n"), 2) << w.textBrowser->toPlainText().toStdString();
    EXPECT_FALSE(fs::exists(folder / "a.mp4"));
    EXPECT_FALSE(fs::exists(folder / "b.mp4"));
    EXPECT_EQ(read(folder / "c.mp4.part"), "half");
    // The run waits for tomorrow until stopped.
    EXPECT_EQ(w.pushButton_53->text(), "开始任务");
    w.pushButton_55->click();
    w.join_run_threads();
    EXPECT_EQ(w.pushButton_53->text(), "开始任务");
    EXPECT_EQ(w.break_flag(), qv::BREAK_FLAG_STOP);
    EXPECT_NE(read(dir / "ini" / "config.json").find("\"每个账号每天发布\": \"5\""), std::string::npos);
}

TEST_F(LegacyCloudRun, MonitorModePublishesTheDaysCountOncePerDay) {
    auto clock = std::make_shared<FakeDay>();
    options.today = [clock] { return clock->get(); };
    const fs::path watched = dir / "素材" / "监控";
    fs::create_directories(watched);
    write(watched / "1.mp4", "1");
    write(watched / "2.mp4", "2");
    workbook({watched.string(), watched.string()}, false);
    Main w(nullptr, options);
    w.pushButton_22->click();
    w.pushButton_23->click();
    w.radioButton_27->click();  // 监控发布
    ASSERT_TRUE(w.radioButton_27->isChecked());
    ASSERT_TRUE(w.radioButton_28->isChecked());  // a published file leaves the watched folder
    w.lineEdit_24->setText("1");
    w.lineEdit_26->setText("0-0");
    w.pushButton_42->click();
    auto days_ended = [&] { return w.textBrowser_2->toPlainText().count("今天发布任务已结束！"); };
    ASSERT_TRUE(wait_for([&] { return days_ended() == 1; }, 240000)) << w.textBrowser_2->toPlainText().toStdString();
    EXPECT_EQ(centre.posts().size(), 1u);
    EXPECT_FALSE(fs::exists(watched / "1.mp4"));
    // Nothing more today, whatever the folder holds.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    QApplication::processEvents();
    EXPECT_EQ(days_ended(), 1);
    // The next day publishes the next file (with a caption of its own: the work list tells posts apart by it).
    workbook({watched.string(), watched.string()}, false, "第二天 ");
    clock->next();
    ASSERT_TRUE(wait_for([&] { return days_ended() == 2; }, 240000)) << w.textBrowser_2->toPlainText().toStdString();
    EXPECT_EQ(centre.posts().size(), 2u);
    EXPECT_EQ(statuses(w), QStringList({"成功", "成功"}));
    EXPECT_FALSE(fs::exists(watched / "2.mp4"));
    w.pushButton_44->click();
    w.join_run_threads();
}

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
