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

struct Decision;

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

// What a publishing run is asked to do.
struct RunRequest {
    std::vector<nlohmann::ordered_json> accounts;  // account records (name, group, profile_dir, port, ...)
    std::filesystem::path task_dir;                 // where "<account name>.xlsx" lies when task_path is none
    int max_workers = 1;                            // accounts run side by side
    bool headless = true;
    bool dry_run = true;
    std::optional<int> max_items_per_account;  // posts per turn in interval mode; none or 0: no turn limit
    int daily_limit = 5;
    int published_today = 0;
    std::optional<std::filesystem::path> task_path;
    std::optional<std::vector<nlohmann::ordered_json>> task_rows;  // none: read from the workbook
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
    std::vector<AccountRunResult> run(const RunRequest& request);
    AccountRunResult _run_account(const AccountRunInput& input);

    // Sets stop (clearing pause) and closes the browser of every account this run holds open.
    void stop();
    // The proxy an account's browser is launched with: the override when given, else (for a store that knows
    // the groups) the account's effective proxy from the store, none for a direct connection. Throws when the
    // account is bound to a proxy the store no longer has.
    std::optional<ProxyEndpoint> launch_proxy(const nlohmann::ordered_json& account);
    // The console's stop: the same, except that an account whose post was just submitted keeps its browser
    // until the post has been looked for on the work list (the row's own look, bounded by its limit).
    void request_stop();
    // The browser part of request_stop, for a stop flag already set by someone else (a worker's control
    // channel): closes the browsers of accounts that are not waiting on a submitted post.
    void close_unsettled_browsers();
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
    // Called as a wait between posts begins, when the run holds the least: a worker process gives the memory its
    // post freed back to the system here. None: nothing is done.
    std::function<void()> on_idle;

    const std::filesystem::path& app_dir() const { return app_dir_; }
    PublishRecordStore& publish_record_store() { return publish_record_store_; }
    std::optional<nlohmann::ordered_json> proxy_override;

private:
    struct RowContext;
    enum class RowOutcome { Published, Failed, Stopped };

    RowOutcome publish_row(RowContext& ctx, const nlohmann::ordered_json& row, int row_id);
    // A row whose last click was never recorded: looked for on the work list. None when the operator's
    // retry may post it again (it is not there).
    std::optional<RowOutcome> resolve_unrecorded_submission(RowContext& ctx, int row_id,
                                                            const SubmissionIntent& intent, bool retry);
    WorkListCheck look_on_work_list(RowContext& ctx, double submitted_after, const Decision& d, bool clicked);
    void count_published(RowContext& ctx, int row_id);
    bool begin_settling(const std::string& profile);
    void end_settling(const std::string& profile);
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
    std::set<std::string> settling_profiles_;  // a submitted post is being looked for: a console stop waits
    PublishRecordStore publish_record_store_;
};

// A `retry_row_indices` entry as a task row id: an optional "-" and digits within the integer range.
std::optional<int> retry_row_index(const nlohmann::ordered_json& value);

// The cloud item for a task row: matched by row_index, else by cache_path equal to the media path.
nlohmann::ordered_json cloud_item_for_row(const nlohmann::ordered_json& task_settings, int row_index,
                                          const std::string& media_path);

}  // namespace qv
