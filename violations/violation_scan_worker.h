#pragma once
// The violation scan on its own QThread: the window starts it for an immediate or idle scan and hears back
// through queued signals. Stop is cooperative (the scans' page calls fail at once and each scan closes its
// own browser); the thread is never terminated.
#include <QThread>
#include <QVariant>

#include <filesystem>
#include <memory>
#include <vector>

#include "core/base/records.h"
#include "violations/engine/violation_monitor_service.h"
#include "violations/engine/violation_scan_runner.h"

namespace qv {

class JsonStore;

// A result as the window reads it: account, risk_count, auto_deleted, result and, for failures, error.
QVariantMap violation_result_variant(const ViolationScanResult& result);

class ViolationScanWorker : public QThread {
    Q_OBJECT
public:
    ViolationScanWorker(std::filesystem::path app_dir, JsonStore& config_store, ViolationRecordStore& record_store,
                        std::vector<Account> accounts, ViolationSettings settings, bool adaptive = false,
                        int max_workers = 1, ViolationMonitorService::BusyFn publishing_busy = {},
                        QObject* parent = nullptr);
    // The same scan over account scans the factory makes (tests hand scripted ones).
    ViolationScanWorker(ViolationScanRunner::ScannerFactory factory, std::vector<Account> accounts,
                        ViolationSettings settings, bool adaptive = false, int max_workers = 1,
                        QObject* parent = nullptr);
    ~ViolationScanWorker() override;

    void stop();

signals:
    void message(const QString& line);
    void account_finished(const QVariant& result);
    void all_finished(const QVariant& results);

protected:
    void run() override;

private:
    std::unique_ptr<ViolationScanRunner> runner_;
};

}  // namespace qv
