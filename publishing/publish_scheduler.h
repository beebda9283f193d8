#pragma once
// One account's share of one task workbook: its pending rows published one after another in its own
// browser, each confirmed on the work list, recorded and reported, within the daily and per-turn limits.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/workbooks/cloud_video_client.h"
#include "platform/signal_flag.h"
#include "publishing/account_run_result.h"
#include "publishing/legacy_adapter.h"
#include "publishing/publish_records.h"
#include "publishing/publish_session.h"
#include "publishing/scheduler_store.h"

namespace qv {

struct AccountRunInput {
    nlohmann::ordered_json account;  // the account record (name, group, profile_dir, port, ...)
    std::filesystem::path task_path;
    bool headless = true;
    bool dry_run = true;
    std::optional<int> max_items;  // posts per turn in interval mode; none or 0: no turn limit
    int daily_limit = 5;
    int published_today = 0;
    std::optional<std::vector<nlohmann::ordered_json>> task_rows;
    nlohmann::ordered_json task_settings = nlohmann::ordered_json::object();
};

class PublishScheduler {
public:
    using LogFn = std::function<void(const std::string&)>;
    // Downloads a cloud item into the cache and returns the file; honours the stop flag.
    using CloudDownloadFn = std::function<std::filesystem::path(const std::filesystem::path& app_dir,
                                                                const nlohmann::ordered_json& item,
                                                                const SignalFlag& stop)>;
    // Empties a published workbook row and returns its Excel row number.
    using ClearRowFn = std::function<int(const std::filesystem::path& workbook, int row_id,
                                         const std::string& expected_account, const std::string& expected_media)>;
    // Reads a workbook's rows when the caller handed none.
    using ReadTaskFn = std::function<std::vector<nlohmann::ordered_json>(const std::filesystem::path&)>;

    // Opens (and creates when missing) "assets/publish_records.db" under app_dir.
    PublishScheduler(std::filesystem::path app_dir, SchedulerStore& store, LogFn log,
                     std::optional<nlohmann::ordered_json> proxy_override = std::nullopt);

    // Runs every account whose workbook exists: the workbook is task_path when given, else
    // "<task_dir>/<account name>.xlsx". One account runs on the calling thread; several on a pool.
    std::vector<AccountRunResult> run(const std::vector<nlohmann::ordered_json>& accounts,
                                      const std::filesystem::path& task_dir, int max_workers, bool headless,
                                      bool dry_run, std::optional<int> max_items_per_account, int daily_limit,
                                      int published_today, std::optional<std::filesystem::path> task_path,
                                      std::optional<std::vector<nlohmann::ordered_json>> task_rows,
                                      nlohmann::ordered_json task_settings);
    AccountRunResult _run_account(const AccountRunInput& input);

    void stop();
    void pause() { pause_event->set(); }
    void resume() { pause_event->clear(); }
    void wait_if_paused();
    // True when the whole wait elapsed, false when a stop ended it; paused time does not count.
    bool _wait_publish_interval(const std::string& account_name, int seconds, std::pair<int, int> configured_range);

    std::shared_ptr<SignalFlag> stop_event = std::make_shared<SignalFlag>();
    std::shared_ptr<SignalFlag> pause_event = std::make_shared<SignalFlag>();

    // The collaborators; set before run.
    std::shared_ptr<PublishBrowser> browser;
    std::shared_ptr<PageAutomation> automation;
    CloudDownloadFn cloud_download;
    ClearRowFn clear_task_row;
    ReadTaskFn read_task;

    const std::filesystem::path& app_dir() const { return app_dir_; }
    PublishRecordStore& publish_record_store() { return publish_record_store_; }
    std::optional<nlohmann::ordered_json> proxy_override;

private:
    struct RowContext;
    enum class RowOutcome { Published, Failed, Stopped };

    RowOutcome publish_row(RowContext& ctx, const nlohmann::ordered_json& row, int row_id);
    void record_result(const RowContext& ctx, int row_id, const std::string& media_path, std::string_view status,
                       const PublishFailureReport* failure);
    void report_failure(RowContext& ctx, int row_id, const PublishFailureReport& report, const std::string& media,
                        const char* first_line);
    std::pair<std::filesystem::path, bool> resolve_cloud_media(RowContext& ctx, int row_id, const std::string& source);
    void clean_up_source(RowContext& ctx, int row_id, const std::filesystem::path& media, bool is_cloud,
                         const std::string& source);
    void report_progress(const std::filesystem::path& task_path, const std::set<int>& completed, int total);
    void add_active(const std::string& profile);
    void remove_active(const std::string& profile);
    void log_line(const std::string& name, const std::string& text);

    std::filesystem::path app_dir_;
    SchedulerStore& store_;
    LogFn log_;
    std::recursive_mutex active_profiles_lock_;
    std::set<std::string> active_profiles_;
    PublishRecordStore publish_record_store_;
};

// The cloud item for a task row: matched by row_index, else by cache_path equal to the media path.
nlohmann::ordered_json cloud_item_for_row(const nlohmann::ordered_json& task_settings, int row_index,
                                          const std::string& media_path);

}  // namespace qv
