#pragma once
// The dashboard's figures and rows, computed from what the state store holds; no task workbook is opened.
#include <functional>
#include <optional>
#include <vector>

#include <QString>
#include <QStringList>

namespace qv {

struct DashboardAccount {
    QString name;
    QString status;  // login state text
};

struct DashboardWorkbook {
    QString path;
    QStringList account_names;     // from the workbook's task batch
    std::optional<int> daily_count;  // the batch's daily_count setting, when it has one
};

struct DashboardInput {
    std::vector<DashboardAccount> accounts;    // store order
    std::vector<DashboardWorkbook> workbooks;  // sorted paths
    // Today's publish count of one (workbook path, account name).
    std::function<int(const QString& workbook, const QString& account)> today_count;
    bool headless = true;
};

struct DashboardRow {
    QString account;
    QString current_task;
    QString progress;
    QString status;
    QString browser_mode;
};

struct DashboardFigures {
    int published_today = 0;
    int logged_in_accounts = 0;
    int workbooks = 0;
    QString success_rate = QStringLiteral("—");
    std::vector<DashboardRow> rows;
};

DashboardFigures compute_dashboard(const DashboardInput& input);

}  // namespace qv
