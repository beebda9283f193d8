#pragma once
// What the frame reads of the account and task services for the dashboard and the pre-run check. The start
// wires the real services; tests hand in their own.
#include <functional>
#include <string>
#include <vector>

#include <QString>

#include "console/dashboard.h"
#include "console/preflight_report.h"

namespace qv {

struct AccountBrief {
    QString name;
    QString status;
    QString profile_dir;
};

struct ConsoleServices {
    // Path of the browser; throws std::exception whose text is the finished message when none is found.
    std::function<std::string()> chrome_path;
    // Stored accounts in store order.
    std::function<std::vector<AccountBrief>()> accounts;
    // Confirms one account's login (saving its new state) and answers the report line.
    std::function<LoginCheckLine(const AccountBrief&)> validate_login;
    std::function<int()> task_workbook_count;
    // Everything the dashboard shows; `headless` is filled in by the window.
    std::function<DashboardInput()> dashboard_input;
};

}  // namespace qv
