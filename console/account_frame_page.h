#pragma once
// The account page's frame: toolbar, account table and pager, and the table's compact and wide layouts. The
// account centre builds on it and connects the buttons to its operations.
#include <set>

#include <QString>

#include "console/console_page.h"

class QComboBox;
class QPushButton;
class QTableWidget;

namespace qv {

class PaginationBar;

class AccountFramePage : public ConsolePage {
public:
    QWidget* build(PageHost& host) override;
    void layout_changed(bool wide) override;

    QComboBox* account_group = nullptr;
    QPushButton* group_manager_button = nullptr;
    QPushButton* toggle_all_button = nullptr;
    QPushButton* batch_group_btn = nullptr;
    QPushButton* proxy_manager_button = nullptr;
    QPushButton* add_account_button = nullptr;
    QPushButton* import_legacy_button = nullptr;
    QPushButton* reread_account_btn = nullptr;
    QTableWidget* account_table = nullptr;
    PaginationBar* account_pagination = nullptr;
    std::set<QString> account_selected_profiles;
    std::set<QString> account_known_profiles;
};

}  // namespace qv
