#pragma once
// The console's persistent state: one JSON document in "assets/config.json", held in memory, guarded by one
// re-entrant lock and written back whole (atomically) after every change. Only the GUI process opens it.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/base/clock.h"
#include "core/base/records.h"

namespace qv {

// A refusal or failure of the store; the message is the finished text for the operator.
class StoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr std::string_view DEFAULT_GROUP = "未分组";

// A stored account row that the account record refuses (a member of the wrong type, a missing field...). Such
// a row is never dropped or repaired by the store: it stays in the file as it is until someone mends it.
struct RefusedAccountRow {
    size_t position = 0;         // counted from 1 among the stored rows
    nlohmann::ordered_json row;  // a copy of the stored row
    std::string reason;          // the record's refusal

    // "账号“{name}”" when the row holds a name, else "第 {position} 个账号".
    std::string who() const;
    // "{who}的记录无法读取：{reason}"
    std::string message() const;
};

// The stored account rows split into the records that could be built and the rows that could not, each list in
// stored order.
struct StoredAccounts {
    std::vector<Account> readable;
    std::vector<RefusedAccountRow> refused;
};

struct ProxyServiceConfig {
    bool enabled = true;
    std::string url;
    std::string managed_username;

    nlohmann::ordered_json to_json() const;
    bool operator==(const ProxyServiceConfig&) const = default;
};

// One AI provider's settings as read from the state file. api_key is present only when asked for.
struct AiModelConfig {
    std::string provider;
    std::string provider_label;
    std::string api_base;
    std::string model;
    bool api_key_saved = false;
    std::optional<std::string> api_key;

    nlohmann::ordered_json to_json() const;
};

// Texts of floating-point numbers the state file writer has written, by the number's bits: the shortest
// round-trip form costs more than all the rest of a number's output, and a store's time stamps stay the same from
// one save to the next. A text depends on the bits alone, so a remembered one is never out of date.
class FloatTexts {
public:
    struct Slot {
        std::uint64_t bits = 0;
        char text[23];
        std::uint8_t size = 0;  // 0: empty
    };

    // The one slot for these bits (direct-mapped: a different number may hold it).
    Slot& slot(std::uint64_t bits) {
        if (slots_.empty()) slots_.resize(std::size_t{1} << BITS);
        return slots_[(bits * 0x9E3779B97F4A7C15ULL) >> (64 - BITS)];
    }

private:
    static constexpr int BITS = 10;
    std::vector<Slot> slots_;
};

// What a save keeps for the next one: the writer's buffers and remembered float texts, one per run of rows.
struct SerialiseScratch {
    std::vector<std::string> buffers;
    std::vector<FloatTexts> float_texts;
};

class JsonStore {
public:
    using json = nlohmann::ordered_json;
    using Clock = WallClock;

    std::filesystem::path path;
    std::recursive_mutex lock;
    json data;

    // Loads the file (missing: the defaults, nothing written). Throws StoreError when the file cannot be read or
    // is not a JSON object with correctly typed sections; the file is then left untouched.
    explicit JsonStore(std::filesystem::path path);

    JsonStore(const JsonStore&) = delete;
    JsonStore& operator=(const JsonStore&) = delete;

    // Runs fn(data) under the lock and returns its result. Code outside the store that changes data calls save().
    template <class F>
    decltype(auto) with_data(F&& fn) {
        std::lock_guard guard(lock);
        return std::forward<F>(fn)(data);
    }

    // The document a fresh store starts from.
    static json default_document();
    // The file's exact text for a document: indent 2, CR LF, non-ASCII raw, no final line break.
    static std::string serialise(const json& document);

    void load();
    // Writes the whole document through "<stem>.tmp" and an atomic rename. A failure throws StoreError; the
    // change stays in memory and the previous file stays intact.
    void save();

    // ---- accounts and proxies ----
    // Every stored account row, built into a record where the row allows it.
    StoredAccounts stored_accounts();
    // The readable accounts of stored_accounts(): one refused row never hides the others.
    std::vector<Account> accounts();
    // previous_name is accepted and not used: rows are matched by profile folder and platform id only.
    void upsert_account(const Account& account, const std::optional<std::string>& previous_name = std::nullopt);
    void delete_account(const std::string& profile_dir);
    static json _deduplicate_account_rows(const json& rows);
    std::vector<ProxyEndpoint> proxies();
    json violation_settings();
    void set_violation_settings(const json& settings = json::object());

    // ---- groups and proxy bindings ----
    std::vector<std::string> groups();
    std::string group_proxy_id(const std::string& group);
    bool is_group_proxy_enabled(const std::string& group);
    std::string effective_proxy_id(const Account& account);
    std::vector<std::string> groups_for_proxy(const std::string& proxy_id);
    void add_group(const std::string& name);
    void rename_group(const std::string& old_name, const std::string& new_name);
    void delete_group(const std::string& name);
    void set_group_proxy(const std::string& group, const std::string& proxy_id);
    void set_group_proxy_enabled(const std::string& group, bool enabled);
    void set_accounts_group(const std::set<std::string>& profile_dirs, const std::string& group);
    void set_accounts_proxy(const std::set<std::string>& profile_dirs, const std::string& proxy_id);
    void upsert_proxy(const ProxyEndpoint& proxy);
    void delete_proxy(const std::string& proxy_id);

    // ---- task progress, daily counters, task errors, task batches ----
    // Numbers given as JSON (seed, increment, switch_count, an error's row) must be numbers or integer text;
    // anything else throws StoreError before any change.
    json task_progress(const std::string& task_name, std::int64_t total = 0);
    json task_progress_snapshot(const std::string& task_name);
    void set_task_progress(const std::string& task_name, const std::set<std::int64_t>& completed, std::int64_t total);
    void reset_task_progress(const std::string& task_name, std::int64_t total);
    void delete_task_progress(const std::string& task_name);

    std::string _today_key();
    static std::string _daily_task_key(const std::string& task_name, const std::string& account_name = "");
    std::int64_t task_daily_published(const std::string& task_name, const json& seed_if_missing = 0,
                                      const std::string& account_name = "");
    std::int64_t add_task_daily_published(const std::string& task_name, const json& increment = 1,
                                          const std::string& account_name = "");
    void reset_task_daily_published(const std::string& task_name, const std::string& account_name = "");

    json task_error(const std::string& task_name);
    void set_task_error(const std::string& task_name, const json& error);
    void clear_task_error(const std::string& task_name);

    void register_task_batch(const std::string& batch_name, const std::vector<std::string>& task_names,
                             const std::string& mode, const json& switch_count, const json& settings = json::object(),
                             const std::vector<std::string>& account_names = {});
    json task_batch(const std::string& task_name);
    void delete_task_batch_member(const std::string& task_name);
    std::vector<std::string> update_task_batch_settings(const std::string& task_name, const json& settings,
                                                        const std::string& mode, const json& switch_count,
                                                        const std::optional<std::string>& batch_name = std::nullopt);

    // ---- service settings ----
    ProxyServiceConfig proxy_service_config();
    void set_proxy_service_config(bool enabled, const std::string& url,
                                  const std::optional<std::string>& managed_username = std::nullopt);
    AiModelConfig ai_copywriting_config(const std::optional<std::string>& provider = std::nullopt,
                                        bool reveal_key = false);
    AiModelConfig set_ai_copywriting_config(const std::string& provider, const std::string& api_base,
                                            const std::string& model,
                                            const std::optional<std::string>& api_key = std::nullopt,
                                            bool clear_api_key = false);
    // The cloud editing service's user whose editing tasks the publish-task wizard lists (trimmed; empty when
    // never saved).
    std::string cloud_user_id();
    void set_cloud_user_id(const std::string& user_id);
    json oem_website_context();
    void set_oem_website_context(const json& context);

    // The clock behind created dates, daily counters and time stamps; tests replace it.
    void set_clock(Clock clock);

private:
    Clock clock_;
    // The text of the last save: a save serialises into it again, without a fresh allocation of the whole file.
    // Its length is the room the writer had; only the first bytes serialise_into counts are the text.
    std::string save_buffer_;
    SerialiseScratch save_scratch_;
    static size_t serialise_into(const json& document, std::string& out, SerialiseScratch& scratch);
    double now_();
    json& section_(const char* name, bool array);
    json& settings_();
};

}  // namespace qv
