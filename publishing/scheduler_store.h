#pragma once
// The store operations a publishing run calls: the console's state store serves in the console process,
// WorkerProgressStore (which turns every change into an event) in a worker.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/records.h"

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
    // Stores that know the account groups (the console's) answer the id of the proxy the account's browser
    // must use ("" for a direct connection); a worker's store answers none: its console resolved the proxy
    // before the start and handed it over.
    virtual std::optional<std::string> effective_proxy_id(const nlohmann::ordered_json& /*account*/) {
        return std::nullopt;
    }
    virtual std::vector<ProxyEndpoint> proxies() { return {}; }
};

}  // namespace qv
