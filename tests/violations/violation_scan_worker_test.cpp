// The scan worker's thread: results reach the window by queued signals, a stop before the start finishes with
// no result, and a refused account comes back as a failure without stopping the others.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include "core/store/json_store.h"
#include "tests/support/peer_tools.h"
#include "violations/violation_scan_worker.h"

namespace qv {
namespace {

// The profile folder doesn't exist, so these accounts serve only for cases where no browser should
// start.
Account account(const std::string& name, const std::string& proxy_id) {
    Account a;
    a.name = name;
    a.profile_dir = "/nonexistent/" + name;
    a.port = 1;
    a.proxy_id = proxy_id;
    return a;
}

// `done` is kept apart from `all`, since an empty result list is also a valid ending.
struct Collected {
    QStringList lines;
    QVariantList finished;
    QVariant all;
    bool done = false;
};

// The lambdas hold `c` by reference, so it must stay alive until the worker can emit nothing more.
void connect_all(ViolationScanWorker& worker, Collected& c) {
    QObject::connect(&worker, &ViolationScanWorker::message, [&](const QString& l) { c.lines << l; });
    QObject::connect(&worker, &ViolationScanWorker::account_finished, [&](const QVariant& r) { c.finished << r; });
    QObject::connect(&worker, &ViolationScanWorker::all_finished, [&](const QVariant& r) {
        c.all = r;
        c.done = true;
    });
}

// Gives up silently after 20 seconds, which is why the tests check `done` themselves.
void wait_done(Collected& c) {
    QElapsedTimer t;
    t.start();
    while (!c.done && t.elapsed() < 20000) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
}

TEST(ViolationScanWorker, ReportsEveryAccountBySignals) {
    test::TempDir dir;
    JsonStore state(dir / "state.json");
    ViolationRecordStore records(dir / "v.db");
    // Neither account may start: one has a publishing job, the other a proxy that no longer exists.
    ViolationScanWorker worker(dir.path(), state, records, {account("甲", ""), account("乙", "gone")},
                               nlohmann::ordered_json::object(), false, 1,
                               [](const std::string& name) { return name == "甲"; });
    Collected c;
    connect_all(worker, c);
    worker.start();
    wait_done(c);
    // Joins the thread before `c` and the worker leave scope.
    worker.wait();
    ASSERT_TRUE(c.done);
    ASSERT_EQ(c.finished.size(), 2);
    auto list = c.all.toList();
    ASSERT_EQ(list.size(), 2);
    // Results are expected in the order the accounts were given, so index 0 is the one with the
    // publishing job.
    EXPECT_EQ(list[0].toMap()["account"].toString(), QString::fromUtf8("甲"));
    EXPECT_EQ(list[0].toMap()["result"].toString(), QString::fromUtf8("巡检异常"));
    // The store holds no proxy "gone". The account must be refused with this text and not fall
    // back to a direct connection.
    EXPECT_TRUE(list[1].toMap()["error"].toString().contains(QString::fromUtf8("已阻止使用本机直连")));
    EXPECT_EQ(list[1].toMap()["auto_deleted"].toInt(), 0);
    EXPECT_FALSE(c.lines.isEmpty());
}

TEST(ViolationScanWorker, StopBeforeTheStartFinishesEmpty) {
    test::TempDir dir;
    JsonStore state(dir / "state.json");
    ViolationRecordStore records(dir / "v.db");
    ViolationScanWorker worker(dir.path(), state, records, {account("甲", "gone")}, nlohmann::ordered_json::object());
    Collected c;
    connect_all(worker, c);
    // The stop request has to survive the later start. The run must still announce its end, or
    // wait_done would use its full time limit.
    worker.stop();
    worker.start();
    wait_done(c);
    worker.wait();
    EXPECT_TRUE(c.done);
    EXPECT_TRUE(c.finished.isEmpty());
    EXPECT_TRUE(c.all.toList().isEmpty());
    // The skipped account must leave no scan state behind in the database either.
    EXPECT_TRUE(records.scan_states().empty());
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
    // Must exist before the tests run, because wait_done processes events through it.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
