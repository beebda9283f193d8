#pragma once
// The worker's SchedulerStore: progress lives in memory and every change becomes an event for the console,
// which is the only process that writes the state file.
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "publishing/scheduler_store.h"

namespace qv {

using EventSinkFn = std::function<void(const nlohmann::ordered_json&)>;

class WorkerProgressStore : public SchedulerStore {
public:
    WorkerProgressStore(std::string task_name, const std::vector<int>& completed, int total, EventSinkFn event_queue,
                        std::string account_name = "");

    // The name is ignored: a worker serves one task.
    TaskProgressRecord task_progress(const std::string& task_name, int total) override;
    // Emits a "progress" event whose daily_increment counts the ids this store did not hold before.
    void set_task_progress(const std::string& task_name, const std::set<int>& completed, int total) override;
    // Emits an "account_update" event with all eleven account fields (followers and cookie_secret empty).
    void upsert_account(const nlohmann::ordered_json& account) override;
    void upsert_account(const nlohmann::ordered_json& account, const std::string& previous_name);

private:
    std::mutex mutex_;
    std::string task_name_;
    std::string account_name_;
    std::set<int> completed_;
    int total_;
    EventSinkFn event_queue_;
};

// The account record an "account_update" carries: the eleven stored fields in their order.
nlohmann::ordered_json account_update_record(const nlohmann::ordered_json& account);

}  // namespace qv
