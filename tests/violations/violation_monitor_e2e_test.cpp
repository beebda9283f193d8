// The violation monitor page against the creator-centre imitation with real headless Chromium: "立即执行巡检"
// on two accounts fills the records and risk tabs, and an idle scan starts once the idle delay has passed
// without activity.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QThread>

#include "console/console_context.h"
#include "core/base/app_paths.h"
#include "core/base/json_values.h"
#include "core/store/json_store.h"
#include "tests/publishing/imitation_account.h"
#include "tests/support/bare_page_host.h"
#include "tests/support/free_tcp_port.h"
#include "tests/support/recording_prompter.h"
#include "violations/engine/violation_record_store.h"
#include "violations/violation_dataset_table.h"
#include "violations/violation_history_tabs.h"
#include "violations/violation_monitor_page.h"

namespace qv {
namespace {

using imitation::CreatorWork;

// Drives the monitor page through its own button and idle_tick against two imitation accounts,
// then reads the outcome from the labels, the tables and the record store. wait_for_scan joins the
// two halves: it handles Qt events and sleeps 50 ms, 20 rounds for each second of the limit, until
// no scan runs and the button is enabled again. It returns true at once on an idle page, so a
// caller must first know that a scan has started. The idle scan builds on the immediate one,
// because its time stamp is compared with the one left by that scan.
bool wait_for_scan(ViolationMonitorPage& page, int seconds) {
    for (int i = 0; i < seconds * 20; ++i) {
        QApplication::processEvents();
        if (!page.scan_running() && page.violation_scan_button->isEnabled()) return true;
        QThread::msleep(50);
    }
    return false;
}

TEST(ViolationMonitorE2E, ScanFromThePageAndAnIdleScanFillTheTabs) {
    testing_e2e::ImitationAccount jia("violation_monitor_page");
    const auto yi_profile = jia.dir / "账号文件夹" / "乙";
    const int yi_port = testing::free_tcp_port();
    testing_e2e::ImitationAccount::scan_login(jia.centre, "乙", yi_profile, yi_port);
    const std::int64_t now = static_cast<std::int64_t>(now_seconds());
    // Both accounts log in to this one centre, so each sees the same three works: two risky and
    // one published normally, which makes four records in all.
    jia.centre.set_works({{"夏日短片", "减少作品推荐", now - 600},
                          {"旅行日记", "仅自己可见", now - 1200},
                          {"干净的作品", "已发布", now - 1800}});

    // Set before the context and the page are constructed, and to the same folder that holds the
    // store's config.json.
    set_app_dir(jia.dir);
    std::filesystem::create_directories(jia.dir / "assets");
    JsonStore store(jia.dir / "assets" / "config.json");
    for (auto [name, profile, port] : {std::tuple{"甲", jia.profile, jia.port}, std::tuple{"乙", yi_profile, yi_port}}) {
        Account a;
        a.name = name;
        a.profile_dir = profile.string();
        a.port = port;
        a.status = "登录正常";
        store.upsert_account(a);
    }
    ConsoleContext context(&store, {.account_service = false});
    std::vector<testing::Prompt> prompts;
    // The single Yes answers the question asked by the immediate scan.
    std::deque<QMessageBox::StandardButton> answers = {QMessageBox::Yes};
    // The recorder holds pointers to the two local containers, so the previous prompter is kept
    // and put back before they go out of scope.
    auto previous = set_prompter(std::make_unique<testing::RecordingPrompter>(&prompts, &answers));

    testing::BarePageHost host;
    ViolationMonitorPage page(context);
    page.build(host);
    page.window_ready();

    // The operator's button: both rows are ticked on first display.
    page.violation_scan_button->click();
    ASSERT_FALSE(prompts.empty());
    EXPECT_EQ(prompts.back().title, "确认执行真实巡检");
    ASSERT_TRUE(wait_for_scan(page, 150));
    EXPECT_EQ(page.violation_scan_button->isEnabled(), true);
    EXPECT_EQ(page.violation_scan_status->text().toStdString(),
              "立即巡检完成：2 个账号，发现 4 条异常，自动删除 0 条，异常账号 0 个。");

    auto& records = *page.history->records;
    EXPECT_EQ(records.filtered_ids().size(), 4u);
    EXPECT_EQ(records.page_label->text().toStdString(), "第 1 / 1 页 · 共 4 条");
    auto& risk = *page.history->risk;
    ASSERT_EQ(risk.rows().size(), 2u);
    // 减少作品推荐 is filed as 减少推荐 and scores 15, 仅自己可见 scores 5.
    for (const auto& row : risk.rows()) {
        EXPECT_EQ(row.values[3], "2") << row.id;   // two risky works each
        EXPECT_EQ(row.values[6], "20") << row.id;  // 15 + 5
        EXPECT_EQ(row.values[7], "低风险") << row.id;
    }
    auto* accounts = page.violation_account_table;
    EXPECT_EQ(accounts->item(0, 7)->text().toStdString(), "2 条");
    EXPECT_EQ(accounts->item(1, 7)->text().toStdString(), "2 条");

    // Idle scanning of 甲 alone with a one-minute delay: not before the minute has passed, then at once.
    page.violation_idle_delay->setValue(1);
    // Row 1 is 乙. It is unticked before idle scanning is switched on, because changing an idle
    // control stores the ticked rows as the idle accounts.
    accounts->item(1, 0)->setCheckState(Qt::Unchecked);
    page.violation_idle_enabled->setChecked(true);
    const auto before = page.record_store().scan_states()["甲"]["last_scan_at"];
    // 30 seconds is under the one-minute delay; the 61 seconds set further down is just over it.
    context.user_activity.mark_active_at(now_seconds() - 30);
    page.idle_tick();
    EXPECT_FALSE(page.scan_running());
    context.user_activity.mark_active_at(now_seconds() - 61);
    QThread::sleep(1);  // the scan's time stamp moves on
    page.idle_tick();
    // The tick itself must start the scan; otherwise the wait below would succeed without one.
    ASSERT_TRUE(page.scan_running());
    ASSERT_TRUE(wait_for_scan(page, 120));
    EXPECT_TRUE(page.violation_scan_status->text().startsWith("闲时巡检完成：1 个账号")) << page.violation_scan_status->text().toStdString();
    EXPECT_NE(page.record_store().scan_states()["甲"]["last_scan_at"], before);
    EXPECT_FALSE(page.violation_settings()["last_idle_scan_at"].get<std::string>().empty());
    // The finished scan must leave no browser of 甲 running.
    EXPECT_TRUE(jia.browser_pids().empty());

    EXPECT_TRUE(page.stop_background_work());
    set_prompter(std::move(previous));
    // 乙 was logged in through the static scan_login and has no ImitationAccount object of its own,
    // so its browser is closed here.
    close_profile_chrome(yi_profile);
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
    // Widgets need a QApplication, so it is created before any test runs.
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
