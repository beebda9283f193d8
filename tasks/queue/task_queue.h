#pragma once
// The execution queue of publishing jobs: one job per (workbook, account), each started as a worker process
// under the concurrency limit, one job per logical task and per account at a time. It drains the workers'
// events into the state store and the run log, turns each job's end into a run state and a task error, and
// re-queues interval-mode accounts at the tail. GUI-thread only; it never waits on a worker itself.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/records.h"
#include "core/workbooks/task_row.h"
#include "tasks/queue/retry_queue.h"
#include "tasks/queue/job_board.h"
#include "tasks/queue/state_writer.h"

namespace qv {

class JsonStore;
class ProxyValidation;

// Starts a worker for the job document; throws std::exception with the reason when it cannot be started.
using WorkerLauncher =
    std::function<std::shared_ptr<WorkerJob>(const nlohmann::ordered_json& job, const Account& account)>;

// Workers as processes of `executable` (the console itself by default).
WorkerLauncher process_worker_launcher(std::filesystem::path executable = "/proc/self/exe");

// What the queue tells the windows and asks the operator.
struct TaskQueueHooks {
    std::function<void(const std::string&)> log;
    // A job was queued, started, ended or changed state: the task list redraws.
    std::function<void()> changed;
    // Progress or an end: the task list, the publish records and the dashboard redraw.
    std::function<void()> progressed;
    // A Yes/No question; no hook answers No.
    std::function<bool(const std::string& title, const std::string& text)> confirm;
    // Accounts under a violation scan; the pump lets their jobs wait.
    std::function<std::set<std::string>()> scanning_accounts;
};

struct EnqueueRequest {
    std::string task_path;  // as the caller lists it; part of the task key
    Account account;
    bool headless = true;
    bool dry_run = false;
    std::string logical_task_id;  // empty: the task batch's id, else "task:" and the resolved path
    std::optional<int> interval_count;
    std::vector<TaskRow> rows;
    std::optional<std::vector<long long>> retry_row_ids;
};

class TaskQueue : public RetryQueue {
public:
    TaskQueue(JsonStore& store, ProxyValidation* proxies, std::filesystem::path app_dir,
              WorkerLauncher launcher = process_worker_launcher());

    JobBoard& board() { return board_; }
    const JobBoard& board() const { return board_; }
    TaskQueueHooks hooks;

    // ---- a workbook's accounts, keys and state (the workbook is never opened) ----
    std::vector<std::string> cached_task_account_names(const std::string& task_path);
    // The batch's keys (or the file-name key when the batch names none) and every key on the board whose
    // workbook is this path, so jobs of names edited into column A are found too.
    std::vector<std::string> task_worker_keys(const std::string& task_path);
    std::string task_state(const std::string& task_path);
    bool task_active(const std::string& task_path);  // any key queued or running
    int max_concurrent_accounts();
    // The batch's id, else "task:" and the workbook's resolved absolute path.
    std::string logical_task_id(const std::string& task_path);
    // max(1, switch_count) for an interval-mode batch, else none.
    std::optional<int> interval_count(const std::string& task_path);

    // ---- the queue ----
    bool enqueue_account_task(const EnqueueRequest& request);
    // A retry of failed rows from the publish records: a real run of only those rows, never an interval job.
    bool enqueue_retry(const RetryJob& job) override;
    void pump_task_queue();
    // The 250 ms tick.
    void poll_account_workers();
    // Returns once the reports drained so far (progress, today's counts, account updates) are in the store.
    void flush_state();

    // ---- the operator ----
    void pause_task(const std::string& task_path);
    void resume_task(const std::string& task_path);
    void stop_task(const std::string& task_path);
    void stop_all_tasks();
    // The console's close; run states stay.
    void shutdown();

private:
    void queued_task_finished(const std::string& key, const nlohmann::ordered_json& result);
    void queued_task_failed(const std::string& key, const std::string& error);
    void take_event(const std::string& key, RunningEntry& entry, const nlohmann::ordered_json& event,
                    std::vector<std::tuple<bool, std::string, nlohmann::ordered_json>>& ended);
    bool start_job(const std::string& key, TaskContext context);
    // Pauses or resumes every running job of the workbook; false when none runs.
    bool hold_running(const std::string& task_path, bool pause);
    void log(const std::string& line);
    void changed();
    void progressed();

    JsonStore& store_;
    ProxyValidation* proxies_;
    std::filesystem::path app_dir_;
    WorkerLauncher launcher_;
    JobBoard board_;
    // Last: it is destroyed first and writes what it still holds into the store before the queue goes.
    StateWriter writer_;
    bool progress_seen_ = false;
    std::uint64_t rounds_seen_ = 0;
};

}  // namespace qv
