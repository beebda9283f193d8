// The violation monitor page offscreen over a real state store and a violation database seeded by the sqlite3
// program: the history tabs, deletion with the record count in the question, the account table, the rules round
// trip, immediate scans and idle scans against a hand-moved clock with scripted account scans.
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTableWidget>
#include <QTimer>

#include "console/main_window.h"
#include "tests/violations/violation_page_fixture.h"
#include "violations/engine/idle_violation_scan.h"
#include "violations/violation_history_tabs.h"
#include "violations/violation_rules_tab.h"

namespace qv::testing {
namespace {

QString cell(QTableWidget* t, int r, int c) { return t->item(r, c) ? t->item(r, c)->text() : QString(); }

int row_of(QTableWidget* t, const QString& id) {
    for (int r = 0; r < t->rowCount(); ++r)
        if (t->item(r, 0)->data(Qt::UserRole).toString() == id) return r;
    return -1;
}

std::vector<std::string> idle_accounts_stored(const std::filesystem::path& folder) {
    JsonStore fresh(folder / "assets" / "config.json");
    std::vector<std::string> out;
    const auto settings = fresh.violation_settings();
    for (const auto& n : settings["idle_accounts"]) out.push_back(n.get<std::string>());
    return out;
}

class HistoryTabs : public ViolationPageTest {
protected:
    void seed() {
        make_page();
        const char* types[] = {"审核不通过", "审核不通过", "流量减少", "私密", "私密", "减少推荐"};
        const char* states[] = {"已删除", "待处理", "待复核", "已记录", "激增保护暂停", "待复核"};
        for (int i = 0; i < 6; ++i)
            insert("a" + std::to_string(i), "甲号", types[i], states[i], "2026-05-0" + std::to_string(i + 1) + " 08:00:00");
        insert("b0", "乙号", "禁止播放", "待复核", "2026-04-01 08:00:00");
        insert("b1", "乙号", "私密", "已记录", "2026-04-02 08:00:00");
        insert("b2", "乙号", "仅自己可见", "处置失败", "2026-04-03 08:00:00");
        insert("c0", "旧号", "明确违规下架", "待处理", "2026-03-01 08:00:00", "甲号的旧作");
        page->refresh_violation_datasets();
    }
};

TEST_F(HistoryTabs, TablesFiguresFiltersAndPages) {
    seed();
    auto& h = *page->history;
    auto* records = h.records->table;
    EXPECT_EQ(records->rowCount(), 8);
    EXPECT_EQ(h.records->page_label->text(), "第 1 / 2 页 · 共 10 条");
    EXPECT_FALSE(h.records->previous->isEnabled());
    EXPECT_TRUE(h.records->next->isEnabled());
    EXPECT_EQ(cell(records, 0, 1), "甲号 · 作品a5");  // newest discovery first
    EXPECT_EQ(cell(records, 0, 2), "—");
    h.records->change_page(1);
    EXPECT_EQ(records->rowCount(), 2);
    EXPECT_EQ(h.records->page_label->text(), "第 2 / 2 页 · 共 10 条");

    // The account choice keeps rows whose title names the account too; choices combine with the keyword.
    h.record_account->setCurrentText("甲号");
    h.records->apply_filter();
    EXPECT_EQ(h.records->filtered_ids().size(), 7u);
    h.record_handling->setCurrentText("待复核");
    h.records->apply_filter();
    EXPECT_EQ(h.records->filtered_ids(), (std::vector<std::string>{"a5", "a2"}));
    h.records->keyword->setText("  减少推荐 原因A5 ");
    h.records->apply_filter();
    EXPECT_EQ(h.records->filtered_ids(), (std::vector<std::string>{"a5"}));
    h.records->reset_filter();
    EXPECT_EQ(h.records->filtered_ids().size(), 10u);

    // A refresh keeps the filter, returns to page 1 and clears the ticks.
    h.risk_level->setCurrentText("高风险");
    h.risk->apply_filter();
    h.risk->set_page_checks(Qt::Checked);
    page->refresh_violation_datasets();
    ASSERT_EQ(h.risk->table->rowCount(), 1);
    EXPECT_EQ(h.risk->table->item(0, 0)->checkState(), Qt::Unchecked);
    // 30+30+12+3+3+15 = 93; pending counts 待处理, 待复核 and 激增保护暂停.
    QStringList row;
    for (int c = 1; c <= 8; ++c) row << cell(h.risk->table, 0, c);
    EXPECT_EQ(row.join('|'), "甲号|ks9301|A组|6|2|4|93|高风险");
    h.risk->reset_filter();
    const int old = row_of(h.risk->table, "旧号");
    ASSERT_GE(old, 0);
    EXPECT_EQ(cell(h.risk->table, old, 2), "");
    EXPECT_EQ(cell(h.risk->table, old, 3), "未分组");

    EXPECT_EQ(h.overview->page_label->text(), "第 1 / 2 页 · 共 7 条");
    h.overview->keyword->setText("私密");
    h.overview->apply_filter();
    const int priv = row_of(h.overview->table, "私密");
    ASSERT_GE(priv, 0);
    for (int c = 2; c <= 7; ++c) row[c - 2] = cell(h.overview->table, priv, c);
    EXPECT_EQ(QStringList(row.mid(0, 6)).join('|'), "乙号、甲号|3|1|2|2026-05-05 08:00:00|持续保留");
    EXPECT_EQ(h.metric_labels[0]->text(), "3");
    EXPECT_EQ(h.metric_labels[1]->text(), "10");
    EXPECT_EQ(h.metric_labels[2]->text(), "4");
    EXPECT_EQ(h.metric_labels[3]->text(), "3");  // 待复核 alone
    ASSERT_EQ(h.ranking_table->rowCount(), 4);
    EXPECT_EQ(cell(h.ranking_table, 0, 0) + cell(h.ranking_table, 0, 2), "甲号高");
    EXPECT_EQ(cell(h.ranking_table, 3, 0) + cell(h.ranking_table, 3, 1) + cell(h.ranking_table, 3, 2), "丙号0正常");
}

TEST_F(HistoryTabs, DeletionNamesTheRecordsItRemovesAndKeepsScanStateAndDailyCount) {
    seed();
    auto& h = *page->history;
    sqlite("INSERT INTO violation_account_scans (account_name, last_scan_at, result, risk_count) VALUES "
           "('甲号', '2026-05-06 09:00:00', '巡检完成', 6);");
    sqlite("INSERT INTO violation_auto_deletions (account_name, work_key, risk_type, deleted_at) VALUES "
           "('甲号', 'ka0', '审核不通过', '" + page->record_store().now_text() + "');");
    ASSERT_EQ(page->record_store().daily_auto_actions("甲号"), 1);

    h.delete_ticked(ViolationDataset::Records);
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_EQ(prompts.back().title, "请选择记录");

    // One overview row stands for every record of its type: the question counts those.
    h.overview_type->setCurrentText("私密");
    h.overview->apply_filter();
    h.overview->table->item(row_of(h.overview->table, "私密"), 0)->setCheckState(Qt::Checked);
    answers = {QMessageBox::No};
    h.delete_ticked(ViolationDataset::Overview);
    EXPECT_EQ(prompts.back().title, "删除本地监控记录");
    EXPECT_TRUE(prompts.back().text.startsWith("确定删除所选 1 行涉及的 3 条本地监控记录吗？")) << prompts.back().text.toStdString();
    EXPECT_EQ(sqlite_value("SELECT COUNT(*) FROM violation_records"), "10");
    h.overview->table->item(row_of(h.overview->table, "私密"), 0)->setCheckState(Qt::Checked);
    answers = {QMessageBox::Yes};
    h.delete_ticked(ViolationDataset::Overview);
    EXPECT_EQ(sqlite_value("SELECT COUNT(*) FROM violation_records WHERE risk_type = '私密'"), "0");
    EXPECT_EQ(sqlite_value("SELECT COUNT(*) FROM violation_records"), "7");
    EXPECT_EQ(row_of(h.overview->table, "私密"), -1);

    // A risk row removes every record of the account; its last scan and today's deletions stay.
    h.risk->table->item(row_of(h.risk->table, "甲号"), 0)->setCheckState(Qt::Checked);
    answers = {QMessageBox::Yes};
    h.delete_ticked(ViolationDataset::Risk);
    EXPECT_TRUE(prompts.back().text.startsWith("确定删除所选 1 行涉及的 4 条本地监控记录吗？")) << prompts.back().text.toStdString();
    EXPECT_EQ(sqlite_value("SELECT COUNT(*) FROM violation_records WHERE account_name = '甲号'"), "0");
    EXPECT_EQ(page->record_store().daily_auto_actions("甲号"), 1);
    page->refresh_violation_account_preview();
    auto* accounts = page->violation_account_table;
    EXPECT_EQ(cell(accounts, 0, 1), "甲号");
    EXPECT_EQ(cell(accounts, 0, 6), "2026-05-06 09:00:00");
    EXPECT_EQ(cell(accounts, 0, 7), "6 条");
    EXPECT_EQ(cell(accounts, 1, 6), "尚未执行");
    EXPECT_EQ(cell(accounts, 1, 7), "—");

    // Ticks live on the shown page only: the record ticked on page 1 is not deleted from page 2.
    h.records->table->item(0, 0)->setCheckState(Qt::Checked);
    h.records->change_page(1);
    const auto before = prompts.size();
    h.delete_ticked(ViolationDataset::Records);
    EXPECT_EQ(prompts.size(), before + 1);
    EXPECT_EQ(prompts.back().title, "请选择记录");

    // Detail of the focused row reads the stored record.
    h.records->reset_filter();
    h.records->table->setCurrentCell(row_of(h.records->table, "c0"), 1);
    h.show_record_detail();
    EXPECT_EQ(prompts.back().title, "违规记录详情");
    EXPECT_TRUE(prompts.back().text.contains("发布时间：未读取到\n")) << prompts.back().text.toStdString();
    EXPECT_TRUE(prompts.back().text.contains("处理结果：尚未处置\n证据截图：未保存"));
}

TEST_F(ViolationPageTest, AccountTicksGroupFilterAndHiddenIdleAccounts) {
    context->store().set_violation_settings({{"idle_enabled", true}, {"idle_accounts", {"甲号", "乙号"}}});
    make_page();
    auto* t = page->violation_account_table;
    ASSERT_EQ(t->rowCount(), 3);
    for (int r = 0; r < 3; ++r) EXPECT_EQ(t->item(r, 0)->checkState(), Qt::Checked);
    EXPECT_EQ(cell(t, 0, 4), "闲时巡检已开启");
    EXPECT_EQ(cell(t, 2, 4), "空闲可巡检");
    EXPECT_EQ(cell(t, 0, 5), "最近30天，最多200条");

    // Everything unticked: idle-listed accounts come back ticked at the next refill, the others too.
    page->select_violation_accounts(false);
    EXPECT_EQ(idle_accounts_stored(console.path()), std::vector<std::string>{});
    page->select_violation_accounts(true);
    t->item(2, 0)->setCheckState(Qt::Unchecked);
    EXPECT_EQ(idle_accounts_stored(console.path()), (std::vector<std::string>{"甲号", "乙号"}));
    page->refresh_violation_account_preview();
    EXPECT_EQ(t->item(2, 0)->checkState(), Qt::Unchecked);

    // Filtered to A组, 丙号 ticked and 甲号 unticked; saving the rules keeps 乙号, hidden by the filter.
    page->violation_group_filter->setCurrentText("A组");
    ASSERT_EQ(t->rowCount(), 2);
    EXPECT_EQ(cell(t, 0, 1) + cell(t, 1, 1), "甲号丙号");
    t->item(1, 0)->setCheckState(Qt::Checked);
    t->item(0, 0)->setCheckState(Qt::Unchecked);
    page->save_violation_rules();
    EXPECT_EQ(prompts.back().title, "清理规则已保存");
    EXPECT_EQ(idle_accounts_stored(console.path()), (std::vector<std::string>{"乙号", "丙号"}));

    // A group that no longer exists resets the filter when the page is shown again.
    context->store().delete_group("A组");
    page->refresh();
    EXPECT_EQ(page->violation_group_filter->currentText(), "所有分组");
    EXPECT_EQ(t->rowCount(), 3);

    // A queued publishing job shows on every row and refuses an immediate scan.
    context->task_queue->board().enqueue("x.xlsx::乙号", TaskContext{});
    page->refresh_violation_account_preview();
    for (int r = 0; r < 3; ++r) EXPECT_EQ(cell(t, r, 4), "发布任务运行中");
    page->run_violation_scan();
    EXPECT_EQ(prompts.back().title, "发布任务尚未停止");
    EXPECT_FALSE(page->scan_running());
    EXPECT_TRUE(script->scanned.empty());
}

TEST_F(ViolationPageTest, RulesRoundTripThroughTheStateFile) {
    context->store().set_violation_settings({{"once_limit", 80}, {"scan_range", "别的范围"}, {"actions", {{"私密", "乱写"}}}});
    make_page();
    auto& r = *page->rules;
    EXPECT_EQ(r.once_limit->value(), 50);
    EXPECT_EQ(r.scan_range->currentIndex(), 0);
    EXPECT_EQ(r.rule_combos[6]->currentText(), "只记录");
    EXPECT_EQ(r.rule_combos[0]->currentText(), "自动删除");

    r.rule_combos[3]->setCurrentText("自动删除");
    r.rule_table->item(6, 3)->setCheckState(Qt::Unchecked);
    r.daily_limit->setValue(33);
    r.scan_range->setCurrentIndex(1);
    r.evidence->setChecked(false);
    page->save_violation_rules();

    JsonStore fresh(console.path() / "assets" / "config.json");
    const auto saved = fresh.violation_settings();
    EXPECT_EQ(saved["actions"]["减少推荐"], "自动删除");
    EXPECT_EQ(saved["enabled"]["私密"], false);
    EXPECT_EQ(saved["enabled"]["审核不通过"], true);
    EXPECT_EQ(saved["once_limit"], 50);
    EXPECT_EQ(saved["daily_limit"], 33);
    EXPECT_EQ(saved["scan_range"], "最近7天，最多100条");
    EXPECT_EQ(saved["save_evidence"], false);
    EXPECT_EQ(saved["actions"].size(), 7u);

    auto& again = make_page();
    EXPECT_EQ(again.rules->rule_combos[3]->currentText(), "自动删除");
    EXPECT_EQ(again.rules->rule_table->item(6, 3)->checkState(), Qt::Unchecked);
    EXPECT_EQ(again.rules->daily_limit->value(), 33);
    EXPECT_EQ(cell(again.violation_account_table, 0, 5), "最近7天，最多100条");
    // The recommended rules leave the enable ticks alone and store nothing by themselves.
    again.rules->reset_recommended();
    EXPECT_EQ(again.rules->rule_combos[3]->currentText(), "二次复核");
    EXPECT_EQ(again.rules->daily_limit->value(), 20);
    EXPECT_EQ(again.rules->rule_table->item(6, 3)->checkState(), Qt::Unchecked);
    EXPECT_EQ(JsonStore(console.path() / "assets" / "config.json").violation_settings()["daily_limit"], 33);
}

TEST_F(ViolationPageTest, ImmediateScanAsksRunsAndStopsCooperatively) {
    make_page();
    page->violation_account_table->item(1, 0)->setCheckState(Qt::Unchecked);
    answers = {QMessageBox::No};
    page->run_violation_scan();
    EXPECT_EQ(prompts.back().title, "确认执行真实巡检");
    EXPECT_TRUE(prompts.back().text.contains("\n\n审核不通过、禁止播放、明确违规下架\n\n是否继续？"));
    EXPECT_FALSE(page->scan_running());

    answers = {QMessageBox::Yes};
    page->run_violation_scan();
    wait_for_scan_end();
    EXPECT_EQ(script->scanned, (std::vector<std::string>{"甲号", "丙号"}));
    EXPECT_EQ(page->violation_scan_status->text(), "立即巡检完成：2 个账号，发现 4 条异常，自动删除 0 条，异常账号 0 个。");
    EXPECT_TRUE(page->violation_scan_button->isEnabled());
    EXPECT_EQ(JsonStore(console.path() / "assets" / "config.json").violation_settings().value("last_idle_scan_at", ""), "");

    // While a scan holds the accounts: a second start is refused, queued jobs of those accounts wait, and the
    // close stops the scan without killing its thread.
    script->gate_open = false;
    answers = {QMessageBox::Yes};
    page->run_violation_scan();
    ASSERT_TRUE(page->scan_running());
    EXPECT_FALSE(page->violation_scan_button->isEnabled());
    EXPECT_EQ(context->task_queue->hooks.scanning_accounts(), (std::set<std::string>{"甲号", "丙号"}));
    page->run_violation_scan();
    EXPECT_EQ(prompts.back().title, "正在巡检");
    EXPECT_TRUE(page->stop_background_work());
    EXPECT_FALSE(page->scan_running());
    EXPECT_TRUE(context->task_queue->hooks.scanning_accounts().empty());
}

TEST_F(ViolationPageTest, IdleScanFollowsDelayBusyFrequencyAndChosenAccounts) {
    context->store().set_violation_settings(
        {{"idle_enabled", true}, {"idle_delay_minutes", 10}, {"idle_accounts", {"丙号", "甲号"}}});
    make_page();
    // Every row is ticked; the idle scan still covers the idle accounts only, in stored order.
    ASSERT_EQ(page->selected_violation_accounts().size(), 3u);
    const double start = clock;
    context->user_activity.mark_active_at(start);

    clock = start + 9 * 60;
    page->idle_tick();
    EXPECT_FALSE(page->scan_running());

    // A queued job counts as activity: the idle time starts again from this check.
    context->task_queue->board().enqueue("x.xlsx::乙号", TaskContext{});
    clock = start + 14 * 60;
    page->idle_tick();
    EXPECT_FALSE(page->scan_running());
    EXPECT_DOUBLE_EQ(context->user_activity.last_activity_at(), clock);
    context->task_queue->board().take_queued("x.xlsx::乙号");
    clock = start + 23 * 60;
    page->idle_tick();
    EXPECT_FALSE(page->scan_running());

    script->gate_open = false;
    clock = start + 24 * 60;
    page->idle_tick();
    ASSERT_TRUE(page->scan_running());
    EXPECT_TRUE(prompts.empty());  // idle scans never ask
    // A job started now waits for the accounts under scan.
    EXPECT_EQ(context->task_queue->hooks.scanning_accounts(), (std::set<std::string>{"甲号", "丙号"}));
    EXPECT_TRUE(page->violation_scan_status->text().contains("并发会依据可用内存自动升降；"));
    script->open();
    wait_for_scan_end();
    EXPECT_EQ(std::set<std::string>(script->scanned.begin(), script->scanned.end()),
              (std::set<std::string>{"甲号", "丙号"}));
    const auto stamped = JsonStore(console.path() / "assets" / "config.json").violation_settings()["last_idle_scan_at"];
    EXPECT_EQ(stamped, local_time_text(clock));
    EXPECT_TRUE(page->violation_scan_status->text().startsWith("闲时巡检完成：2 个账号"));

    // The next idle scan waits for the frequency; a shorter frequency lets it start. Changing an idle control
    // stores the ticked rows as the idle accounts, so all three are scanned now.
    clock += 11 * 3600;
    page->idle_tick();
    EXPECT_FALSE(page->scan_running());
    EXPECT_EQ(script->scanned.size(), 2u);
    page->violation_idle_frequency->setCurrentText("每6小时最多1次");
    page->idle_tick();
    wait_for_scan_end();
    EXPECT_EQ(script->scanned.size(), 5u);

    // Switched off: nothing, even long after.
    page->violation_idle_enabled->setChecked(false);
    clock += 48 * 3600;
    page->idle_tick();
    EXPECT_FALSE(page->scan_running());
    EXPECT_EQ(script->scanned.size(), 5u);
}

TEST_F(ViolationPageTest, AnIdleScanDueWhileThePageWasNeverShownBuildsItAndRuns) {
    context->store().set_violation_settings(
        {{"idle_enabled", true}, {"idle_delay_minutes", 10}, {"idle_accounts", {"甲号"}}});
    ConsolePages pages;
    pages[3] = std::make_unique<ViolationMonitorPage>(*context, scripted_services());
    auto* unshown = dynamic_cast<ViolationMonitorPage*>(pages[3].get());
    MainWindow window(*context, std::move(pages));
    window.worker_timer->stop();
    const auto idle_tick = [&] { QMetaObject::invokeMethod(window.violation_idle_timer, "timeout"); };
    const double start = clock;
    context->user_activity.mark_active_at(start);

    // Busy publishing still counts as activity without the page.
    context->task_queue->board().enqueue("x.xlsx::乙号", TaskContext{});
    clock = start + 14 * 60;
    idle_tick();
    EXPECT_DOUBLE_EQ(context->user_activity.last_activity_at(), clock);
    context->task_queue->board().take_queued("x.xlsx::乙号");
    clock += 9 * 60;
    idle_tick();
    EXPECT_FALSE(unshown->built());
    EXPECT_FALSE(unshown->scan_running());

    clock += 2 * 60;
    idle_tick();
    ASSERT_TRUE(unshown->built());
    EXPECT_EQ(window.stack->currentIndex(), 0);
    for (int i = 0; i < 1000 && (unshown->scan_running() || !unshown->violation_scan_button->isEnabled()); ++i) {
        QApplication::processEvents();
        QThread::msleep(10);
    }
    QApplication::processEvents();
    EXPECT_EQ(script->scanned, std::vector<std::string>{"甲号"});
    EXPECT_TRUE(unshown->violation_scan_status->text().startsWith("闲时巡检完成：1 个账号"));
    EXPECT_TRUE(prompts.empty());
}

}  // namespace
}  // namespace qv::testing

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
