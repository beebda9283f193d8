#pragma once
// Everything the console's windows share, built once by the start (tests build their own over a temporary
// install folder): the services, the run log, the run controls, the operator's last activity and the requests
// between pages. Pages take what they need of it through their constructors.
#include <memory>

#include "console/background_task.h"
#include "console/console_requests.h"
#include "console/console_services.h"
#include "console/console_settings.h"
#include "console/run_log.h"
#include "updater/client/update_client.h"
#include "console/user_activity.h"
#include "core/accounts/account_service.h"
#include "core/store/json_store.h"
#include "core/workbooks/task_service.h"
#include "publishing/publish_records.h"

namespace qv {

class ConsoleContext {
    // First, so every member below can be built over the store.
    std::unique_ptr<JsonStore> owned_store_;
    JsonStore* store_ = nullptr;

public:
    struct Options {
        // Off for tests of the frame alone: the account service creates "账号文件夹" and renumbers unusable
        // DevTools ports, and the frame's pre-run check then takes the calls given in `services`.
        bool account_service = true;
    };

    // Opens "assets/config.json" when `store` is null, else uses the given store (it must outlive the context).
    // Builds the services in the start's order: store, account service, task service, publish records, update
    // client. Throws std::exception with the finished message when one of them cannot start.
    explicit ConsoleContext(JsonStore* store = nullptr);
    ConsoleContext(JsonStore* store, Options options);
    ~ConsoleContext();
    ConsoleContext(const ConsoleContext&) = delete;
    ConsoleContext& operator=(const ConsoleContext&) = delete;

    JsonStore& store() { return *store_; }

    std::unique_ptr<AccountService> account_service;  // null only when the options left it out
    std::unique_ptr<TaskService> task_service;
    std::unique_ptr<PublishRecordStore> publish_record_store;
    std::unique_ptr<IncrementalUpdateClient> update_client;
    // The pre-run check's calls, wired to the account service; tests replace them.
    ConsoleServices services;

    RunLog run_log;
    ConsoleSettings settings;
    UserActivity user_activity;
    ConsoleRequests requests;
    // Every thread a page or dialog starts; the main window's close stops them.
    BackgroundTasks background_tasks;
};

}  // namespace qv
