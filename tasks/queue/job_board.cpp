/*
 * Moves each job key from the queue to the running list and on to a closer thread, with its state
 * word kept in a separate map that these moves do not touch. A context is stored beside the queue
 * under the same key, and the caller takes it out with take_queued and hands it back inside a
 * RunningEntry. The containers have no lock: a closer thread shares only its done flag with the
 * board, and collect_closed later joins it and drops its record.
 */
#include "tasks/queue/job_board.h"

#include <algorithm>
#include <filesystem>

#include "core/base/unicode_text.h"

namespace qv {

namespace {
constexpr char KEY_SEPARATOR = '\x1f';
}

std::string account_task_key(const std::string& task_path, const std::string& account_name) {
    return task_path + KEY_SEPARATOR + trim(account_name);
}

std::pair<std::string, std::string> account_task_parts(const std::string& task_key) {
    // Searching from the end keeps a path that itself contains the separator whole, as long as the
    // account name has none.
    const auto pos = task_key.rfind(KEY_SEPARATOR);
    // For example, "tasks/day1.xlsx" without a separator gives the account part "day1".
    if (pos == std::string::npos) return {task_key, std::filesystem::path(task_key).stem().string()};
    return {task_key.substr(0, pos), task_key.substr(pos + 1)};
}

JobBoard::~JobBoard() {
    // Destroying a std::thread that is still joinable ends the program, so the board waits here.
    // Running workers get no stop from this; close_all does that.
    for (auto& c : closers_)
        if (c.thread.joinable()) c.thread.join();
}

bool JobBoard::is_queued(const std::string& key) const {
    return std::find(queue_.begin(), queue_.end(), key) != queue_.end();
}

bool JobBoard::is_running(const std::string& key) const {
    return std::any_of(running_.begin(), running_.end(), [&](const auto& e) { return e.first == key; });
}

// The pointer goes into a vector, so do not keep it across add_running, take_running or close_all.
RunningEntry* JobBoard::running_entry(const std::string& key) {
    for (auto& [k, entry] : running_)
        if (k == key) return &entry;
    return nullptr;
}

std::string JobBoard::state(const std::string& key) const {
    auto it = states_.find(key);
    return it == states_.end() ? STATE_NOT_STARTED : it->second;
}

void JobBoard::set_state(const std::string& key, const std::string& word) { states_[key] = word; }

void JobBoard::enqueue(const std::string& key, TaskContext context) {
    // Queueing a key again replaces its context but keeps its place in the line.
    context_[key] = std::move(context);
    if (!is_queued(key)) queue_.push_back(key);
}

std::optional<TaskContext> JobBoard::take_queued(const std::string& key) {
    // The key leaves the queue even when no context is found and the result is empty.
    queue_.erase(std::remove(queue_.begin(), queue_.end(), key), queue_.end());
    auto it = context_.find(key);
    if (it == context_.end()) return std::nullopt;
    TaskContext context = std::move(it->second);
    context_.erase(it);
    return context;
}

void JobBoard::add_running(const std::string& key, RunningEntry entry) { running_.emplace_back(key, std::move(entry)); }

std::optional<RunningEntry> JobBoard::take_running(const std::string& key) {
    for (auto it = running_.begin(); it != running_.end(); ++it) {
        if (it->first != key) continue;
        RunningEntry entry = std::move(it->second);
        running_.erase(it);
        return entry;
    }
    return std::nullopt;
}

// A running entry under this key stays as it is.
void JobBoard::forget(const std::string& key) {
    take_queued(key);
    states_.erase(key);
}

bool JobBoard::busy() const {
    if (!queue_.empty() || !running_.empty()) return true;
    return std::any_of(closers_.begin(), closers_.end(), [](const Closer& c) { return !c.done->load(); });
}

std::set<std::string> JobBoard::busy_account_names() const {
    std::set<std::string> names = closing_account_names();
    for (const auto& key : queue_) names.insert(account_task_parts(key).second);
    for (const auto& [key, entry] : running_) names.insert(account_task_parts(key).second);
    return names;
}

bool JobBoard::browser_closable(const std::string& account_name) const {
    return busy_account_names().count(trim(account_name)) == 0;
}

std::set<std::string> JobBoard::closing_account_names() const {
    std::set<std::string> names;
    for (const auto& c : closers_)
        if (!c.done->load()) names.insert(c.account_name);
    return names;
}

void JobBoard::start_closer(const std::string& account_name, std::function<void()> work) {
    // The flag is shared because closers_ may move its elements while the thread still needs to
    // write to it.
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([work = std::move(work), done] {
        // An exception leaving a thread function would end the program; swallowing it also lets
        // done be set, without which busy() would stay true.
        try {
            work();
        } catch (...) {
        }
        done->store(true);
    });
    closers_.push_back({account_name, done, std::move(thread)});
}

void JobBoard::retire(std::shared_ptr<WorkerJob> job, const std::string& account_name, bool after_failure) {
    if (!job) return;
    start_closer(account_name, [job = std::move(job), after_failure] {
        if (after_failure) {
            job->stop();
            job->close_browser();
        }
        job->close(after_failure);
    });
}

void JobBoard::collect_closed() {
    for (auto it = closers_.begin(); it != closers_.end();) {
        if (it->done->load()) {
            // done is the thread's last step, so this join hardly blocks the caller.
            if (it->thread.joinable()) it->thread.join();
            it = closers_.erase(it);
        } else {
            ++it;
        }
    }
}

JobBoard::CloseCounts JobBoard::close_all() {
    // Counted before the containers are emptied.
    CloseCounts counts{queue_.size(), running_.size()};
    queue_.clear();
    context_.clear();
    // Every worker hears stop first, so they wind down together while each is closed in turn. A worker closes
    // its own browser on stop; close(true) closes it behind one that had to be ended, and whatever post-submit
    // check that cuts short is settled from the submission journal at the next run.
    for (auto& [key, entry] : running_)
        if (entry.scheduler) entry.scheduler->stop();
    for (auto& [key, entry] : running_)
        if (entry.scheduler) entry.scheduler->close(true);
    running_.clear();
    for (auto& c : closers_)
        if (c.thread.joinable()) c.thread.join();
    closers_.clear();
    return counts;
}

}  // namespace qv
