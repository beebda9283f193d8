#pragma once
// One account's violation scan: the account's own browser opened headless behind its checked proxy, the work
// list read while scrolling its virtual list, each card classified, the review notices read, and the risky
// works of enabled types stored and handled under the rules (evidence and guarded deletion).
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/records.h"
#include "core/devtools/cancellation.h"
#include "core/devtools/page.h"
#include "platform/signal_flag.h"
#include "violations/engine/violation_record_store.h"
#include "violations/engine/violation_scan_runner.h"
#include "violations/engine/violation_settings.h"
#include "violations/engine/work_card.h"

namespace qv {

class JsonStore;

// Accounts whose browser a violation scan owns right now; the task queue treats them as busy.
class ActiveViolationScans {
public:
    bool add(const std::string& account_name);  // false when that account is under scan already
    void remove(const std::string& account_name);
    bool contains(const std::string& account_name) const;
    std::set<std::string> names() const;

private:
    mutable std::mutex mutex_;
    std::set<std::string> names_;
};
ActiveViolationScans& active_violation_scans();

// The waits of a scan; tests shorten them.
struct ScanTimings {
    std::chrono::milliseconds navigation{20000};
    std::chrono::seconds page_ready{30};
    std::chrono::milliseconds poll_pause{800};
    std::chrono::milliseconds pass_pause{800};
    std::chrono::milliseconds retry_pause{1000};  // after attempt n the pause is n times this
};

class ViolationMonitorService : public AccountScanner {
public:
    using LogFn = std::function<void(const std::string&)>;
    // True when the account has a queued or running publishing job (the task queue answers it).
    using BusyFn = std::function<bool(const std::string& account_name)>;
    using Record = nlohmann::ordered_json;

    ViolationMonitorService(std::filesystem::path app_dir, JsonStore& config_store, ViolationRecordStore& record_store,
                            LogFn log, BusyFn publishing_busy = {});

    // Blocks for the whole scan; page, browser and store failures become a "巡检异常" result.
    ViolationScanResult scan_account(const Account& account, const nlohmann::ordered_json& settings) override;
    // Final for this service: the scan under way ends at its next test, and every page call fails at once.
    void stop() override;
    bool stopped() const { return stop_event_.is_set(); }

    static int scan_limit(std::string_view scan_range) { return qv::scan_limit(scan_range); }
    std::string manage_url() const;

    ScanTimings timings;

    // A located card: the element whose own content matched, and how many rendered cards matched the record.
    struct FoundCard {
        std::optional<Element> element;
        CardPayload payload;
        int matches = 0;
    };

private:
    struct Scan;

    Page open_browser(Scan& scan);
    void close_browser(Scan& scan);
    std::string open_manage_page(Scan& scan);
    std::string wait_manage_page_ready(Scan& scan, std::chrono::seconds timeout);
    std::vector<Record> collect_cards(Scan& scan, int limit);
    FoundCard find_card(Scan& scan, const Record& record);
    void enrich_review_details(Scan& scan, std::vector<Record>& records);
    std::string read_review_detail(Scan& scan, Record& record);
    int handle_records(Scan& scan, std::vector<Record>& records, const ViolationSettings& settings, int& deleted);
    std::string save_evidence(Scan& scan, const Record& record);
    std::pair<bool, std::string> delete_work(Scan& scan, const Record& record);

    void log_line(const Scan& scan, const std::string& text) const;
    // Sleeps unless a stop comes first; true when stopped.
    bool pause(std::chrono::milliseconds duration) const;

    std::filesystem::path app_dir_;
    JsonStore& config_store_;
    ViolationRecordStore& record_store_;
    LogFn log_;
    BusyFn publishing_busy_;
    SignalFlag stop_event_;
    std::mutex token_mutex_;
    CancellationToken token_;
};

// The evidence folder's name for an account: the nine characters Windows forbids, separators, control
// characters and the names "." and ".." all become "_".
std::string evidence_folder_name(std::string_view account_name);

}  // namespace qv
