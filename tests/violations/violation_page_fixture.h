/*
 * Gives each test a page that runs against real storage while time, message boxes and scans stay
 * under the test's control. SetUp installs the prompter and seeds three accounts. A test then
 * calls make_page, optionally inserts rows, triggers a scan and pumps events until it ends.
 * Scanners and test share one ScanScript through a shared_ptr, and its mutex guards what passes
 * between them. TearDown must drop the page before the prompter and the remaining members go.
 */
#pragma once
// The violation monitor page over a temporary install folder: real state store and violation database (seeded
// by the `sqlite3` program as an independent writer), a prompter that records boxes and answers from a script, a
// hand-moved clock, and scripted account scans that record which accounts they were given.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <QApplication>
#include <QProcess>
#include <QPushButton>
#include <QThread>
#include <QVBoxLayout>
#include <QWidget>

#include "console/console_context.h"
#include "console/console_page.h"
#include "core/store/json_store.h"
#include "tests/support/bare_page_host.h"
#include "tests/support/recording_prompter.h"
#include "tests/support/temp_console.h"
#include "violations/engine/violation_record_store.h"
#include "violations/violation_monitor_page.h"

namespace qv::testing {

// What the scripted scans saw; a closed gate holds every scan until it opens.
struct ScanScript {
    // Guards the fields below and each scanner's own stop flag, because the wait condition reads
    // both.
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> scanned;
    bool gate_open = true;
    int risk_count = 2;

    // Lets waiting scans go on. A scan that starts later passes straight through, since the gate
    // stays open.
    void open() {
        std::lock_guard g(lock);
        gate_open = true;
        changed.notify_all();
    }
};

// Stands in for a real account scan. The gate is shared through the script, while the stop flag
// belongs to one scanner.
class ScriptedScanner : public AccountScanner {
public:
    explicit ScriptedScanner(std::shared_ptr<ScanScript> script) : script_(std::move(script)) {}
    ViolationScanResult scan_account(const Account& account, const nlohmann::ordered_json&) override {
        std::unique_lock g(script_->lock);
        // Recorded before the wait, so a test with the gate closed can already see which account
        // was reached.
        script_->scanned.push_back(account.name);
        // A stop that came before this call is remembered in stopped_, so the wait then returns at
        // once even with a closed gate.
        script_->changed.wait(g, [&] { return script_->gate_open || stopped_; });
        return {account.name, script_->risk_count, 0, stopped_ ? "已停止" : "巡检完成", ""};
    }
    void stop() override {
        std::lock_guard g(script_->lock);
        // Set under the script's lock, so the waiting scan can't test its condition and fall
        // asleep between the change and the notification.
        stopped_ = true;
        script_->changed.notify_all();
    }

private:
    std::shared_ptr<ScanScript> script_;
    bool stopped_ = false;
};

// Derives the fields that must differ from the arguments: port 9301 gives the id "ks9301", so
// distinct ports give distinct ids.
inline Account monitored_account(const std::string& name, const std::string& group, int port) {
    Account a;
    a.name = name;
    a.group = group;
    a.profile_dir = "/tmp/violation-page-" + name;
    a.port = port;
    a.kuaishou_id = "ks" + std::to_string(port);
    a.status = "登录正常";
    return a;
}

class ViolationPageTest : public ::testing::Test {
protected:
    void SetUp() override {
        previous_ = set_prompter(std::make_unique<RecordingPrompter>(&prompts, &answers));
        JsonStore& store = console.store();
        store.add_group("A组");
        store.add_group("B组");
        store.upsert_account(monitored_account("甲号", "A组", 9301));
        store.upsert_account(monitored_account("乙号", "B组", 9302));
        store.upsert_account(monitored_account("丙号", "A组", 9303));
        context = &console.context();
    }
    void TearDown() override {
        // The page goes first, while the recording prompter is still installed and the clock and
        // script it was given still exist.
        page.reset();
        set_prompter(std::move(previous_));
    }

    // Builds the page (again) over the same install folder.
    ViolationMonitorPage& make_page() {
        // Destroyed explicitly, because a plain assignment would construct the new page while the
        // old one was still alive on the same store.
        page.reset();
        page = std::make_unique<ViolationMonitorPage>(*context, scripted_services());
        widget = page->build(host);
        page->window_ready();
        return *page;
    }

    // The hand-moved clock and the scripted scans.
    ViolationMonitorServices scripted_services() {
        ViolationMonitorServices services;
        // Reads the clock member on each call, so a test moves time by assigning to it after the
        // page is built.
        services.now = [this] { return clock; };
        services.scanner_factory = [s = script](ViolationScanRunner::LogFn) {
            return std::make_unique<ScriptedScanner>(s);
        };
        return services;
    }

    // An ASSERT failure here only leaves this helper; the calling test carries on unless it checks
    // for it.
    void sqlite(const std::string& sql) {
        QProcess p;
        p.start("sqlite3", {QString::fromStdString((console.path() / "assets" / "violation_monitor.db").string())});
        ASSERT_TRUE(p.waitForStarted());
        // The timeout makes sqlite3 wait up to five seconds for a lock held by another connection
        // instead of failing at once.
        p.write(QByteArray::fromStdString(".timeout 5000\n" + sql + "\n"));
        // End of input is what makes sqlite3 exit; without it the wait below would run out.
        p.closeWriteChannel();
        ASSERT_TRUE(p.waitForFinished(20000));
        ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    }
    // Returns the printed result without outer whitespace, so a COUNT of three comes back as "3".
    // Failures aren't asserted here and must show in the compared value.
    std::string sqlite_value(const std::string& sql) {
        QProcess p;
        p.start("sqlite3", {QString::fromStdString((console.path() / "assets" / "violation_monitor.db").string()),
                            QString::fromStdString(sql)});
        p.waitForFinished(20000);
        return p.readAllStandardOutput().trimmed().toStdString();
    }
    // One stored record as a scan writes it.
    void insert(const std::string& id, const std::string& account, const std::string& type, const std::string& state,
                const std::string& seen, const std::string& title = "作品") {
        // Id "7" yields key "k7", title "作品7" and reason "原因7". The table must already exist, and
        // the arguments must hold no single quotes because they're pasted into the statement.
        sqlite("INSERT INTO violation_records (id, account_name, work_key, work_title, discovered_at, last_seen_at, "
               "risk_type, reason, rule_action, handling_status) VALUES ('" + id + "', '" + account + "', 'k" + id +
               "', '" + title + id + "', '" + seen + "', '" + seen + "', '" + type + "', '原因" + id + "', '只记录', '" +
               state + "');");
    }

    // Runs the event loop until the scan has ended (or 10 s passed).
    void wait_for_scan_end() {
        // Both conditions count: the scan may be over before the page has handled its end and
        // enabled the button again. Running out of time isn't reported, so tests must check the
        // outcome.
        for (int i = 0; i < 1000 && (page->scan_running() || !page->violation_scan_button->isEnabled()); ++i) {
            QApplication::processEvents();
            QThread::msleep(10);
        }
        QApplication::processEvents();
    }

    // Declared before the page and context that refer to it, so it's destroyed after them.
    TempConsole console;
    ConsoleContext* context = nullptr;
    BarePageHost host;
    std::unique_ptr<ViolationMonitorPage> page;
    QWidget* widget = nullptr;
    std::vector<Prompt> prompts;
    std::deque<QMessageBox::StandardButton> answers;
    std::shared_ptr<ScanScript> script = std::make_shared<ScanScript>();
    double clock = 1.8e9;

private:
    std::unique_ptr<Prompter> previous_;
};

}  // namespace qv::testing
