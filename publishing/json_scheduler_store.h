#pragma once
// The console's state store as a publishing run's store, for runs inside the console process (the
// violation scans): progress and accounts go to the state file, and an account's browser is launched
// through the proxy its group (or the account itself) is bound to, looked up in the same store.
#include "core/store/json_store.h"
#include "publishing/scheduler_store.h"

namespace qv {

class JsonSchedulerStore : public SchedulerStore {
public:
    explicit JsonSchedulerStore(JsonStore& store) : store_(store) {}
    TaskProgressRecord task_progress(const std::string& task_name, int total) override;
    void set_task_progress(const std::string& task_name, const std::set<int>& completed, int total) override;
    void upsert_account(const nlohmann::ordered_json& account) override;
    std::optional<std::string> effective_proxy_id(const nlohmann::ordered_json& account) override;
    std::vector<ProxyEndpoint> proxies() override;

private:
    JsonStore& store_;
};

}  // namespace qv
