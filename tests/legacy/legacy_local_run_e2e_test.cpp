// The local run against the creator-centre imitation in real headless Chromium: each row is published once
// with "成功" record rows, and a lost submission gives one post and a failure row, never a second post.
#include "tests/legacy/legacy_run_fixture.h"

namespace fs = std::filesystem;
using qv::legacy::Main;

namespace {

class LegacyLocalRun : public qv::testing::LegacyRunFixture {
protected:
    bool run(Main& w, int finished_lines) {
        w.pushButton_42->click();
        return wait_for([&] { return w.textBrowser_2->toPlainText().count("所有任务发布完毕！") == finished_lines; }, 240000);
    }
};

}  // namespace

TEST_F(LegacyLocalRun, PublishesEachRowOnceAndALostSubmissionOnlyOnce) {
    workbook({"一.mp4", "二.mp4"});
    Main w(nullptr, options);
    w.pushButton_22->click();
    w.pushButton_23->click();
    ASSERT_EQ(w.tableWidget_5->rowCount(), 1);
    w.lineEdit_24->setText("0");
    w.lineEdit_26->setText("0-0");
    // Deletion after publishing is on, but the files lie outside the imported material folder: they stay.
    ASSERT_TRUE(w.radioButton_28->isChecked());
    fs::create_directories(dir / "别处");
    w.lineEdit_15->setText(QString::fromStdString((dir / "别处").string()));
    ASSERT_TRUE(run(w, 1)) << w.textBrowser_2->toPlainText().toStdString();
    EXPECT_EQ(centre.posts().size(), 2u);
    EXPECT_EQ(statuses(w), QStringList({"成功", "成功"}));
    EXPECT_EQ(w.tableWidget->item(0, 0)->text(), "甲");
    EXPECT_EQ(w.tableWidget->item(1, 3)->text(), "本地视频");
    EXPECT_TRUE(fs::exists(dir / "素材" / "一.mp4"));
    EXPECT_NE(read("log.txt").find("已保留发布过的文件"), std::string::npos);
    EXPECT_EQ(w.pushButton_42->text(), "开始任务");

    // The submit seems to go through but no work appears: one post, a failure row, no second attempt.
    auto b = centre.behaviour();
    b.lose_submission = true;
    centre.set_behaviour(b);
    workbook({"三.mp4"});
    ASSERT_TRUE(run(w, 2)) << w.textBrowser_2->toPlainText().toStdString();
    EXPECT_EQ(centre.posts().size(), 3u);
    EXPECT_EQ(statuses(w), QStringList({"成功", "成功", "失败"}));
    // The run's settings were stored.
    EXPECT_NE(read(dir / "ini" / "config.json").find("\"随机间隔\": \"0-0\""), std::string::npos);

    // Re-publishing retries the failed row alone, once; the rows already published stay as they are.
    b.lose_submission = false;
    centre.set_behaviour(b);
    w.pushButton_5->click();
    ASSERT_TRUE(wait_for([&] { return w.run_threads().running() == 0 && statuses(w)[2] == "成功"; }, 120000))
        << w.textBrowser->toPlainText().toStdString();
    EXPECT_EQ(centre.posts().size(), 4u);
    EXPECT_EQ(statuses(w), QStringList({"成功", "成功", "成功"}));
    EXPECT_TRUE(w.textBrowser->toPlainText().contains("【甲】 发布内容-1 成功"));
    w.pushButton_5->click();
    w.join_run_threads();
    EXPECT_EQ(centre.posts().size(), 4u);
}

TEST_F(LegacyLocalRun, PauseAndStopButtons) {
    Main w;
    w.pushButton_43->click();
    EXPECT_EQ(w.break_flag(), qv::BREAK_FLAG_PAUSE);
    EXPECT_EQ(w.pushButton_43->text(), "暂停中");
    EXPECT_EQ(w.pushButton_54->text(), "暂停任务");
    w.pushButton_43->click();
    EXPECT_EQ(w.break_flag(), qv::BREAK_FLAG_RUN);
    EXPECT_EQ(w.pushButton_43->text(), "暂停任务");
    w.pushButton_54->click();
    EXPECT_EQ(w.break_flag(), qv::BREAK_FLAG_PAUSE);
    w.pushButton_55->click();
    EXPECT_EQ(w.break_flag(), qv::BREAK_FLAG_STOP);
    EXPECT_EQ(w.pushButton_54->text(), "暂停中");
}

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
