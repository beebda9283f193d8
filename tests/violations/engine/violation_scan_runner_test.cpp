// The scan runner with scripted account scans: capacity, order, failures and a cooperative stop.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "tests/support/peer_tools.h"
#include "violations/engine/violation_scan_runner.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// Tests how many accounts are scanned at once and how the runner collects their results, with fake
// scanners in place of a browser. The first two tests check the numbers behind that choice: free
// memory read from a text file, and the worker count derived from it. The others build a Harness,
// which wires a runner to fakes and records its messages and finished accounts, then call run and
// compare order, peak concurrency and results. Stopping is tried both before the run and in the
// middle of it.
TEST(AdaptiveWorkers, WorkedValues) {
    // The values sit on both sides of each step: 6.4 GB gives 1 worker and 6.5 gives 2, 8.49 gives
    // 2 and 8.5 gives 3. The 30 GB rows show the other caps: one CPU gives 1, three accounts give
    // 3. Zero or negative inputs still give 1.
    struct Case {
        double gb;
        int configured, accounts, cpus, expected;
    } cases[] = {{0.0, 5, 12, 8, 1},  {3.0, 5, 12, 8, 1},  {4.5, 5, 12, 8, 1},  {6.4, 5, 12, 8, 1},
                 {6.5, 5, 12, 8, 2},  {8.49, 5, 12, 8, 2}, {8.5, 5, 12, 8, 3},  {10.3, 5, 12, 8, 3},
                 {12.5, 5, 12, 8, 4}, {30.0, 5, 12, 8, 4}, {30.0, 5, 12, 1, 1}, {-1.0, 5, 12, 8, 1},
                 {30.0, 0, 12, 8, 1}, {30.0, 5, 0, 8, 1},  {30.0, 24, 3, 64, 3}, {30.0, 5, 12, 0, 1}};
    for (auto& c : cases)
        EXPECT_EQ(adaptive_violation_workers(c.gb, c.configured, c.accounts, c.cpus), c.expected)
            << c.gb << " " << c.configured << " " << c.accounts << " " << c.cpus;
}

TEST(AvailableMemory, ReadsMemAvailable) {
    test::TempDir dir;
    // 8388608 kB divided by 1024 twice is 8.0. The small MemFree value is there to expose a reader
    // that picks the wrong line.
    std::ofstream(dir / "ok") << "MemTotal:       16000000 kB\nMemFree:  100 kB\nMemAvailable:    8388608 kB\n";
    std::ofstream(dir / "none") << "MemTotal: 1 kB\n";
    std::ofstream(dir / "bad") << "MemAvailable: lots\n";
    EXPECT_DOUBLE_EQ(available_memory_gb(dir / "ok"), 8.0);
    EXPECT_DOUBLE_EQ(available_memory_gb(dir / "none"), 0.0);
    EXPECT_DOUBLE_EQ(available_memory_gb(dir / "bad"), 0.0);
    // A missing file reads as 0.0 like an unusable one, and the table above turns 0.0 into a
    // single worker.
    EXPECT_DOUBLE_EQ(available_memory_gb(dir / "missing"), 0.0);
    EXPECT_GT(available_memory_gb(), 0.0);
}

// A scan that takes `ms` unless stopped, or throws for an account named "坏".
class FakeScanner : public AccountScanner {
public:
    // The counters are references shared by all fakes of a Harness, so the peak covers scans
    // running in different scanners.
    FakeScanner(std::atomic<int>& running, std::atomic<int>& peak, int ms) : running_(running), peak_(peak), ms_(ms) {}
    ViolationScanResult scan_account(const Account& account, const nlohmann::ordered_json&) override {
        // Throws before the running counter goes up, so a failed scan leaves nothing to count
        // down.
        if (account.name == "坏") throw std::runtime_error("boom");
        int now = ++running_;
        // Raises the peak without a lock. If another thread changed it first, the failed exchange
        // loads the new value into p, and the loop ends once that is no smaller than now.
        for (int p = peak_; now > p && !peak_.compare_exchange_weak(p, now);) {
        }
        // True means the stop signal came within the given time, false that the scan ran its full
        // length.
        bool stopped = stopped_.wait_for(std::chrono::milliseconds(ms_));
        --running_;
        return {account.name, 1, 0, stopped ? "已停止" : "巡检完成", ""};
    }
    void stop() override { stopped_.set(); }

private:
    std::atomic<int>& running_;
    std::atomic<int>& peak_;
    int ms_;
    SignalFlag stopped_;
};

struct Harness {
    std::atomic<int> running{0}, peak{0};
    std::vector<std::string> lines, finished;
    std::unique_ptr<ViolationScanRunner> runner;
    Harness(std::vector<std::string> names, bool adaptive, int max_workers, int ms) {
        std::vector<Account> accounts;
        for (auto& n : names) {
            Account a;
            a.name = n;
            accounts.push_back(a);
        }
        runner = std::make_unique<ViolationScanRunner>(
            [this, ms](ViolationScanRunner::LogFn) { return std::make_unique<FakeScanner>(running, peak, ms); },
            accounts, nlohmann::ordered_json::object(), adaptive, max_workers);
        runner->message = [this](const std::string& l) { lines.push_back(l); };
        runner->account_finished = [this](const ViolationScanResult& r) { finished.push_back(r.account); };
        // Fixes the CPU count so that the expected capacities do not depend on the machine running
        // the tests.
        runner->cpu_count = 16;
        runner->pass_wait = 200ms;
    }
};

TEST(ViolationScanRunner, SequentialKeepsOrderAndTurnsAFailureIntoAResult) {
    Harness h({"甲", "坏", "乙"}, false, 5, 10);
    auto results = h.runner->run();
    ASSERT_EQ(results.size(), 3u);
    // The exception becomes a result at the failed account's own position, and the account after
    // it is still scanned.
    EXPECT_EQ(results[1].result, "巡检异常");
    EXPECT_EQ(results[1].error, "RuntimeError: boom");
    EXPECT_EQ(results[1].risk_count, 0);
    EXPECT_EQ(h.finished, (std::vector<std::string>{"甲", "坏", "乙"}));
    EXPECT_EQ(h.peak, 1);
    EXPECT_TRUE(h.lines.empty());

    Harness single({"甲"}, true, 5, 10);  // an idle scan of one account runs sequentially
    single.runner->run();
    EXPECT_TRUE(single.lines.empty());
}

TEST(ViolationScanRunner, StopBeforeTheFirstAccountFinishesEmpty) {
    Harness h({"甲", "乙"}, false, 1, 10);
    // The stop comes before run, which must respect it and not reset it on entry.
    h.runner->stop();
    EXPECT_TRUE(h.runner->run().empty());
    EXPECT_TRUE(h.finished.empty());
}

TEST(ViolationScanRunner, PoolFollowsMemoryAndNamesItsUpperLimit) {
    Harness h({"甲", "乙", "丙"}, true, 5, 300);
    std::atomic<int> calls{0};
    // Plenty of memory at first, then little: capacity 3, then 1.
    h.runner->memory_gb = [&] { return calls++ < 1 ? 30.0 : 3.0; };
    auto results = h.runner->run();
    EXPECT_EQ(results.size(), 3u);
    // All three were started under the first capacity, and lowering it to 1 does not cancel scans
    // already under way.
    EXPECT_EQ(h.peak, 3);
    ASSERT_GE(h.lines.size(), 2u);
    EXPECT_EQ(h.lines[0], "闲时巡检动态并发已调整为 3；当前可用内存约 30.0 GB；安全上限 3");
    EXPECT_EQ(h.lines[1], "闲时巡检动态并发已调整为 1；当前可用内存约 3.0 GB；安全上限 3");
    EXPECT_EQ(h.lines.size(), 2u);  // only when the capacity changes
}

TEST(ViolationScanRunner, PoolFailureIsAResultAndStopEndsWithinTheWait) {
    // The fakes would run for a minute, so ending within 5 s is possible only through the stop.
    // The account that throws finishes at once.
    Harness h({"坏", "甲", "乙"}, true, 2, 60000);
    h.runner->memory_gb = [] { return 30.0; };
    // Half a second leaves room for the failed account to be collected, as a pass waits 200 ms.
    std::thread stopper([&] {
        std::this_thread::sleep_for(500ms);
        h.runner->stop();
    });
    auto start = std::chrono::steady_clock::now();
    auto results = h.runner->run();
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // The failed account came back before the stop; the stopped scans are not collected.
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].account, "坏");
    EXPECT_EQ(results[0].result, "巡检异常");
    // Both stopped fakes have left their wait by now, so run does not return with scans still
    // active.
    EXPECT_EQ(h.running, 0);
}

}  // namespace
}  // namespace qv
