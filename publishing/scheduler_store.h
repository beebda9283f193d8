#pragma once
// The store operations a publishing run calls: the console's state store serves in the console process,
// WorkerProgressStore (which turns every change into an event) in a worker.
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv {

struct TaskProgressRecord {
    int published = 0;
    int total = 0;
    std::vector<int> completed;  // sorted, within 0..total-1
};

class SchedulerStore {
public:
    virtual ~SchedulerStore() = default;
    virtual TaskProgressRecord task_progress(const std::string& task_name, int total) = 0;
    virtual void set_task_progress(const std::string& task_name, const std::set<int>& completed, int total) = 0;
    // `account` is the account record as JSON (its stored fields).
    virtual void upsert_account(const nlohmann::ordered_json& account) = 0;
};

}  // namespace qv
