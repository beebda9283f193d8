#pragma once
// The group manager: create, rename and delete account groups, bind a saved proxy (or direct connection) to a
// group and switch the group's proxy on or off, with each group's proxy state at a glance. Every change is saved
// through the store at once.
#include <functional>
#include <optional>

#include <QDialog>
#include <QStringList>

#include "console/account_centre_services.h"

class QLineEdit;
class QTableWidget;

namespace qv {

class JsonStore;

inline const QString DEFAULT_GROUP_NAME = QStringLiteral("未分组");
extern const QString GROUP_HELP_TEXT;

// The group proxy's place as the manager shows it: region (or the stored region) and city, the city alone when
// it already names one of the four municipalities; "尚未检测" when nothing is known.
QString group_proxy_location(const ProxyEndpoint& proxy);

class GroupManagementDialog : public QDialog {
    Q_OBJECT
public:
    // `refresh_accounts` is the account centre's refresh, run after a bind or a switch.
    GroupManagementDialog(JsonStore& store, AccountCentreServices services, QWidget* parent = nullptr,
                          std::function<void()> refresh_accounts = {});

    void refresh_groups(const QString& preferred = {});
    void refresh_group_table();
    void select_group_row(int row, int column);
    void group_changed(const QString& group);
    void create_group();
    void rename_group(const QString& group = {});
    void delete_group(const QString& group = {});
    void bind_group_proxy(const QString& group = {});
    void toggle_group_proxy(const QString& group);
    void show_group_help();

    QString current_group() const { return current_; }

    // The two input boxes, replaceable by tests: a text (none when cancelled) and a choice from a list.
    std::function<std::optional<QString>(const QString& title, const QString& label, const QString& text)> ask_text;
    std::function<std::optional<int>(const QString& title, const QString& label, const QStringList& items,
                                     int current)>
        ask_item;

    QLineEdit* name_edit = nullptr;
    QTableWidget* group_table = nullptr;

protected:
    bool event(QEvent* event) override;

private:
    std::vector<Account> group_accounts(const QString& group);
    // Closes the browsers of the group's accounts; false (after the box) when one of them has a job.
    bool close_group_browsers(const std::vector<Account>& accounts, const QString& refusal_title);

    JsonStore& store_;
    AccountCentreServices services_;
    std::function<void()> refresh_accounts_;
    QString current_ = DEFAULT_GROUP_NAME;
};

}  // namespace qv
