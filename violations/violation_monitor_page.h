#pragma once
// The page "违规监控": which accounts to watch, scans started now or while the console is idle, the history tabs
// and the cleaning rules. A scan runs on a ViolationScanWorker the page owns until its thread has ended; while it
// runs, the publishing queue lets jobs of the accounts under scan wait, and the close stops it cooperatively.
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <QString>
#include <QVariant>

#include "console/console_page.h"
#include "core/base/records.h"
#include "violations/engine/violation_scan_runner.h"
#include "violations/engine/violation_settings.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QSpinBox;
class QTabWidget;
class QTableWidget;
class QWidget;

namespace qv {

class ConsoleContext;
struct PublishingAccounts;
class ViolationHistoryTabs;
class ViolationRecordStore;
class ViolationRulesTab;
class ViolationScanWorker;

struct ViolationMonitorServices {
    // Seconds since the epoch; absent: the system clock.
    std::function<double()> now;
    // Makes each account's scan; absent: the real scan of the account's browser.
    ViolationScanRunner::ScannerFactory scanner_factory;
};

class ViolationMonitorPage : public ConsolePage {
public:
    // Opens "assets/violation_monitor.db" and loads the violation settings; throws std::exception when the
    // database cannot be opened.
    explicit ViolationMonitorPage(ConsoleContext& context, ViolationMonitorServices services = {});
    ~ViolationMonitorPage() override;

    QWidget* build(PageHost& host) override;
    void window_ready() override { refresh_violation_datasets(); }
    // The page is shown: the group filter is refilled and the account table with it.
    void refresh() override;
    void idle_tick() override { check_idle_violation_scan(); }
    // Idle scans run whether or not the page was ever shown; one that starts builds the page for its status.
    void idle_tick_unbuilt() override;
    // While a scan runs: renews the scan threads' copy of the accounts with publishing jobs.
    void worker_tick() override;
    bool stop_background_work() override;

    void refresh_violation_account_preview();
    void refresh_violation_datasets();
    void select_violation_accounts(bool ticked);
    std::vector<Account> selected_violation_accounts() const;
    void toggle_violation_idle_preview(bool ticked);

    void run_violation_scan(bool idle = false);
    void violation_account_scan_finished(const QVariant& result);
    void violation_scan_finished(const QVariant& results, bool idle);
    void save_violation_idle_settings();
    void check_idle_violation_scan();
    // Whether an idle scan is due now; while publishing is busy it counts as operator activity.
    bool idle_scan_due();
    void save_violation_rules();

    bool scan_running() const;
    // Names of the accounts of the scan under way (none at rest).
    std::set<std::string> scanning_accounts() const;
    const ViolationSettings& violation_settings() const { return settings_; }
    ViolationRecordStore& record_store() { return *record_store_; }

    QTabWidget* violation_tabs = nullptr;
    QComboBox* violation_group_filter = nullptr;
    QPushButton* violation_scan_button = nullptr;
    QCheckBox* violation_idle_enabled = nullptr;
    QSpinBox* violation_idle_delay = nullptr;
    QComboBox* violation_idle_frequency = nullptr;
    QLabel* violation_mode_hint = nullptr;
    QTableWidget* violation_account_table = nullptr;
    QLabel* violation_scan_status = nullptr;
    std::unique_ptr<ViolationHistoryTabs> history;
    std::unique_ptr<ViolationRulesTab> rules;

private:
    QWidget* build_accounts_tab(QWidget* parent);
    void set_status(const QString& text, const char* colour = nullptr);
    void store_settings();
    void log(const QString& line);
    bool publishing_busy() const;
    double now() const;

    ConsoleContext& context_;
    ViolationMonitorServices services_;
    std::unique_ptr<ViolationRecordStore> record_store_;
    ViolationSettings settings_;
    std::unique_ptr<ViolationScanWorker> worker_;
    std::set<std::string> scan_accounts_;
    std::shared_ptr<PublishingAccounts> busy_accounts_;
    QWidget* page_ = nullptr;
};

}  // namespace qv
