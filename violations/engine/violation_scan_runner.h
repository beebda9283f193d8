#pragma once
// One violation scan over a list of accounts, away from the GUI thread: one after another, or, for an idle scan
// of several accounts, several at once with a width that follows the machine's free memory and processors and
// is recomputed at most 2 s apart. Stop is cooperative: no thread is ever killed.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/records.h"
#include "platform/signal_flag.h"
#include "violations/engine/violation_settings.h"

namespace qv {

// Available physical memory in GiB ("MemAvailable" of the meminfo file); 0.0 when it cannot be read.
double available_memory_gb(const std::filesystem::path& meminfo = "/proc/meminfo");
// The number of accounts an idle scan runs at once: 2.5 GiB kept back, 2 GiB per scan, half the logical
// processors, never more than configured or accounts, never less than 1. cpu_count absent: the machine's.
int adaptive_violation_workers(double available_gb, int configured_limit, int account_count,
                               std::optional<int> cpu_count = std::nullopt);

// What the runner needs of one account's scan (ViolationMonitorService in production).
class AccountScanner {
public:
    virtual ~AccountScanner() = default;
    virtual ViolationScanResult scan_account(const Account& account, const nlohmann::ordered_json& settings) = 0;
    virtual void stop() = 0;
};

class ViolationScanRunner {
public:
    using LogFn = std::function<void(const std::string&)>;
    using ScannerFactory = std::function<std::unique_ptr<AccountScanner>(LogFn log)>;
    using ResultFn = std::function<void(const ViolationScanResult&)>;

    ViolationScanRunner(ScannerFactory factory, std::vector<Account> accounts, ViolationSettings settings,
                        bool adaptive = false, int max_workers = 1);

    // Runs the whole scan on the calling thread and answers the collected results: in account order when
    // sequential, in order of completion in the pool.
    std::vector<ViolationScanResult> run();
    // From any thread: no further account starts and the scans under way end at their next test.
    void stop();

    LogFn message;            // one log line (from any scan thread)
    ResultFn account_finished;  // one account's result (from the thread that called run)
    std::function<double()> memory_gb = [] { return available_memory_gb(); };
    std::optional<int> cpu_count;  // the machine's when absent
    std::chrono::milliseconds pass_wait{2000};

    bool stop_requested() const { return stop_event_.is_set(); }

private:
    ViolationScanResult scan_one(const Account& account);
    std::vector<ViolationScanResult> run_sequential();
    std::vector<ViolationScanResult> run_pool();
    void say(const std::string& line) const {
        if (message) message(line);
    }

    ScannerFactory factory_;
    std::vector<Account> accounts_;
    ViolationSettings settings_;
    bool adaptive_;
    int max_workers_;
    SignalFlag stop_event_;
    std::mutex services_lock_;
    std::vector<std::shared_ptr<AccountScanner>> services_;
};

ViolationScanResult failed_scan_result(const std::string& account, const std::exception& e);

}  // namespace qv
