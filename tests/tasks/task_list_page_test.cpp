// The task list page offscreen: rows, states, colours and buttons, the cards, ticks across pages, deletion and its
// refusals, and a question box during which a worker ends and the list is rebuilt.
#include <QColor>
#include <QDateTime>
#include <QFileInfo>
#include <QHeaderView>
#include <QLabel>
#include <QTextEdit>

#include "console/pagination_bar.h"
#include "task_console_fixture.h"

namespace qv::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

class TaskListPageTest : public TaskConsoleTest {};

// The workbook has a single account, so the state set for that account is the state of the whole
// row.
TEST_F(TaskListPageTest, EachStateHasItsColourAndItsButtons) {
    const auto path = make_workbook("状态", {"甲"}, 1);
    auto& w = open();
    w.switch_page(2);
    // The flags follow the button order edit, start, pause, resume, stop. 异常, for example, allows
    // edit, start and also stop, while 已停止 allows the first two alone.
    struct Case {
        const char* state;
        const char* colour;
        bool edit, start, pause, resume, stop;
    } cases[] = {
        {"未开始", "#8c95a6", true, true, false, false, false},  {"排队中", "#7a63d2", false, false, false, false, true},
        {"执行中", "#25a56a", false, false, true, false, true},   {"已暂停", "#d99022", false, false, false, true, true},
        {"已停止", "#e6534d", true, true, false, false, false},  {"已完成", "#3976c7", true, true, false, false, false},
        {"异常", "#e6534d", true, true, false, false, true},     {"今日已达上限", "#d18b19", true, true, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        queue->board().set_state(account_task_key(path, "甲"), c.state);
        // The board is changed behind the page's back, so the page has to be refreshed by hand.
        // The buttons are looked up again afterwards, and no pointer is kept from one case to the
        // next.
        page->refresh_task_page();
        ASSERT_EQ(page->task_table->rowCount(), 1);
        EXPECT_EQ(page->task_table->item(0, 6)->text(), QString::fromUtf8(c.state));
        EXPECT_EQ(page->task_table->item(0, 6)->foreground().color().name(), c.colour);
        // The pool can be opened in each of the listed states, so it has no flag in the table.
        EXPECT_TRUE(row_button(0, "任务池")->isEnabled());
        EXPECT_EQ(row_button(0, "编辑")->isEnabled(), c.edit);
        EXPECT_EQ(row_button(0, "开始")->isEnabled(), c.start);
        EXPECT_EQ(row_button(0, "暂停")->isEnabled(), c.pause);
        EXPECT_EQ(row_button(0, "继续")->isEnabled(), c.resume);
        EXPECT_EQ(row_button(0, "停止")->isEnabled(), c.stop);
    }
    EXPECT_EQ(row_button(0, "开始")->objectName(), "primary");
    EXPECT_EQ(row_button(0, "停止")->objectName(), "danger");
}

TEST_F(TaskListPageTest, RowsShowAccountsProgressErrorsAndTheCardsCountStates) {
    const auto with_batch = make_workbook("有批次", {"甲", "乙"}, 2);
    const auto without = make_workbook("无批次", {"丙"}, 1, false);
    const auto failed = make_workbook("出错", {"丁"}, 1);
    // Rows 0 and 2 are done out of 4, which the list shows as 已发 2 / 未发 2.
    store->set_task_progress("有批次.xlsx", {0, 2}, 4);
    // The row number, stage and reason make up the cell text; the advice appears in the tooltip
    // alone.
    store->set_task_error("有批次.xlsx", {{"stage", "上传视频"}, {"reason", "上传超时"}, {"advice", "检查网络"}, {"row", 3}});
    // With neither stage nor row given, the text falls back to 任务执行 and has no 第 … 条 in front.
    store->set_task_error("出错.xlsx", {{"reason", "浏览器崩溃"}});
    queue->board().set_state(account_task_key(with_batch, "甲"), STATE_RUNNING);
    queue->board().set_state(account_task_key(failed, "丁"), STATE_FAILED);
    auto& w = open();
    for (auto* label : page->task_summary_labels) EXPECT_EQ(label->text(), "0") << "nothing counted before a refresh";
    w.switch_page(2);

    // The order of the rows is not assumed; each is found by its file name.
    const int r = row_of(with_batch);
    ASSERT_GE(r, 0);
    EXPECT_EQ(page->task_table->item(r, 2)->text(), "甲、乙");
    EXPECT_EQ(page->task_table->item(r, 3)->text(), "已发 2 / 未发 2");
    // The expected time is read from the file itself, to the minute, so the check does not depend
    // on when the test runs.
    EXPECT_EQ(page->task_table->item(r, 4)->text(),
              QFileInfo(QString::fromStdString(with_batch)).lastModified().toString("yyyy-MM-dd HH:mm"));
    EXPECT_EQ(page->task_table->item(r, 5)->text(), QString::fromStdString(tasks->task_dir.string()));
    EXPECT_EQ(page->task_table->item(r, 7)->text(), "第 3 条 · 上传视频：上传超时");
    EXPECT_EQ(page->task_table->item(r, 7)->toolTip(), "第 3 条 · 上传视频：上传超时\n处理建议：检查网络");
    // The workbook was made for 丙, but accounts are shown from the batch, and this one has none.
    EXPECT_EQ(page->task_table->item(row_of(without), 2)->text(), "未识别账号");
    EXPECT_EQ(page->task_table->item(row_of(failed), 7)->text(), "任务执行：浏览器崩溃");

    std::vector<QString> cards;
    for (auto* label : page->task_summary_labels) cards.push_back(label->text());
    EXPECT_EQ(cards, (std::vector<QString>{"1", "0", "3", "1"}));
    EXPECT_EQ(page->task_table->horizontalHeader()->sectionResizeMode(8), QHeaderView::Fixed);
    EXPECT_EQ(page->task_table->columnWidth(8), 580);
}

TEST_F(TaskListPageTest, TicksSurvivePagingAndVanishWithTheirWorkbook) {
    std::vector<std::string> paths;
    // Twelve workbooks fill one page of ten and leave two for the next. Numbering from 10 to 21
    // keeps all names at two digits, so they sort in the order they were made.
    for (int i = 0; i < 12; ++i) paths.push_back(make_workbook("表" + std::to_string(10 + i), {"甲"}, 1));
    auto& w = open();
    w.switch_page(2);
    ASSERT_EQ(page->task_table->rowCount(), 10);
    page->task_checks[0].first->setChecked(true);
    page->task_pagination->next_button->click();
    ASSERT_EQ(page->task_table->rowCount(), 2);
    // Second row of the second page, that is paths[11], the last workbook.
    page->task_checks[1].first->setChecked(true);
    page->task_pagination->previous_button->click();
    EXPECT_TRUE(page->task_checks[0].first->isChecked());
    // One tick from each page: paging back has not dropped the one made on page 2.
    EXPECT_EQ(page->task_selected_paths.size(), 2u);

    // One unticked row: all shown rows get ticked; all ticked: all shown rows get unticked; page 2 stays.
    page->toggle_all_tasks();
    // The ten rows shown plus the one ticked on page 2 make 11; the second call takes the ten away
    // again and leaves that one.
    EXPECT_EQ(page->task_selected_paths.size(), 11u);
    page->toggle_all_tasks();
    EXPECT_EQ(page->task_selected_paths, std::set<QString>{QString::fromStdString(paths[11])});

    // The file disappears without the page being told. The refresh must drop its tick, or a later
    // deletion would work on a path that no longer exists.
    fs::remove(paths[11]);
    page->refresh_task_page();
    EXPECT_TRUE(page->task_selected_paths.empty());
}

TEST_F(TaskListPageTest, DeletingRemovesQueuedJobsAndRefusesRunningOnes) {
    // Two slots for three workbooks: 运行 and 表外 take them, so 排队, started last, has to wait in the
    // queue.
    store->with_data([](json& d) { d["settings"]["max_workers"] = 2; });
    for (const char* name : {"甲", "乙", "丙"}) add_account(name);
    const auto queued = make_workbook("排队", {"甲"}, 1);
    const auto running = make_workbook("运行", {"乙"}, 1);
    const auto outside = make_workbook("表外", {"丙"}, 1, false);  // no batch: its job is found by its path
    auto& w = open();
    // A fixed answer for the run options, so that starting a file depends on nothing outside the
    // test.
    starter->run_options = [] { return RunOptions{2, true, true}; };
    starter->execute_task_file(running);
    starter->execute_task_file(outside);
    starter->execute_task_file(queued);
    ASSERT_EQ(started, (std::vector<std::string>{"乙", "丙"}));
    ASSERT_EQ(queue->task_state(queued), STATE_QUEUED);
    // Planted so that the deletion can be seen to clear it.
    store->set_task_error("排队.xlsx", {{"reason", "旧错误"}});
    w.switch_page(2);

    prompts.clear();
    page->delete_selected_tasks();
    EXPECT_EQ(prompts.back().title, "未选择任务");
    EXPECT_EQ(prompts.back().text, "请先勾选需要删除的任务。");

    // The ticks are set by path, as a check box would report them. Both workbooks have live
    // workers, so nothing is left to delete and the page refuses without asking.
    for (const auto& p : {running, outside}) page->task_check_changed(QString::fromStdString(p), true);
    page->delete_selected_tasks();
    EXPECT_EQ(prompts.back().title, "任务正在执行");
    EXPECT_EQ(prompts.back().text, "所选任务都在执行、暂停或停止处理中，请等待任务线程结束后再删除。");

    // The selection now mixes one queued workbook with the two running ones. The question counts
    // and names just the one that can go, and the warning after it lists the two that stay.
    page->task_check_changed(QString::fromStdString(queued), true);
    prompts.clear();
    answers = {QMessageBox::Yes};
    page->delete_selected_tasks();
    // One question and one warning, so the single scripted answer is enough.
    ASSERT_EQ(prompts.size(), 2u);
    EXPECT_EQ(prompts[0].text, "确定删除以下 1 个任务表格吗？\n\n• 排队.xlsx\n\n将删除任务 Excel 和对应发布进度，但不会删除账号或浏览器分身。");
    EXPECT_EQ(prompts[1].kind, "warning");
    EXPECT_EQ(prompts[1].title, "部分任务未删除");
    // 运行 was ticked first but is listed second: the names follow the sorted set of selected paths,
    // where 表 (U+8868) comes before 运 (U+8FD0).
    EXPECT_EQ(prompts[1].text, "以下任务仍在执行，未删除：\n• 表外.xlsx\n• 运行.xlsx");
    EXPECT_FALSE(fs::exists(queued));
    EXPECT_TRUE(fs::exists(running) && fs::exists(outside));
    // The waiting job must go with its workbook, or the queue would later start a file that is
    // gone.
    EXPECT_TRUE(queue->board().task_queue().empty());
    EXPECT_EQ(queue->task_state(queued), STATE_NOT_STARTED);
    // Error and batch are stored by file name, so entries left behind would show up on a new
    // workbook that takes the same name.
    EXPECT_TRUE(store->task_error("排队.xlsx").empty());
    EXPECT_TRUE(store->task_batch("排队.xlsx").empty());
    EXPECT_TRUE(page->task_log->toPlainText().contains("已删除任务：排队.xlsx"));
    EXPECT_EQ(page->task_table->rowCount(), 2);
}

TEST_F(TaskListPageTest, EditAndNewTaskRefuseWhatTheyCannotOpen) {
    const auto path = make_workbook("编辑", {"甲"}, 1);
    int edits = 0;
    TaskPageDialogs dialogs;
    // The comma expression counts the call and returns true, which the page takes as saved and
    // then logs.
    dialogs.edit_task = [&](const QString&) { return ++edits, true; };
    auto& w = open(dialogs);
    w.switch_page(2);
    // The workbook names 甲, but the store holds no account yet, and the store is what counts here.
    page->open_task_wizard();
    EXPECT_EQ(prompts.back().title, "尚无账号");
    EXPECT_EQ(prompts.back().text, "请先在账号中心添加并登录账号。");

    add_account("甲");
    starter->run_options = [] { return RunOptions{5, true, true}; };
    starter->execute_task_file(path);
    page->edit_task_settings(QString::fromStdString(path));
    EXPECT_EQ(prompts.back().title, "任务正在运行");
    EXPECT_EQ(prompts.back().text, "执行中或排队中的任务不能编辑，请先停止该任务。");
    page->edit_task_settings(QString::fromStdString((tasks->task_dir / "没有.xlsx").string()));
    EXPECT_EQ(prompts.back().text, "找不到任务表格：没有.xlsx");
    // None of the refusals above reached the dialog.
    EXPECT_EQ(edits, 0);

    // finish() ends the fake worker, but the queue learns of it in the tick; until then the task
    // still counts as running and editing is refused.
    workers["甲"]->finish();
    tick();
    page->edit_task_settings(QString::fromStdString(path));
    EXPECT_EQ(edits, 1);
    EXPECT_TRUE(page->task_log->toPlainText().contains("已保存任务发布设置：编辑.xlsx；未发布行已更新，发布进度保持不变"));
}

TEST_F(TaskListPageTest, ANewTaskRequestOpensTheWizardOnceWhetherOrNotTheListWasShown) {
    add_account("甲");
    int wizards = 0;
    TaskPageDialogs dialogs;
    dialogs.new_task = [&] { return ++wizards, true; };
    // Opened without building the list, to show that the request does not depend on it.
    auto& w = open(dialogs, false);
    w.preflight_button->parentWidget()->findChild<QPushButton*>("primary")->click();
    EXPECT_EQ(wizards, 1);
    // The wizard ran, yet the list's widgets were still not created for it.
    EXPECT_FALSE(page->built());
    w.switch_page(2);
    w.preflight_button->parentWidget()->findChild<QPushButton*>("primary")->click();
    // One more, not two: showing the list must not hook the request up a second time.
    EXPECT_EQ(wizards, 2);
}

TEST_F(TaskListPageTest, AWorkerEndingWhileTheStopQuestionIsOpenLeavesTheListSound) {
    // With one slot 甲 runs while 乙 waits, so the end of 甲 frees the slot for 乙.
    store->with_data([](json& d) { d["settings"]["max_workers"] = 1; });
    add_account("甲");
    add_account("乙");
    const auto path = make_workbook("停", {"甲", "乙"}, 1);
    auto& w = open();
    w.switch_page(2);
    starter->run_options = [] { return RunOptions{1, true, true}; };
    starter->execute_task_file(path);
    ASSERT_EQ(started, std::vector<std::string>{"甲"});
    // The list was shown before the start; without a refresh its stop button would still be
    // disabled and the click would do nothing.
    page->refresh_task_page();
    // While the question is open the running worker ends, the next one starts and the list is rebuilt under it.
    prompter_->while_asking = [&] {
        workers["甲"]->finish();
        tick();
    };
    answers = {QMessageBox::Yes};
    // The row holding this button is rebuilt inside its own click, so the handler must not rely on
    // the row or button once the question returns.
    row_button(0, "停止")->click();
    QApplication::processEvents();
    ASSERT_EQ(prompts.back().title, "停止任务");
    // 甲 ended by itself before the answer came, and the stop must leave its state as done.
    EXPECT_EQ(queue->board().state(account_task_key(path, "甲")), STATE_DONE);
    EXPECT_EQ(queue->board().state(account_task_key(path, "乙")), STATE_STOPPED);
    EXPECT_EQ(page->task_table->item(0, 6)->text(), "已停止");
    // The counts are those after the answer: 乙 has moved from waiting to running, giving 0 and 1.
    // Counted before the question they would have been 1 and 1.
    EXPECT_TRUE(page->task_log->toPlainText().contains("已请求停止任务：停.xlsx；移除排队账号 0 个，停止运行账号 1 个"));
}

TEST_F(TaskListPageTest, TheFolderButtonOpensTheTaskFolder) {
    QString opened;
    TaskPageDialogs dialogs;
    dialogs.open_path = [&](const QString& p) { return opened = p, true; };
    auto& w = open(dialogs);
    w.switch_page(2);
    // The button is found by its text anywhere in the window. If there were none, opened would
    // stay empty and the check below would fail.
    for (auto* b : w.findChildren<QPushButton*>())
        if (b->text() == "打开任务表格目录") b->click();
    EXPECT_EQ(opened, QString::fromStdString(tasks->task_dir.string()));
    EXPECT_EQ(page->task_log->placeholderText(), "任务开始后，将在这里实时显示浏览器连接、素材处理、发布结果和错误原因。");
}

}  // namespace
}  // namespace qv::testing

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
