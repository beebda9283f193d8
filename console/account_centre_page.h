#pragma once
// The account centre: the stored accounts with identity, group, login and proxy state, a group filter, paging,
// a selection kept across pages and filters (the task console publishes for it), and the account operations:
// add, legacy import, group moves, the group and proxy managers, opening, deleting and re-reading an account.
#include <memory>
#include <optional>
#include <vector>

#include "console/account_centre_services.h"
#include "console/account_frame_page.h"
#include "console/background_task.h"

namespace qv {

class JsonStore;

class AccountCentrePage : public AccountFramePage {
public:
    // `tasks` runs the page's and its dialogs' threads. Without a busy check in `services`, the page asks the
    // main window it is built on.
    AccountCentrePage(JsonStore& store, AccountCentreServices services, BackgroundTasks& tasks);

    QWidget* build(PageHost& host) override;
    void window_ready() override { refresh_accounts(); }
    void refresh() override { refresh_accounts(); }
    // Unshown, the page still keeps the ticks the start commands publish for in step with the store.
    void refresh_unbuilt() override;

    void refresh_accounts();
    void account_filter_changed();
    void refresh_account_table();
    // Ticks left by deleted accounts go; an account seen for the first time is ticked when it is logged in.
    void sync_account_selection(const std::vector<Account>& accounts);
    void account_check_changed(const QString& profile_dir, bool checked);
    // The stored accounts whose folder is selected, in store order.
    std::vector<Account> selected_accounts();

    void open_group_manager();
    void toggle_all_account_checks();
    void batch_set_account_group();
    void open_proxy_manager();
    void add_account();
    void import_legacy_accounts();
    std::optional<Account> account_by_profile(const QString& profile_dir);
    void open_account_by_profile(const QString& profile_dir);
    void delete_account_by_profile(const QString& profile_dir);
    void reread_selected_account();
    void account_info_read_finished(const Account& account);
    void account_info_read_failed(const QString& message);
    bool reread_running() const { return reread_running_; }

    JsonStore& store() { return store_; }
    AccountCentreServices& services() { return services_; }
    BackgroundTasks& work() { return tasks_; }

private:
    QWidget* dialog_parent() const;
    QString filter_group() const;

    JsonStore& store_;
    AccountCentreServices services_;
    BackgroundTasks& tasks_;
    QWidget* page_ = nullptr;
    bool reread_running_ = false;
};

}  // namespace qv
