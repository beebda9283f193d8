#pragma once
// What the account centre and its dialogs ask of the account service, the proxy checks and the task console. The
// start wires the real ones (account_centre_services); window tests replace single entries with their own.
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QMetaType>
#include <QObject>
#include <QVariant>

#include "core/base/records.h"
#include "core/proxy/proxy_validation.h"

namespace qv {

class AccountService;

struct AccountCentreServices {
    // Account environments (the calls of the account service).
    std::function<Account(const std::string& group, const std::string& label)> create_and_launch;
    std::function<Account(const Account&)> confirm_login;
    // True once the account's browser is logged in, seen without touching the page the operator is on.
    std::function<bool(const Account&)> login_completed;
    std::function<Account(const Account&)> reread_account;
    std::function<void(const Account&)> open_visual;
    std::function<void(const Account&)> delete_account;
    std::function<int(const std::filesystem::path&)> import_legacy_accounts;
    // Ends every browser started on a profile folder (and waits a moment for it).
    std::function<void(const std::string& profile_dir)> close_profile_chrome;
    // Proxies.
    std::function<void(const ProxyEndpoint&, const std::optional<std::string>& password)> save_proxy;
    std::function<ProxyTestResult(const ProxyEndpoint&)> test_proxy;
    // Names of the accounts with a queued or running publishing job; their browsers must stay open.
    std::function<std::set<std::string>()> busy_account_names;
};

AccountCentreServices account_centre_services(AccountService& service);

class BackgroundTask;
class BackgroundTasks;

// Starts `work` among the window's background tasks; its end reaches `receiver` (on the GUI thread) only while the
// receiver still exists, so a dialog may close while its work goes on.
BackgroundTask* start_task(BackgroundTasks& tasks, const QString& name, std::function<QVariant()> work,
                           QObject* receiver, std::function<void(const QVariant&)> succeeded,
                           std::function<void(const QString&)> failed);

// Refuses (AccountError naming the first one) when any of the accounts has a queued or running job.
void require_browsers_closable(const AccountCentreServices& services, const std::vector<Account>& accounts);

}  // namespace qv

Q_DECLARE_METATYPE(qv::Account)
Q_DECLARE_METATYPE(qv::ProxyTestResult)
