// The publish records page offscreen over a records database written by the sqlite3 program: the action per row,
// search and filter, the 1,000-row limit, ticks across refreshes, deletion, and the retry of failures as jobs.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>

#include "tasks/publish_records_page.h"
#include "tests/tasks/records_fixture.h"

namespace qv::testing {
namespace {

namespace fs = std::filesystem;

class PublishRecordsPageTest : public RecordsTest {
protected:
    // Builds the page only when called, so a test can insert records or replace parts of the
    // context first. The fixed clock makes job ids predictable (1234 appears in "retry:1234:甲"),
    // and open_path notes the path in opened instead of launching a program.
    PublishRecordsPage& open() {
        PublishRecordsServices services;
        services.retries = &queue;
        services.now_ms = [] { return 1234LL; };
        services.open_path = [this](const QString& path) {
            opened << path;
            return true;
        };
        page = std::make_unique<PublishRecordsPage>(*context, services);
        page->build(host);
        page->refresh_publish_records();
        return *page;
    }
    QTableWidget& table() { return *page->publish_record_table; }
    // Column 8 as the operator reads it: "重发", "已处理" or "—".
    QString action(int row) {
        // A plain text is the cell widget itself, while the button sits inside a container.
        // Anything but exactly one button gives "?", which matches none of the expected texts.
        QWidget* cell = table().cellWidget(row, 8);
        if (auto* label = qobject_cast<QLabel*>(cell)) return label->text();
        auto buttons = cell->findChildren<QPushButton*>();
        return buttons.size() == 1 ? buttons[0]->text() : QString("?");
    }
    // Top to bottom as shown. Each row must have an item in column c, because the pointer is used
    // unchecked.
    std::vector<QString> column(int c) {
        std::vector<QString> out;
        for (int r = 0; r < table().rowCount(); ++r) out.push_back(table().item(r, c)->text());
        return out;
    }
    // publish_record_checks runs parallel to the table rows, so the index is the row on screen,
    // not the record id.
    void tick(int row) { page->publish_record_checks[static_cast<std::size_t>(row)].box->setChecked(true); }
    // Read back from disk, without empty lines. A log that cannot be opened gives an empty list,
    // so callers need at least one line before they use back().
    QStringList log_lines() {
        QFile f(QString::fromStdString(context->run_log.file().string()));
        f.open(QIODevice::ReadOnly);
        return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
    }

    std::unique_ptr<PublishRecordsPage> page;
    QStringList opened;
};

// A failure counts as settled once a newer record exists for the same workbook, account and row.
// Record 5 shares workbook and row with 3 and 4 but has another account, so it neither settles
// them nor is settled by them. Ids follow insertion from 1, so table row r shows record 5 - r.
TEST_F(PublishRecordsPageTest, EachRowOffersRetryOnlyForTheNewestFailureOfItsTaskRow) {
    insert("/t/甲.xlsx", "甲", 0, "/v/0.mp4", "失败", "上传视频", "网络中断", "稍后重试");  // 1: later succeeded
    insert("/t/甲.xlsx", "甲", 0, "/v/0.mp4", "成功");                                 // 2
    insert("/t/甲.xlsx", "甲", 1, "/v/1.mp4", "失败", "", "第一次");                     // 3: failed again later
    insert("/t/甲.xlsx", "甲", 1, "/v/1.mp4", "失败", "", "第二次");                     // 4
    insert("/t/甲.xlsx", "乙", 1, "/v/1.mp4", "失败", "", "另一个账号");                 // 5: its own key
    open();
    ASSERT_EQ(table().rowCount(), 5);
    // Newest first: 5, 4, 3, 2, 1.
    EXPECT_EQ(action(0), "重发");
    EXPECT_EQ(action(1), "重发");
    EXPECT_EQ(action(2), "已处理");
    EXPECT_EQ(action(3), "—");
    EXPECT_EQ(action(4), "已处理");
    EXPECT_EQ(qobject_cast<QLabel*>(table().cellWidget(4, 8))->toolTip(),
              "该视频已有更新的发布结果，无需再次重发这条旧记录。");
    // Row 4 is record 1, whose last three inserted texts appear one per line.
    EXPECT_EQ(table().item(4, 7)->toolTip(), "上传视频\n网络中断\n稍后重试");
    EXPECT_EQ(table().item(3, 5)->foreground().color(), QColor("#25a56a"));
    EXPECT_EQ(table().item(4, 5)->foreground().color(), QColor("#e6534d"));
    // Row 0 belongs to account 乙, so "甲" here can only come from the task's name.
    EXPECT_EQ(table().item(0, 3)->text(), "甲");

    // Deleting the success makes the older failure retryable again.
    tick(3);
    // Answers are queued before the call, because the confirmation is asked and answered inside
    // it.
    answers.push_back(QMessageBox::Yes);
    page->delete_selected_publish_records();
    ASSERT_EQ(prompts.back().title, "删除发布记录");
    EXPECT_EQ(prompts.back().text, "确定删除所选 1 条发布记录吗？\n不会删除任务表格、账号或素材文件。");
    ASSERT_EQ(table().rowCount(), 4);
    // The rows now hold records 5, 4, 3 and 1. Record 1 moved up to row 3, and with success 2 gone
    // nothing newer settles it.
    EXPECT_EQ(action(3), "重发");
}

TEST_F(PublishRecordsPageTest, SearchAndFilterReachTheDatabaseOnlyAsValues) {
    insert("/t/a.xlsx", "O'Neil", 0, "/v/plain.mp4", "成功");
    insert("/t/say \"hi\".xlsx", "乙", 0, "/v/100%.mp4", "失败", "", "quote ' and \" inside");
    insert("/t/c.xlsx", "丙", 0, "/v/100x.mp4", "失败");
    open();
    // Accounts are listed newest first. The lone quote finds O'Neil by its account and 乙 by its
    // error text; "hi" in double quotes occurs only in 乙's path. "%" matches everything, so there
    // the status alone decides, and the blanks around 丙 must be trimmed for it to match.
    const struct {
        const char* keyword;
        const char* status;
        std::vector<QString> accounts;
    } cases[] = {
        {"", "全部状态", {"丙", "乙", "O'Neil"}},
        {"'", "全部状态", {"乙", "O'Neil"}},
        {"\"hi\"", "全部状态", {"乙"}},
        {"100%", "全部状态", {"丙", "乙"}},  // "%" keeps its wildcard meaning
        {"%", "成功", {"O'Neil"}},
        {"  丙  ", "失败", {"丙"}},
        {"'); DROP TABLE publish_records; --", "全部状态", {}},
        {"", "失败", {"丙", "乙"}},
    };
    for (const auto& c : cases) {
        page->publish_record_search->setText(QString::fromUtf8(c.keyword));
        page->publish_record_status->setCurrentText(QString::fromUtf8(c.status));
        page->refresh_publish_records();
        EXPECT_EQ(column(2), c.accounts) << c.keyword << " / " << c.status;
    }
    // All three records are still there, so the DROP TABLE keyword was searched for as text and
    // not executed.
    EXPECT_EQ(context->publish_record_store->list_records().size(), 3u);
}

TEST_F(PublishRecordsPageTest, ShowsTheThousandNewestAndKeepsTicksAcrossRefreshes) {
    // One statement writes 1,001 successes with the same created_at, so the newest-first order has
    // to be settled by id and not by time.
    sqlite("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1001) "
           "INSERT INTO publish_records (task_name, task_path, account_name, row_index, media_path, publish_type, "
           "status, created_at) SELECT 't', '/t/t.xlsx', 'a' || i, i, '/v/' || i || '.mp4', '本地视频', '成功', "
           "'2026-12-18 10:00:00' FROM n;");
    open();
    ASSERT_EQ(table().rowCount(), 1000);
    EXPECT_EQ(table().item(0, 2)->text(), "a1001");
    // Row r shows a(1001 - r): row 999 is a2, and a1 is the one record beyond the limit.
    EXPECT_EQ(table().item(999, 2)->text(), "a2");

    // Rows 1 and 5 hold records 1000 and 996.
    tick(1);
    tick(5);
    insert("/t/t.xlsx", "新", 0, "/v/n.mp4", "成功");
    page->refresh_publish_records();
    EXPECT_EQ(table().item(0, 2)->text(), "新");
    // The new record pushed every older one down a row, so record 1000 is now in row 2. The ids
    // prove that ticks follow the record; ticks kept by row would have given 1001 and 997.
    const auto ids = page->selected_publish_record_ids();
    EXPECT_EQ(ids, (std::vector<std::int64_t>{1000, 996}));
    EXPECT_TRUE(page->publish_record_checks[2].box->isChecked());

    // Refusing must leave the table as it was; only the second call, answered with Yes, empties
    // it.
    answers.push_back(QMessageBox::No);
    page->clear_publish_records();
    EXPECT_EQ(prompts.back().text, "确定清空全部发布历史吗？此操作不会删除任务表格或素材。");
    EXPECT_EQ(table().rowCount(), 1000);
    answers.push_back(QMessageBox::Yes);
    page->clear_publish_records();
    EXPECT_EQ(table().rowCount(), 0);
    // With no rows left nothing can be ticked, so the page shows a notice and no answer is queued
    // for it.
    page->delete_selected_publish_records();
    EXPECT_EQ(prompts.back().title, "未选择记录");
    EXPECT_EQ(prompts.back().text, "请先勾选需要删除的记录。");
}

// The six failures form five groups of workbook and account. Only 甲 in the existing workbook can
// be retried; the other four each fail for a reason of their own and must be named in the log
// without holding up the good group.
TEST_F(PublishRecordsPageTest, RetryQueuesOneJobPerWorkbookAndAccountAndNotesEveryGroupPassedOver) {
    add_account("甲");
    add_account("乙");
    const fs::path wb = workbook("混合", {"甲", "乙"}, {"/v/a.mp4", "/v/b.mp4", "/v/c.mp4", "/v/d.mp4"});
    // Records carry the resolved path, while the job is expected to carry the path as the task
    // list gives it.
    const std::string path = resolved(wb);
    // 甲 holds rows 0 and 1, 乙 rows 2 and 3.
    insert(path, "甲", 1, "/v/b.mp4", "失败");
    // Inserted after row 1 on purpose: the job must still list its rows in ascending order, {0,
    // 1}.
    insert(path, "甲", 0, "/v/a.mp4", "失败");
    insert(path, "乙", 0, "/v/a.mp4", "失败");              // row 0 is 甲's: the row changed
    insert("/nowhere/丢失.xlsx", "甲", 0, "/v/a.mp4", "失败");  // workbook gone
    insert(path, "丁", 2, "/v/c.mp4", "失败");              // account not stored
    insert("", "甲", 5, "/v/x.mp4", "失败");                // no path at all
    insert(path, "乙", 3, "/v/d.mp4", "成功");              // successes are never retried
    open();
    std::vector<int> switched;
    QObject::connect(&context->requests, &ConsoleRequests::page_requested, [&](int index) { switched.push_back(index); });

    answers.push_back(QMessageBox::Yes);
    page->retry_failed_publish_records();
    // One prompt in total: after a retry that queued something, no further box follows the
    // question. Its count of 6 includes the failures that are skipped later, because the groups
    // are checked only after the confirmation.
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_EQ(prompts[0].kind, "question");
    EXPECT_EQ(prompts[0].title, "确认重发失败项");
    EXPECT_EQ(prompts[0].text, "即将按原账号和原任务设置重新发布 6 条失败视频。\n只执行这些失败行，不会发布任务表中尚未执行"
                               "的其他视频。\n\n是否继续真实发布？");
    ASSERT_EQ(queue.jobs.size(), 1u);
    const RetryJob& job = queue.jobs[0];
    EXPECT_EQ(job.task_path, wb.string());
    EXPECT_EQ(job.account.name, "甲");
    EXPECT_EQ(job.logical_task_id, "retry:1234:甲");
    EXPECT_EQ(job.row_ids, (std::vector<long long>{0, 1}));
    // The job carries all four rows of the workbook; row_ids is what limits it to the two failed
    // ones.
    EXPECT_EQ(job.rows.size(), 4u);
    EXPECT_EQ(job.headless, context->settings.headless());
    const QStringList lines = log_lines();
    // Guards the access to the last but one line below.
    ASSERT_GE(lines.size(), 2);
    // The skipped groups share one line, in the order their records were inserted, written before
    // the summary. A record without a path is listed as 未知任务.
    EXPECT_TRUE(lines[lines.size() - 2].endsWith(
        "失败重发跳过：混合.xlsx / 乙：原任务行已变化；丢失.xlsx：任务表格不存在；混合.xlsx：账号“丁”不存在；"
        "未知任务：任务表格不存在"))
        << lines[lines.size() - 2].toStdString();
    EXPECT_TRUE(lines.back().endsWith("已将 1 个账号的失败视频加入重发队列"));
    // Page 2 is requested exactly once, after a job was accepted.
    EXPECT_EQ(switched, std::vector<int>{2});
}

TEST_F(PublishRecordsPageTest, RetryRefusalsAndTheRowButton) {
    add_account("甲");
    const fs::path wb = workbook("单", {"甲"}, {"/v/a.mp4", "/v/b.mp4"});
    // No records exist yet, so the retry ends with a notice before any question is asked.
    open();
    page->retry_failed_publish_records();
    EXPECT_EQ(prompts.back().title, "没有可重发内容");
    EXPECT_EQ(prompts.back().text, "当前没有仍处于失败状态的最新发布记录。");

    insert(resolved(wb), "甲", 0, "/v/a.mp4", "失败");
    insert(resolved(wb), "甲", 1, "/v/b.mp4", "失败");
    // insert writes to the database behind the page's back, so the table has to be reloaded.
    page->refresh_publish_records();
    // No: nothing happens.
    answers.push_back(QMessageBox::No);
    page->retry_failed_publish_records();
    EXPECT_TRUE(queue.jobs.empty());

    // The queue refuses every group (already queued or running): the warning, no switch.
    queue.accept = false;
    // The refused answer above left both failures in place, so the same retry can be tried again.
    answers.push_back(QMessageBox::Yes);
    page->retry_failed_publish_records();
    EXPECT_EQ(prompts.back().kind, "warning");
    EXPECT_EQ(prompts.back().title, "重发未加入队列");
    EXPECT_EQ(prompts.back().text, "所选失败记录对应的任务、账号或任务行已变化，请查看运行日志。");

    // The row button of the newest record (row 1) retries that record alone.
    queue.accept = true;
    // Emptied so that the count below covers this click alone.
    queue.jobs.clear();
    answers.push_back(QMessageBox::Yes);
    // Row 0 shows the record inserted last, the failure of workbook row 1, hence the expected row
    // id 1.
    auto buttons = table().cellWidget(0, 8)->findChildren<QPushButton*>();
    ASSERT_EQ(buttons.size(), 1);
    buttons[0]->click();
    // Lets anything the click put on the event loop run before the results are checked.
    QApplication::processEvents();
    EXPECT_TRUE(prompts.back().text.startsWith("即将按原账号和原任务设置重新发布 1 条失败视频。"));
    ASSERT_EQ(queue.jobs.size(), 1u);
    EXPECT_EQ(queue.jobs[0].row_ids, std::vector<long long>{1});

    // Ticked records: only the ticked retryable failures.
    queue.jobs.clear();
    // Table row 1 is the older record, for workbook row 0. Without the tick the same call would
    // offer both failures.
    tick(1);
    answers.push_back(QMessageBox::Yes);
    page->retry_failed_publish_records();
    ASSERT_EQ(queue.jobs.size(), 1u);
    EXPECT_EQ(queue.jobs[0].row_ids, std::vector<long long>{0});
}

// A new task that took a deleted task's name: the old failures name the same workbook, rows and account, but other
// videos. They must not be re-published with the new task's videos.
TEST_F(PublishRecordsPageTest, OldFailuresOfADeletedTaskWithTheSameNameRetryNothing) {
    // A row is retried only if the workbook still holds the recorded video there. Row 0 now has
    // new0.mp4 but was recorded with old0.mp4, so it drops out, while row 1 still matches and is
    // queued alone.
    add_account("甲");
    const fs::path wb = workbook("同名", {"甲"}, {"/v/new0.mp4", "/v/new1.mp4"});
    insert(resolved(wb), "甲", 0, "/v/old0.mp4", "失败");
    insert(resolved(wb), "甲", 1, "/v/new1.mp4", "失败");
    open();
    answers.push_back(QMessageBox::Yes);
    page->retry_failed_publish_records();
    ASSERT_EQ(queue.jobs.size(), 1u);
    EXPECT_EQ(queue.jobs[0].row_ids, std::vector<long long>{1});

    // Leaves only the mismatching record, so the whole group is passed over. The page is not
    // refreshed after the insert, so the result also depends on the retry reading the store and
    // not the table's old rows.
    context->publish_record_store->clear();
    insert(resolved(wb), "甲", 0, "/v/old0.mp4", "失败");
    queue.jobs.clear();
    answers.push_back(QMessageBox::Yes);
    page->retry_failed_publish_records();
    EXPECT_TRUE(queue.jobs.empty());
    EXPECT_TRUE(log_lines().back().endsWith("失败重发跳过：同名.xlsx / 甲：原任务行已变化"));
    EXPECT_EQ(prompts.back().title, "重发未加入队列");
}

// The install folder reached through a link: records hold the resolved path, the task list the listed one; the
// retry must be keyed like the task list.
TEST_F(PublishRecordsPageTest, RetryUsesTheTaskListsPathWhenTheInstallFolderIsALink) {
    // The task service is replaced before the workbook is written and the page opened, so both go
    // through the link.
    add_account("甲");
    const fs::path link = console.path().parent_path() / (console.path().filename().string() + "-link");
    fs::create_directory_symlink(console.path(), link);
    context->task_service = std::make_unique<TaskService>(link);
    const fs::path wb = workbook("链接", {"甲"}, {"/v/a.mp4"});
    // A precondition of the test: if the listed path did not start with the link, it could equal
    // the resolved one and the comparison below would prove nothing.
    ASSERT_EQ(wb.string().rfind(link.string(), 0), 0u);
    insert(resolved(wb), "甲", 0, "/v/a.mp4", "失败");
    open();
    answers.push_back(QMessageBox::Yes);
    page->retry_failed_publish_records();
    ASSERT_EQ(queue.jobs.size(), 1u);
    EXPECT_EQ(queue.jobs[0].task_path, context->task_service->task_files().at(0).string());
    EXPECT_NE(queue.jobs[0].task_path, resolved(wb));
    // The link lies beside the console's folder, not in it, so removing that folder would leave it
    // behind. This removes the link itself, not its target.
    fs::remove(link);
}

// The log file comes into being with the first append, so the first call finds nothing to hand to
// open_path.
TEST_F(PublishRecordsPageTest, OpensTheRunLogOnlyWhenItExists) {
    open();
    page->open_run_log();
    EXPECT_TRUE(opened.isEmpty());
    context->run_log.append("一行");
    page->open_run_log();
    EXPECT_EQ(opened, QStringList{QString::fromStdString(context->run_log.file().string())});
}

}  // namespace
}  // namespace qv::testing

int main(int argc, char** argv) {
    // Widgets need a QApplication, so it is created before the tests and outlives them.
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
