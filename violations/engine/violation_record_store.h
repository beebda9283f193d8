#pragma once
// The violation database "assets/violation_monitor.db": every risky work a scan found (one row per account,
// work and risk type) and the outcome of each account's last scan. Shared by the GUI thread and any number of
// scan threads: each operation holds the store's lock, opens its own connection and runs in one transaction.
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv {

class ViolationStoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr const char* VIOLATION_RECORD_COLUMNS[] = {
    "id",          "account_name", "kuaishou_id",     "account_group", "work_key",   "work_title",
    "publish_time", "discovered_at", "last_seen_at",  "risk_type",     "reason",     "rule_action",
    "handling_status", "action_result", "raw_status", "work_url",      "evidence_path", "action_at"};

class ViolationRecordStore {
public:
    using Record = nlohmann::ordered_json;
    using Clock = std::function<std::time_t()>;

    // Creates the folder and prepares (and migrates) the database. The clock gives "now" (tests set it).
    explicit ViolationRecordStore(std::filesystem::path path, Clock clock = {});

    const std::filesystem::path& path() const { return path_; }

    // Writes one record keyed by column names and answers its id (the existing one for a known
    // account, work key and risk type, whose id and discovered_at never change).
    std::string upsert_record(const Record& record);
    void update_action(const std::string& record_id, const std::string& status, const std::string& result,
                       const std::string& evidence_path = "");
    void record_scan(const std::string& account_name, const std::string& result, int risk_count,
                     const std::string& error = "");
    std::map<std::string, Record> scan_states();
    // Newest discovered_at first, at most max(1, limit) rows.
    std::vector<Record> all_records(int limit = 50000);
    std::optional<Record> get_record(const std::string& record_id);
    // Empty texts are dropped; nothing left answers 0 without opening the database.
    int delete_records(const std::vector<std::string>& record_ids);
    int delete_risk_type(const std::vector<std::string>& risk_types);
    int delete_accounts(const std::vector<std::string>& account_names);
    // Confirmed automatic deletions of the account today (local date). Counted from a log that deleting
    // records never touches, so clearing history cannot raise the day's allowance.
    int daily_auto_actions(const std::string& account_name);

    // Local "YYYY-MM-DD HH:MM:SS" of the store's clock.
    std::string now_text() const;

private:
    int delete_where(const char* column, const std::vector<std::string>& values);

    std::filesystem::path path_;
    Clock clock_;
    std::recursive_mutex lock_;
};

// A random version-4 UUID, lower-case, 36 characters.
std::string random_uuid4();

}  // namespace qv
