/*
 * Builds the shared services over one store, which is either the caller's or one opened and owned
 * here. The pre-run calls are wired to the account service only when the options ask for it. An
 * exception from any step leaves the constructor, and the members built so far are destroyed.
 */
#include "console/console_context.h"

#include "console/app_constants.h"
#include "core/accounts/account_service.h"
#include "core/base/app_paths.h"
#include "core/browser/chrome_lookup.h"
#include "core/store/json_store.h"
#include "core/workbooks/task_service.h"
#include "publishing/publish_records.h"
#include "updater/client/update_client.h"

namespace qv {

namespace {

// Fills `owned` only when no store was given; a given store stays the caller's to release.
JsonStore* opened_store(JsonStore* given, std::unique_ptr<JsonStore>& owned) {
    if (given) return given;
    owned = std::make_unique<JsonStore>(config_file());
    return owned.get();
}

}  // namespace

ConsoleContext::ConsoleContext(JsonStore* store) : ConsoleContext(store, Options{}) {}

// owned_store_ is declared before store_, so it already exists when opened_store assigns to it.
ConsoleContext::ConsoleContext(JsonStore* store, Options options)
    : store_(opened_store(store, owned_store_)), run_log(runtime_log_file()), settings(*store_) {
    if (options.account_service) {
        // Creates "账号文件夹" and gives saved accounts whose DevTools port is unusable a fresh one.
        account_service = std::make_unique<AccountService>(app_dir(), *store_);
        services.chrome_path = [] { return chrome_path(); };
        // Holds a raw pointer, so this call must not outlive account_service.
        services.validate_login = [accounts = account_service.get()](const Account& account) {
            auto [ok, detail] = accounts->validate_login(account);
            return LoginCheckLine{QString::fromStdString(account.name), ok, QString::fromStdString(detail)};
        };
    }
    task_service = std::make_unique<TaskService>(app_dir());
    publish_record_store = std::make_unique<PublishRecordStore>(publish_records_db());
    update_client = std::make_unique<IncrementalUpdateClient>(update_config_file(), std::string(APP_VERSION),
                                                              APP_VERSION_CODE);
}

// Members go in reverse order of declaration: background_tasks first, an owned store last.
ConsoleContext::~ConsoleContext() = default;

}  // namespace qv
