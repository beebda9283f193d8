// The task pool: the state table of one row, and the dialog over a real workbook whose records the sqlite3
// program writes while the view is open.
#include <fstream>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QTableWidget>
#include <QThread>
#include <QTimer>

#include "tasks/task_pool_dialog.h"
#include "tests/tasks/records_fixture.h"

namespace qv::testing {
namespace {

namespace fs = std::filesystem;

// Sets the three fields these cases vary and leaves the rest of the record at its defaults.
PublishRecord record(const std::string& status, const std::string& media, const std::string& stage = "") {
    PublishRecord r;
    r.status = status;
    r.media_path = media;
    r.failure_stage = stage;
    return r;
}

// Feeds the state function directly, with no dialog or database. The files made first play the
// download cache: a finished video, a lone .part, both side by side, and an empty file.
TEST(TaskPoolStatus, FirstRuleThatAppliesWins) {
    TempDir dir;
    const std::string cache = (dir.path() / "0001-cache.mp4").string();
    const std::string partial = (dir.path() / "0002-partial.mp4").string();
    const std::string both = (dir.path() / "0003-both.mp4").string();
    const std::string empty = (dir.path() / "0004-empty.mp4").string();
    std::ofstream(cache) << "video";
    std::ofstream(partial + ".part") << "half";
    std::ofstream(both) << "video";
    std::ofstream(both + ".part") << "half";
    // Opening the stream is enough to create the file, with no bytes in it. It must count as not
    // downloaded, though it exists.
    std::ofstream(empty).flush();

    // Records are keyed by account and row id, here 0 throughout, as the call below passes 0.
    // Cases where two rules could apply show which comes first: a failure record beats a completed
    // id, and a .part beats the finished file next to it.
    const struct {
        const char* name;
        LatestRecords latest;
        std::set<long long> completed;
        std::string account;
        std::string media;
        std::string source;
        QString expected;
    } cases[] = {
        {"success record over missing progress", {{{"甲", 0}, record("成功", "/v/a.mp4")}}, {}, "甲", "/v/a.mp4",
         "local", "发布成功"},
        {"failure record over a completed id", {{{"甲", 0}, record("失败", "/v/a.mp4", "上传视频")}}, {0}, "甲",
         "/v/a.mp4", "local", "发布失败"},
        {"cloud download stage", {{{"甲", 0}, record("失败", cache, "云端素材下载")}}, {}, "甲", cache, "cloud",
         "下载失败"},
        {"account name trimmed", {{{"甲", 0}, record(" 成功 ", "/v/a.mp4")}}, {}, " 甲\u3000", "/v/a.mp4", "local",
         "发布成功"},
        {"another account's record is ignored", {{{"乙", 0}, record("成功", "/v/a.mp4")}}, {}, "甲", "/v/a.mp4",
         "local", "待发布"},
        {"another video's record is ignored", {{{"甲", 0}, record("失败", "/v/old.mp4")}}, {}, "甲", "/v/a.mp4",
         "local", "待发布"},
        {"completed id without a record", {}, {0}, "甲", "/v/a.mp4", "local", "发布成功"},
        {"cloud partial download", {}, {}, "甲", partial, "cloud", "下载中"},
        {"cloud .part beside a finished file", {}, {}, "甲", both, "cloud", "下载中"},
        {"cloud finished file", {}, {}, "甲", cache, "cloud", "等待发布"},
        {"cloud empty cache file", {}, {}, "甲", empty, "cloud", "待下载"},
        {"cloud nothing yet", {}, {}, "甲", (dir.path() / "none.mp4").string(), "cloud", "待下载"},
        {"local not yet published", {}, {}, "甲", cache, "local", "待发布"},
    };
    for (const auto& c : cases) {
        auto [status, matched] = task_pool_status(0, c.account, c.latest, c.completed, c.media, c.source);
        EXPECT_EQ(status, c.expected) << c.name;
        // A pending row must also hand back an empty record, or the failure text of an ignored
        // record would appear beside it.
        if (c.expected == "待发布") EXPECT_TRUE(matched.status.empty()) << c.name;
    }
}

class TaskPoolDialogTest : public RecordsTest {
protected:
    std::unique_ptr<TaskPoolDialog> open(const fs::path& wb) {
        // The callback notes the path and reports success, so nothing is opened on the desktop.
        return std::make_unique<TaskPoolDialog>(QString::fromStdString(wb.string()), *context->task_service,
                                                context->store(), *context->publish_record_store, nullptr,
                                                [this](const QString& p) {
                                                    opened << p;
                                                    return true;
                                                });
    }
    static QString status(TaskPoolDialog& d, int row) { return d.table->item(row, TaskPoolDialog::STATUS_COLUMN)->text(); }
    QStringList opened;
};

TEST_F(TaskPoolDialogTest, ShowsEveryRowWithItsStateAndFollowsNewRecordsWhileOpen) {
    // Four videos over two accounts: rows 0 and 1 are 甲's, and row 2 is the first of 乙.
    const fs::path wb = workbook("池", {"甲", "乙"}, {"/v/a.mp4", "/v/b.mp4", "/v/a.mp4", "/v/d.mp4"});
    const std::string path = resolved(wb);
    insert(path, "甲", 0, "/v/a.mp4", "成功");
    insert(path, "甲", 1, "/v/b.mp4", "失败", "上传视频", "网络中断", "检查网络后重发");
    // Row 0 has both a record and progress. Row 3 has progress alone and must still show as
    // published.
    context->store().set_task_progress("池.xlsx", {0, 3}, 4);
    auto dialog = open(wb);
    TaskPoolDialog& d = *dialog;
    EXPECT_EQ(d.windowTitle(), "任务池 - 池.xlsx");
    EXPECT_EQ(d.size(), QSize(1560, 900));
    EXPECT_EQ(d.minimumSize(), QSize(1180, 680));
    ASSERT_EQ(d.table->rowCount(), 4);
    EXPECT_EQ(d.table->item(0, 0)->text(), "1");
    EXPECT_EQ(d.table->item(1, 1)->text(), "b.mp4");
    EXPECT_EQ(d.table->item(1, 1)->toolTip(), "/v/b.mp4");
    EXPECT_EQ(d.table->item(2, 2)->text(), "乙");
    EXPECT_EQ(d.table->item(0, 5)->text(), "立即发布");
    EXPECT_EQ(d.table->item(0, 6)->text(), "无");
    // Rows 0 and 2 share a video but not a row id: each keeps its own state.
    EXPECT_EQ(status(d, 0), "发布成功");
    EXPECT_EQ(status(d, 1), "发布失败");
    EXPECT_EQ(status(d, 2), "待发布");
    EXPECT_EQ(status(d, 3), "发布成功");
    // The cell has room for the stage alone; reason and advice are in the tooltip.
    EXPECT_EQ(d.table->item(1, TaskPoolDialog::FAILURE_COLUMN)->text(), "上传视频");
    EXPECT_EQ(d.table->item(1, TaskPoolDialog::FAILURE_COLUMN)->toolTip(),
              "失败阶段：上传视频\n明确原因：网络中断\n处理建议：检查网络后重发");
    EXPECT_TRUE(d.table->item(0, TaskPoolDialog::STATUS_COLUMN)->font().bold());
    EXPECT_FALSE(d.table->item(2, TaskPoolDialog::STATUS_COLUMN)->font().bold());
    EXPECT_EQ(d.table->item(1, TaskPoolDialog::STATUS_COLUMN)->foreground().color(), QColor("#df3f3a"));
    // Failed rows count as handled: 2 successes and 1 failure give 3 of 4, with row 2 still
    // pending.
    EXPECT_EQ(d.summary->text(), "总进度：3 / 4\u3000成功 2\u3000失败 1\u3000待发布 1");

    // Another process records row 2 while the view is open: the timer shows it within its second. Row 1 is
    // retried with success.
    d.show();
    // No stage is given, so the cell must show the reason instead.
    insert(path, "乙", 2, "/v/a.mp4", "失败", "", "只有原因");
    // A second record for the same row: the later one wins, and the failure text of the first has
    // to disappear.
    insert(path, "甲", 1, "/v/b.mp4", "成功");
    QElapsedTimer clock;
    clock.start();
    // Handling events here is what lets the dialog's timer fire, as no event loop is running. The
    // loop ends as soon as the new state shows and gives up after 3 seconds.
    while (status(d, 2) != "发布失败" && clock.elapsed() < 3000) {
        QApplication::processEvents();
        QThread::msleep(20);
    }
    // Twice the refresh interval leaves room for a slow machine while still proving that the timer
    // did it.
    EXPECT_LE(clock.elapsed(), 2 * TaskPoolDialog::REFRESH_MS);
    EXPECT_EQ(status(d, 2), "发布失败");
    EXPECT_EQ(d.table->item(2, TaskPoolDialog::FAILURE_COLUMN)->text(), "只有原因");
    EXPECT_EQ(status(d, 1), "发布成功");
    EXPECT_EQ(d.table->item(1, TaskPoolDialog::FAILURE_COLUMN)->text(), "");
    // The retry moved row 1 from failed to successful and row 2 went from pending to failed: 3 + 1
    // = 4.
    EXPECT_EQ(d.summary->text(), "总进度：4 / 4\u3000成功 3\u3000失败 1\u3000待发布 0");
}

// A new task that took a deleted task's name: its rows never ran, whatever the old records of that path say.
TEST_F(TaskPoolDialogTest, RecordsOfADeletedTaskWithTheSameNameShowNothing) {
    const fs::path wb = workbook("重名", {"甲"}, {"/v/new0.mp4", "/v/new1.mp4"});
    // Path, account and row id all match the new rows; the video differs, and that alone keeps the
    // old record from being shown.
    insert(resolved(wb), "甲", 0, "/v/old0.mp4", "成功");
    insert(resolved(wb), "甲", 1, "/v/old1.mp4", "失败", "上传视频", "旧任务的失败");
    auto d = open(wb);
    EXPECT_EQ(status(*d, 0), "待发布");
    EXPECT_EQ(status(*d, 1), "待发布");
    EXPECT_EQ(d->table->item(1, TaskPoolDialog::FAILURE_COLUMN)->text(), "");
    EXPECT_EQ(d->summary->text(), "总进度：0 / 2\u3000成功 0\u3000失败 0\u3000待发布 2");
}

TEST_F(TaskPoolDialogTest, CloudTaskReadsTheCacheAndAnUnreadableWorkbookReachesTheOpener) {
    const fs::path cache = console.path() / "云端素材缓存" / "t1";
    fs::create_directories(cache);
    // The workbook's media paths point into the cache folder, where neither file exists yet.
    const std::string first = (cache / "0000-a.mp4").string();
    const std::string second = (cache / "0001-b.mp4").string();
    const fs::path wb = workbook("云端", {"甲"}, {first, second});
    // The source type in the batch settings makes the dialog look at the cache. As a local task
    // both rows would read 待发布.
    context->store().register_task_batch("云端", {"云端.xlsx"}, "顺序发布", 1,
                                         nlohmann::ordered_json{{"source_type", "cloud"}}, {"甲"});
    // The unfinished download sits beside the final name, which does not exist yet.
    std::ofstream(second + ".part") << "half";
    auto d = open(wb);
    EXPECT_EQ(status(*d, 0), "待下载");
    EXPECT_EQ(status(*d, 1), "下载中");
    // The temporary stream closes at the end of the statement, so the bytes are on disk before the
    // refresh looks at the file's size.
    std::ofstream(first) << "video";
    // Called directly, so the test need not show the dialog or wait for its timer.
    d->refresh_statuses();
    EXPECT_EQ(status(*d, 0), "等待发布");
    EXPECT_EQ(d->table->item(0, TaskPoolDialog::STATUS_COLUMN)->foreground().color(), QColor("#2563c7"));

    // The constructor reads the workbook, so the exception leaves through open() and no dialog is
    // created; whoever opens the pool has to catch it.
    EXPECT_THROW(open(console.path() / "任务表格目录" / "没有.xlsx"), std::exception);
}

}  // namespace
}  // namespace qv::testing

int main(int argc, char** argv) {
    // Widgets cannot be created without a QApplication, so it is made first and lives until the
    // last test has ended.
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
