/*
 * Binds the entries the account pages call to the account service, its proxy part and the profile
 * browser. It also holds two helpers: one starts work as a background task and connects its
 * outcome to handlers, the other stops an operation when an account is busy. Pages call the
 * entries without knowing the service behind them.
 */
#include "console/account_centre_services.h"

#include "console/background_task.h"
#include "core/accounts/account_service.h"
#include "core/browser/profile_browser.h"

namespace qv {

// Most entries keep a reference to the service, which must therefore outlive every copy of the
// returned struct.
AccountCentreServices account_centre_services(AccountService& service) {
    AccountCentreServices s;
    s.create_and_launch = [&service](const std::string& group, const std::string& label) {
        return service.create_and_launch(group, label);
    };
    s.confirm_login = [&service](const Account& a) { return service.confirm_login(a); };
    s.login_completed = [&service](const Account& a) { return service.login_completed_quietly(a); };
    s.reread_account = [&service](const Account& a) { return service.reread_account_from_current_page(a); };
    s.open_visual = [&service](const Account& a) { service.open_visual(a); };
    s.delete_account = [&service](const Account& a) { service.delete_account(a); };
    s.import_legacy_accounts = [&service](const std::filesystem::path& p) {
        return service.import_legacy_accounts(p);
    };
    s.close_profile_chrome = [](const std::string& dir) { close_profile_chrome(dir); };
    s.save_proxy = [&service](const ProxyEndpoint& p, const std::optional<std::string>& password) {
        service.proxies.save_proxy(p, password);
    };
    s.test_proxy = [&service](const ProxyEndpoint& p) { return service.proxies.test_proxy(p); };
    s.busy_account_names = [] { return std::set<std::string>{}; };
    return s;
}

// The work gets no access to the TaskControl it runs under. Either handler may be empty and is
// then not connected, so that outcome passes silently.
BackgroundTask* start_task(BackgroundTasks& tasks, const QString& name, std::function<QVariant()> work,
                           QObject* receiver, std::function<void(const QVariant&)> succeeded,
                           std::function<void(const QString&)> failed) {
    BackgroundTask* task = tasks.start(name, [work = std::move(work)](TaskControl&) { return work(); });
    if (succeeded) QObject::connect(task, &BackgroundTask::succeeded, receiver, std::move(succeeded));
    if (failed) QObject::connect(task, &BackgroundTask::failed, receiver, std::move(failed));
    return task;
}

// The busy names are fetched once, so the whole list is judged against one state. Without a busy
// function every account passes. The refusal is thrown, so callers must run this before closing or
// deleting anything.
void require_browsers_closable(const AccountCentreServices& services, const std::vector<Account>& accounts) {
    if (!services.busy_account_names) return;
    const auto busy = services.busy_account_names();
    for (const auto& account : accounts) AccountService::require_browser_closable(account, busy);
}

}  // namespace qv
