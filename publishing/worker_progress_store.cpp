/*
 * Keeps one task's finished row ids in memory and turns changes into JSON events for the sink
 * given at construction. Reading and replacing the set happen under one mutex, while the sink runs
 * after the lock is released. Account updates read no shared progress: they are reduced to a fixed
 * record and go straight to the same sink.
 */
#include "publishing/worker_progress_store.h"

#include "publishing/row_text.h"

namespace qv {

WorkerProgressStore::WorkerProgressStore(std::string task_name, const std::vector<int>& completed, int total,
                                         EventSinkFn event_queue, std::string account_name)
    : task_name_(std::move(task_name)),
      account_name_(std::move(account_name)),
      completed_(completed.begin(), completed.end()),
      total_(total),
      event_queue_(std::move(event_queue)) {}

TaskProgressRecord WorkerProgressStore::task_progress(const std::string&, int total) {
    std::lock_guard lock(mutex_);
    TaskProgressRecord out;
    out.total = total;
    // Ids outside 0 to total-1 are left out of the answer but stay in the held set; with total 3,
    // the ids {1, 3} give published = 1.
    for (int id : completed_)
        if (id >= 0 && id < total) out.completed.push_back(id);
    out.published = static_cast<int>(out.completed.size());
    return out;
}

void WorkerProgressStore::set_task_progress(const std::string& task_name, const std::set<int>& completed, int total) {
    nlohmann::ordered_json event;
    {
        std::lock_guard lock(mutex_);
        int increment = 0;
        // Must run before the held set is replaced: holding {0, 1} and receiving {1, 2, 3} gives
        // 2. Ids that disappear do not lower the count.
        for (int id : completed)
            if (!completed_.count(id)) ++increment;
        completed_ = completed;
        total_ = total;
        event = {{"type", "progress"},
                 {"task_name", task_name},
                 {"completed", std::vector<int>(completed_.begin(), completed_.end())},
                 {"total", total_},
                 {"daily_increment", increment},
                 {"account_name", account_name_}};
    }
    // Outside the lock, so a sink that calls back into this store cannot deadlock on the
    // non-recursive mutex.
    event_queue_(event);
}

nlohmann::ordered_json account_update_record(const nlohmann::ordered_json& account) {
    static constexpr const char* FIELDS[] = {"name",      "group",         "profile_dir", "port",
                                             "kuaishou_id", "status",      "created_at",  "status_detail",
                                             "proxy_id",  "followers",     "cookie_secret"};
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    for (const char* key : FIELDS) {
        std::string k = key;
        // Blanked even when the account carries values.
        if (k == "followers" || k == "cookie_secret") out[k] = "";
        else if (account.is_object() && account.contains(k)) out[k] = account[k];
        else out[k] = (k == "port" || k == "created_at") ? nlohmann::ordered_json(0) : nlohmann::ordered_json("");
    }
    return out;
}

void WorkerProgressStore::upsert_account(const nlohmann::ordered_json& account) { upsert_account(account, ""); }

void WorkerProgressStore::upsert_account(const nlohmann::ordered_json& account, const std::string& previous_name) {
    event_queue_({{"type", "account_update"}, {"account", account_update_record(account)}, {"previous_name", previous_name}});
}

}  // namespace qv
