/*
 * Runs a violation scan on a separate thread and turns its plain C++ results into Qt values for
 * signals. The constructor wires the runner's callbacks to signals, so lines and per-account
 * results go out while run() is still blocked in the runner. The full list follows once the runner
 * returns.
 */
#include "violations/violation_scan_worker.h"

namespace qv {

QVariantMap violation_result_variant(const ViolationScanResult& r) {
    QVariantMap m;
    m["account"] = QString::fromStdString(r.account);
    m["risk_count"] = r.risk_count;
    m["auto_deleted"] = r.auto_deleted;
    m["result"] = QString::fromStdString(r.result);
    // The key is absent unless the scan failed, so readers must test for it or accept an invalid
    // QVariant.
    if (r.result == SCAN_FAILED) m["error"] = QString::fromStdString(r.error);
    return m;
}

ViolationScanWorker::ViolationScanWorker(std::filesystem::path app_dir, JsonStore& config_store,
                                         ViolationRecordStore& record_store, std::vector<Account> accounts,
                                         ViolationSettings settings, bool adaptive, int max_workers,
                                         ViolationMonitorService::BusyFn publishing_busy, QObject* parent)
    : ViolationScanWorker(
          [app_dir, &config_store, &record_store, publishing_busy](ViolationScanRunner::LogFn log) {
              // Both stores are captured by reference and must outlive the worker; app_dir and
              // publishing_busy are copies.
              return std::make_unique<ViolationMonitorService>(app_dir, config_store, record_store, std::move(log),
                                                               publishing_busy);
          },
          std::move(accounts), std::move(settings), adaptive, max_workers, parent) {}

ViolationScanWorker::ViolationScanWorker(ViolationScanRunner::ScannerFactory factory, std::vector<Account> accounts,
                                         ViolationSettings settings, bool adaptive, int max_workers, QObject* parent)
    : QThread(parent) {
    runner_ = std::make_unique<ViolationScanRunner>(factory, std::move(accounts), std::move(settings), adaptive,
                                                    max_workers);
    // The runner is built here, not in run(), so stop() has a valid object even before the thread
    // starts.
    runner_->message = [this](const std::string& line) { emit message(QString::fromStdString(line)); };
    runner_->account_finished = [this](const ViolationScanResult& r) {
        emit account_finished(violation_result_variant(r));
    };
}

ViolationScanWorker::~ViolationScanWorker() {
    // The owner keeps the worker until its thread ended; this is the last guard against a running scan.
    stop();
    // Must finish before runner_ is destroyed, since run() uses it; destroying a running QThread
    // is also fatal. Returns at once if the thread never started.
    wait();
}

void ViolationScanWorker::stop() { runner_->stop(); }

void ViolationScanWorker::run() {
    auto results = runner_->run();
    QVariantList list;
    for (auto& r : results) list.push_back(violation_result_variant(r));
    emit all_finished(list);
}

}  // namespace qv
