// The local run against the creator-centre imitation in real headless Chromium: each row is published once
// with "成功" record rows, and a lost submission gives one post and a failure row, never a second post.
#include <QCheckBox>

#include "core/base/platform_config.h"
#include "core/browser/profile_browser.h"
#include "core/xlsx/workbook.h"
#include "legacy/main_window.h"
#include "tests/imitations/creator_centre/creator_centre.h"
#include "tests/legacy/legacy_window_fixture.h"
#include "tests/support/free_tcp_port.h"

namespace fs = std::filesystem;
using qv::legacy::Main;

namespace {

class LegacyLocalRun : public qv::testing::LegacyWindowFixture {
protected:
    void SetUp() override {
        LegacyWindowFixture::SetUp();
        centre.start(0);
        qv::imitation::CreatorBehaviour b;
        b.upload_ms = 300;
        b.cookie_required = false;
        centre.set_behaviour(b);
        qv::Endpoints e;
        e.creator_centre = centre.origin();
        e.main_site = centre.origin();
        qv::set_endpoints(e);
        port = qv::testing::free_tcp_port();
        write(dir / "ini" / "config.json",
              R"({"账户管理": {"组": [{"昵称": "甲", "账号目录": "快手账号目录\\甲", "端口": )" + std::to_string(port) +
                  R"(, "快手号": "", "平台": "快手", "账号组": "组"}]}})");
        fs::create_directories(dir / "素材");
        fs::create_directories(dir / "任务表格目录");
    }
    void TearDown() override {
        qv::close_profile_chrome(dir / "快手账号目录" / "甲");
        centre.stop();
        LegacyWindowFixture::TearDown();
    }
    void workbook(const std::vector<std::string>& media) {
        auto book = qv::xlsx::Workbook::create();
        auto& sheet = book.active_sheet();
        for (size_t c = 0; c < qv::TASK_HEADERS.size(); ++c) sheet.set_value(1, c + 1, std::string(qv::TASK_HEADERS[c]));
        for (size_t r = 0; r < media.size(); ++r) {
            const fs::path file = dir / "素材" / media[r];
            write(file, "video " + media[r]);
            sheet.set_value(r + 2, 1, std::string("甲"));
            sheet.set_value(r + 2, 2, file.string());
            sheet.set_value(r + 2, 3, "描述 " + media[r]);
            for (int c = 4; c <= 12; ++c) sheet.set_value(r + 2, c, std::string());
            sheet.set_value(r + 2, 13, std::string("立即发布"));
        }
        book.save(dir / "任务表格目录" / "甲.xlsx");
    }
    bool run(Main& w, int finished_lines) {
        w.pushButton_42->click();
        return wait_for([&] { return w.textBrowser_2->toPlainText().count("所有任务发布完毕！") == finished_lines; }, 240000);
    }
    QStringList statuses(Main& w) {
        QStringList out;
        for (int r = 0; r < w.tableWidget->rowCount(); ++r) out << (w.tableWidget->item(r, 2) ? w.tableWidget->item(r, 2)->text() : "");
        return out;
    }
    qv::imitation::CreatorCentre centre;
    int port = 0;
};

}  // namespace

TEST_F(LegacyLocalRun, PublishesEachRowOnceAndALostSubmissionOnlyOnce) {
    workbook({"一.mp4", "二.mp4"});
    qv::legacy::MainOptions options;
    options.headless_browsers = true;
    options.work_list_wait = std::chrono::seconds(15);
    Main w(nullptr, options);
    w.pushButton_22->click();
    w.pushButton_23->click();
    ASSERT_EQ(w.tableWidget_5->rowCount(), 1);
    w.lineEdit_24->setText("0");
    w.lineEdit_26->setText("0-0");
    w.radioButton_28->click();  // keep the material
    ASSERT_FALSE(w.radioButton_28->isChecked());
    ASSERT_TRUE(run(w, 1)) << w.textBrowser_2->toPlainText().toStdString();
    EXPECT_EQ(centre.posts().size(), 2u);
    EXPECT_EQ(statuses(w), QStringList({"成功", "成功"}));
    EXPECT_EQ(w.tableWidget->item(0, 0)->text(), "甲");
    EXPECT_EQ(w.tableWidget->item(1, 3)->text(), "本地视频");
    EXPECT_TRUE(fs::exists(dir / "素材" / "一.mp4"));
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
    w.join_run_threads();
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
