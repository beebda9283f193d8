// The workbook edit lock between real processes: concurrent emptyings never undo each other, an edit never undoes
// an emptying, and a lock held by another program (python3's classic POSIX lock on the same byte) ends in the
// time-out message with the workbook untouched.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "core/workbooks/task_service.h"
#include "tests/support/peer_tools.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Builds a workbook with one account and rows videos. Row i gets the path "/v/i.mp4", so the tests
// can work out a row's expected path from its index alone. One account means one workbook, so the
// first entry of the generated map is the path to return.
fs::path make_task(TaskService& service, int rows) {
    TaskGeneration g;
    Account a;
    a.name = "甲";
    g.accounts = {a};
    g.task_name = "并发";
    std::vector<std::string> files;
    for (int i = 0; i < rows; ++i) files.push_back("/v/" + std::to_string(i) + ".mp4");
    g.scanned_files = files;
    return service.generate(g).begin()->second;
}

// Runs fn in a child process once the returned start pipe is written; the child's exit code tells success.
pid_t spawn_waiting(int start_fd, const std::function<void()>& fn) {
    pid_t pid = ::fork();
    if (pid == 0) {
        char c;
        // Each child takes exactly one byte, so a single write holding one byte per child releases
        // them together. Exit code 3 means the start byte never came, 1 that fn threw, 0 success.
        if (::read(start_fd, &c, 1) != 1) ::_exit(3);
        // The child must leave through _exit on each path: returning or unwinding would run a
        // second copy of the test, its destructors and the test program's exit handlers.
        try {
            fn();
        } catch (...) {
            ::_exit(1);
        }
        ::_exit(0);
    }
    return pid;
}

// A child ended by a signal gives -1, so a crash can't pass for exit code 0.
int wait_code(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(TaskWorkbookLock, ConcurrentEmptyingsAndEditsNeverUndoEachOther) {
    test::TempDir dir;
    TaskService service(dir.path());
    for (int round = 0; round < 40; ++round) {
        // Each round must begin with six full rows, so the workbook emptied in the round before
        // goes first.
        fs::remove(service.task_dir / "并发.xlsx");
        auto path = make_task(service, 6);
        // first runs through 0 to 2 and second through 3 to 5, so the two emptyings never hit the
        // same row. Round 4 empties rows 1 and 4 and must leave 0, 2, 3 and 5.
        const int first = round % 3, second = 3 + round % 3;
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        std::vector<pid_t> children;
        children.push_back(spawn_waiting(fds[0], [&] {
            TaskService::clear_task_row_contents(path, first, "甲", "/v/" + std::to_string(first) + ".mp4");
        }));
        children.push_back(spawn_waiting(fds[0], [&] {
            TaskService::clear_task_row_contents(path, second, "甲", "/v/" + std::to_string(second) + ".mp4");
        }));
        // A defaults edit from the console that does not know of the emptyings yet.
        children.push_back(spawn_waiting(fds[0], [&] {
            // The value carries the round number, so a lost edit shows up in the surviving rows,
            // while an edit saved from a stale copy would bring emptied rows back.
            service.update_task_defaults(path, json{{"关联热点(非必填)", "热点" + std::to_string(round)}});
        }));
        // Three bytes for three children. A short write would leave one of them blocked in read
        // and the wait below would hang, hence the assertion.
        ASSERT_EQ(::write(fds[1], "xyz", 3), 3);
        for (pid_t pid : children) EXPECT_EQ(wait_code(pid), 0) << "round " << round;
        ::close(fds[0]);
        ::close(fds[1]);

        // Emptied rows are left out of the result, and the remaining ones keep their original
        // index instead of being renumbered.
        auto rows = TaskService::read_task(path);
        std::vector<long long> ids;
        for (auto& r : rows) ids.push_back(r["__task_row_index"].get<long long>());
        std::vector<long long> expected;
        for (long long i = 0; i < 6; ++i) {
            if (i != first && i != second) expected.push_back(i);
        }
        ASSERT_EQ(ids, expected) << "round " << round;
        // Each survivor must hold its own path and account as well as the new default, whichever
        // of the three processes saved last.
        for (auto& r : rows) {
            long long id = r["__task_row_index"].get<long long>();
            EXPECT_EQ(r["视频/图片路径(必填)"], "/v/" + std::to_string(id) + ".mp4");
            EXPECT_EQ(r["快手昵称"], "甲");
            EXPECT_EQ(r["关联热点(非必填)"], "热点" + std::to_string(round));
        }
    }
}

TEST(TaskWorkbookLock, ALockHeldElsewhereTimesOutAndChangesNothing) {
    test::TempDir dir;
    TaskService service(dir.path());
    auto path = make_task(service, 3);
    // The lock lives on a companion file, named after the workbook with ".lock" appended, not on
    // the workbook itself.
    auto lock_file = fs::path(path.string() + ".lock");
    auto ready = dir / "ready";
    auto script = dir / "hold.py";
    // The script locks one byte at offset 0 and writes the ready file only after that, so the
    // file's existence proves the lock is held. LOCK_NB makes it fail at once instead of waiting.
    // The 60 second sleep outlasts both timed waits below. The temporary stream closes at the end
    // of the statement, so the script is on disk before the fork.
    std::ofstream(script) << "import fcntl, sys, time\n"
                             "f = open(sys.argv[1], 'a+b')\n"
                             "fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, 0)\n"
                             "open(sys.argv[2], 'w').write('held')\n"
                             "time.sleep(60)\n";
    pid_t holder = ::fork();
    if (holder == 0) {
        ::execl(test::PYTHON, test::PYTHON, script.c_str(), lock_file.c_str(), ready.c_str(), nullptr);
        ::_exit(127);
    }
    // Waits at most 200 times 50 ms, that is 10 seconds, for the other program to report its lock.
    for (int i = 0; i < 200 && !fs::exists(ready); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(fs::exists(ready));

    const auto before = test::read_file(path);
    const auto start = std::chrono::steady_clock::now();
    // Stays empty when no LockTimeout is thrown, so the message comparison also fails if the edit
    // got through.
    std::string message;
    try {
        TaskService::clear_task_row_contents(path, 1, "甲", "/v/1.mp4");
    } catch (const LockTimeout& e) {
        message = e.what();
    }
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(message, "等待任务表格写入锁超时：并发.xlsx");
    // Without a wait of its own, the edit keeps trying for at least 20 seconds before it gives up.
    EXPECT_GE(waited, std::chrono::seconds(20));
    EXPECT_EQ(test::read_file(path), before);
    // A shorter wait gives the same message; a wait below one second still lasts one second.
    const auto short_start = std::chrono::steady_clock::now();
    EXPECT_THROW(TaskService::_workbook_edit_lock(path, std::chrono::milliseconds(10)), LockTimeout);
    EXPECT_GE(std::chrono::steady_clock::now() - short_start, std::chrono::seconds(1));

    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    // The system drops a POSIX lock when its process ends, and the holder has been reaped by now,
    // so the very call that timed out goes through.
    EXPECT_EQ(TaskService::clear_task_row_contents(path, 1, "甲", "/v/1.mp4"), 3);
    // Neither the timed-out edit nor the completed one may leave a dot-file beside the workbooks.
    for (const auto& e : fs::directory_iterator(service.task_dir)) {
        EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
    }
}

}  // namespace
}  // namespace qv
