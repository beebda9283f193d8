// The job board's busy rules: which accounts' browsers may be closed while jobs are queued, running, paused,
// stopping or still being closed.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fake_worker_job.h"
#include "tasks/queue/job_board.h"

namespace qv {
namespace {

using testing::FakeWorkerJob;
using testing::Journal;

// Fills a JobBoard by hand with queued contexts and fake workers, then asks it which accounts are
// busy. A job is found by a key made of the workbook path and the account name. A running job
// leaves either through take_running or through retire, whose worker is closed in the background
// until collect_closed picks it up. The fakes write their calls to one shared journal, which shows
// the order in which the board stops and closes them.
TaskContext context_for(const std::string& account) {
    TaskContext c;
    c.account.name = account;
    c.task_path = "/t/a.xlsx";
    return c;
}

TEST(JobBoardTest, EveryJobStateKeepsItsAccountsBrowserOpen) {
    auto journal = std::make_shared<Journal>();
    struct Case {
        const char* what;
        const char* account;
        bool closable;
    } cases[] = {
        {"queued", "排队", false}, {"running", "运行", false}, {"paused", "暂停", false},
        {"stopping", "停止中", false}, {"closing after its end", "收尾", false}, {"no job", "空闲", true},
    };
    JobBoard board;
    board.enqueue(account_task_key("/t/a.xlsx", "排队"), context_for("排队"));
    for (const char* name : {"运行", "暂停", "停止中"}) {
        board.add_running(account_task_key("/t/b.xlsx", name),
                          {std::make_shared<FakeWorkerJob>(name, journal), context_for(name), false});
    }
    board.set_state(account_task_key("/t/b.xlsx", "暂停"), STATE_PAUSED);
    board.set_state(account_task_key("/t/b.xlsx", "停止中"), STATE_STOPPED);
    auto closing = std::make_shared<FakeWorkerJob>("收尾", journal);
    // Keeps the fake's close() spinning, so the job stays in its closing phase as long as the test
    // needs. It is set before retire(), or the close could be over at once.
    closing->hold_close = true;
    board.retire(closing, "收尾", false);

    EXPECT_TRUE(board.busy());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(board.browser_closable(c.account), c.closable);
        // The two answers must agree: a name is listed as busy exactly when its browser may not be
        // closed.
        EXPECT_EQ(board.busy_account_names().count(c.account) == 0, c.closable);
    }
    // Blanks around a name are the operator's, not a different account.
    EXPECT_FALSE(board.browser_closable(" 运行\u3000"));

    // Once every job has left and the last worker is closed, every browser may be closed again.
    board.take_queued(account_task_key("/t/a.xlsx", "排队"));
    for (const char* name : {"运行", "暂停", "停止中"}) board.take_running(account_task_key("/t/b.xlsx", name));
    EXPECT_TRUE(board.busy());  // the closer still runs
    closing->hold_close = false;
    // Waits at most 200 times 5 ms, one second. The finished closer is gathered by
    // collect_closed(), so it is called in each round.
    for (int i = 0; i < 200 && board.busy(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        board.collect_closed();
    }
    EXPECT_FALSE(board.busy());
    for (const auto& c : cases) EXPECT_TRUE(board.browser_closable(c.account)) << c.what;
}

TEST(JobBoardTest, CloseAllCancelsQueuedStopsEveryRunningJobFirstThenClosesEachAndCounts) {
    auto journal = std::make_shared<Journal>();
    JobBoard board;
    board.enqueue(account_task_key("/t/a.xlsx", "甲"), context_for("甲"));
    board.enqueue(account_task_key("/t/a.xlsx", "乙"), context_for("乙"));
    for (const char* name : {"丙", "丁"})
        board.add_running(account_task_key("/t/b.xlsx", name),
                          {std::make_shared<FakeWorkerJob>(name, journal), context_for(name), false});
    board.set_state(account_task_key("/t/b.xlsx", "丙"), STATE_RUNNING);

    const auto counts = board.close_all();
    EXPECT_EQ(counts.queued, 2u);
    EXPECT_EQ(counts.running, 2u);
    // Both stops come before the first close, so 丁 is already winding down while 丙 is being
    // closed.
    EXPECT_EQ(journal->copy(), (std::vector<std::string>{"stop:丙", "stop:丁", "close:丙 terminate", "close:丁 terminate"}));
    EXPECT_FALSE(board.busy());
    EXPECT_TRUE(board.task_context().empty());
    EXPECT_EQ(board.state(account_task_key("/t/b.xlsx", "丙")), STATE_RUNNING);  // run states stay
}

TEST(JobBoardTest, KeysSplitAtTheLastSeparatorAndTrimTheAccount) {
    // The no-break space after the name is trimmed as well, so both spellings lead to the same
    // key.
    EXPECT_EQ(account_task_key("/t/a.xlsx", " 甲\u00a0"), std::string("/t/a.xlsx\x1f甲"));
    // The literal is cut after \x1f because b is a hex digit and would be read as part of the
    // escape. The path itself contains a separator here, so the split has to be at the last one.
    EXPECT_EQ(account_task_parts(std::string("/t/a\x1f" "b.xlsx\x1f甲")),
              std::make_pair(std::string("/t/a\x1f" "b.xlsx"), std::string("甲")));
    // A key without a separator is a bare workbook path; the account then takes the file name
    // without its ending.
    EXPECT_EQ(account_task_parts("/t/任务一.xlsx"), std::make_pair(std::string("/t/任务一.xlsx"), std::string("任务一")));
}

}  // namespace
}  // namespace qv
