/*
 * Adapts the JSON state store to the interface of a publishing run, converting accounts and
 * completed ids between the two sides' types. It keeps no copy of the state, and the referenced
 * store must outlive it.
 */
#include "publishing/json_scheduler_store.h"

namespace qv {

TaskProgressRecord JsonSchedulerStore::task_progress(const std::string& task_name, int total) {
    auto doc = store_.task_progress(task_name, total);
    TaskProgressRecord r;
    r.total = total;
    for (const auto& id : doc.value("completed", nlohmann::json::array())) r.completed.push_back(id.get<int>());
    // The count comes from the list itself, so a missing "completed" member gives zero published.
    r.published = static_cast<int>(r.completed.size());
    return r;
}

void JsonSchedulerStore::set_task_progress(const std::string& task_name, const std::set<int>& completed, int total) {
    store_.set_task_progress(task_name, std::set<std::int64_t>(completed.begin(), completed.end()), total);
}

void JsonSchedulerStore::upsert_account(const nlohmann::ordered_json& account) {
    store_.upsert_account(Account::from_json(account));
}

std::optional<std::string> JsonSchedulerStore::effective_proxy_id(const nlohmann::ordered_json& account) {
    return store_.effective_proxy_id(Account::from_json(account));
}

std::vector<ProxyEndpoint> JsonSchedulerStore::proxies() { return store_.proxies(); }

}  // namespace qv
