#pragma once
// The account worker process: the console re-runs its own executable with a private first argument; the
// worker reads its job from the inherited control channel, runs one account's publishing run and reports
// through ordered event lines (see platform/worker_channel.h).
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/signal_flag.h"
#include "publishing/worker_progress_store.h"

namespace qv {

class PublishScheduler;

inline constexpr std::string_view WORKER_ARGUMENT = "--quorvane-account-worker";

// Call first thing in main(), before any window object exists. Returns false in the console itself; in a
// worker it runs the job to its end, stores the process exit code in *exit_code and returns true.
bool maybe_run_worker(int argc, char** argv, int* exit_code = nullptr);

// How a worker's scheduler gets its browser, page automation, cloud download and workbook edits.
void set_worker_wiring(std::function<void(PublishScheduler&)> wiring);

// The job the console sends a worker: the entry's thirteen values plus the endpoints in force. It travels
// as one JSON document over the control channel (it carries protected secrets: never on a command line).
struct WorkerJobArguments {
    std::string app_dir;
    nlohmann::ordered_json account_data;  // the nine account fields sent to workers
    nlohmann::ordered_json proxy_data;    // every proxy field, or null for a direct connection
    std::string task_path;
    std::vector<int> completed;
    int total = 0;
    bool headless = true;
    bool dry_run = true;
    std::optional<int> max_items;
    int daily_limit = 5;
    int published_today = 0;
    std::vector<nlohmann::ordered_json> task_rows;
    nlohmann::ordered_json task_settings = nlohmann::ordered_json::object();
    // The endpoints the worker uses; none: those in force where the document is made.
    std::optional<nlohmann::ordered_json> endpoints;

    // Only the nine sent account fields are written.
    nlohmann::ordered_json to_json() const;
    // Missing members take their defaults; a document that does not fit (no app_dir or task_path, an
    // account that is no object, a member of the wrong type) throws std::runtime_error.
    static WorkerJobArguments from_json(const nlohmann::ordered_json& doc);
};
inline nlohmann::ordered_json make_worker_job(const WorkerJobArguments& job) { return job.to_json(); }

// The body of the worker: events go to `event_queue` in order; exactly one "finished" or "failed" last.
// Throws (sending nothing) when the account or the job cannot be rebuilt.
void account_worker_entry(const nlohmann::ordered_json& job, std::shared_ptr<SignalFlag> stop_event,
                          std::shared_ptr<SignalFlag> pause_event, EventSinkFn event_queue);

}  // namespace qv
