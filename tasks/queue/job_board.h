#pragma once
// The one place that knows the publishing jobs of the console: queued (workbook, account) jobs with their
// contexts, running jobs with their workers, the run state of every task key, and the workers being closed.
// Everything here is used from the GUI thread only; the blocking part of ending a worker (closing its browser,
// waiting for it, terminating, killing) runs on closer threads the board owns and joins.
#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/records.h"
#include "core/workbooks/task_row.h"

namespace qv {

// The console's handle on one started job's worker process.
class WorkerJob {
public:
    virtual ~WorkerJob() = default;
    // Stop, pause and resume reach the worker at once and never wait. A stopped worker closes its own browser,
    // after the work-list check when a post was just submitted.
    virtual void stop() = 0;
    virtual void pause() = 0;
    virtual void resume() = 0;
    // Ends every browser of the job's profile folder (blocks about a second).
    virtual void close_browser() = 0;
    // Waits for the worker up to 3 s (5 s with terminate); with terminate a worker still running is terminated
    // (3 s), then killed (2 s), and the browser it left behind closed. Releases the event channel last.
    // Failures are passed over.
    virtual void close(bool terminate) = 0;
    // Every event that has arrived, in order, without waiting.
    virtual std::vector<nlohmann::ordered_json> take_events() = 0;
    virtual bool alive() = 0;
    // The exit code, or the negative signal number, once the worker has ended.
    virtual std::optional<int> exit_code() = 0;
};

// What a queued job carries; the same record moves into the running entry and back on an interval re-queue.
struct TaskContext {
    Account account;
    std::string task_path;
    bool headless = true;
    bool dry_run = false;
    int daily_limit = 5;
    long long published_today = 0;
    std::string logical_task_id;
    std::string task_name;
    std::optional<int> interval_count;
    std::vector<TaskRow> task_rows;
    nlohmann::ordered_json task_settings = nlohmann::ordered_json::object();
};

struct RunningEntry {
    std::shared_ptr<WorkerJob> scheduler;
    TaskContext context;
    bool terminal_received = false;
};

// Task key = the workbook path text as the caller gave it, U+001F, the trimmed account name.
std::string account_task_key(const std::string& task_path, const std::string& account_name);
// Splits at the last U+001F; a key without one gives (the key, its file name without extension).
std::pair<std::string, std::string> account_task_parts(const std::string& task_key);

inline constexpr const char* STATE_NOT_STARTED = "未开始";
inline constexpr const char* STATE_QUEUED = "排队中";
inline constexpr const char* STATE_RUNNING = "执行中";
inline constexpr const char* STATE_PAUSED = "已暂停";
inline constexpr const char* STATE_STOPPED = "已停止";
inline constexpr const char* STATE_DONE = "已完成";
inline constexpr const char* STATE_FAILED = "异常";
inline constexpr const char* STATE_DAILY_LIMIT = "今日已达上限";

class JobBoard {
public:
    JobBoard() = default;
    ~JobBoard();
    JobBoard(const JobBoard&) = delete;
    JobBoard& operator=(const JobBoard&) = delete;

    // ---- read-only views ----
    const std::deque<std::string>& task_queue() const { return queue_; }
    const std::map<std::string, TaskContext>& task_context() const { return context_; }
    // In start order.
    const std::vector<std::pair<std::string, RunningEntry>>& running_tasks() const { return running_; }
    const std::map<std::string, std::string>& task_run_states() const { return states_; }

    bool is_queued(const std::string& key) const;
    bool is_running(const std::string& key) const;
    RunningEntry* running_entry(const std::string& key);
    // "未开始" for a key without a state.
    std::string state(const std::string& key) const;
    void set_state(const std::string& key, const std::string& word);

    // ---- changes ----
    // Appends the key at the tail (unless it is queued already) and keeps its context.
    void enqueue(const std::string& key, TaskContext context);
    // Takes the key out of the queue; its context when it still had one.
    std::optional<TaskContext> take_queued(const std::string& key);
    void add_running(const std::string& key, RunningEntry entry);
    std::optional<RunningEntry> take_running(const std::string& key);
    // The key leaves the queue, its context and its state (a deleted workbook's keys).
    void forget(const std::string& key);

    // ---- busy rules ----
    // Publishing is busy while any job is queued, running (paused and stopping ones included) or being closed.
    bool busy() const;
    // Accounts whose browser belongs to a job: queued, running, paused, stopping, or a worker still closing.
    std::set<std::string> busy_account_names() const;
    bool browser_closable(const std::string& account_name) const;
    // Accounts of workers that have left the running jobs but are still being closed.
    std::set<std::string> closing_account_names() const;

    // ---- ending workers ----
    // Hands an ended job's worker to a closer thread: after a result it is only waited for; after a failure its
    // browser is closed first and it is terminated and killed when it does not end.
    void retire(std::shared_ptr<WorkerJob> job, const std::string& account_name, bool after_failure);
    // Joins the closers that are done; called by the 250 ms tick.
    void collect_closed();

    struct CloseCounts {
        std::size_t queued = 0;
        std::size_t running = 0;
    };
    // The console's close: cancels every queued job, sends stop to every running one, then closes them one
    // after the other (wait, terminate, kill, browser) and waits for every closer. Run states stay.
    CloseCounts close_all();

private:
    struct Closer {
        std::string account_name;
        std::shared_ptr<std::atomic<bool>> done;
        std::thread thread;
    };
    void start_closer(const std::string& account_name, std::function<void()> work);

    std::deque<std::string> queue_;
    std::map<std::string, TaskContext> context_;
    std::vector<std::pair<std::string, RunningEntry>> running_;
    std::map<std::string, std::string> states_;
    std::vector<Closer> closers_;
};

}  // namespace qv
