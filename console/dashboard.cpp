/*
 * Derives the dashboard from its input alone: totals over the workbooks first, then one row per
 * account, built by searching the workbooks for its name.
 */
#include "console/dashboard.h"

#include <algorithm>

#include <QFileInfo>

namespace qv {

DashboardFigures compute_dashboard(const DashboardInput& input) {
    DashboardFigures figures;
    // Without a counter function the counts are 0.
    auto today = [&](const QString& workbook, const QString& account) {
        return input.today_count ? input.today_count(workbook, account) : 0;
    };
    for (const auto& workbook : input.workbooks) {
        // Counts the names listed in the batches, so a name with no stored account adds to this
        // total but gets no row.
        for (const auto& name : workbook.account_names) figures.published_today += today(workbook.path, name);
    }
    figures.logged_in_accounts = static_cast<int>(std::count_if(
        input.accounts.begin(), input.accounts.end(),
        [](const DashboardAccount& a) { return a.status == QStringLiteral("登录正常"); }));
    figures.workbooks = static_cast<int>(input.workbooks.size());

    const QString mode = input.headless ? QStringLiteral("无窗口") : QStringLiteral("可视");
    for (const auto& account : input.accounts) {
        QStringList stems;
        int today_total = 0;
        int limit_total = 0;
        for (const auto& workbook : input.workbooks) {
            if (!workbook.account_names.contains(account.name)) continue;
            stems << QFileInfo(workbook.path).completeBaseName();
            today_total += today(workbook.path, account.name);
            // A missing daily_count counts as 5 and anything below 1 as 1: workbooks with 3, none
            // and 0 give a limit of 9.
            limit_total += std::max(1, workbook.daily_count.value_or(5));
        }
        DashboardRow row;
        row.account = account.name;
        if (stems.isEmpty()) {
            row.current_task = QStringLiteral("暂无任务");
            row.progress = QStringLiteral("0 / 0");
        } else {
            // Two names at most; a third only adds the ellipsis, while the progress still covers
            // every matching workbook.
            row.current_task = stems.mid(0, 2).join(QStringLiteral("、"));
            if (stems.size() > 2) row.current_task += QStringLiteral("…");
            row.progress = QStringLiteral("%1 / %2").arg(today_total).arg(limit_total);
        }
        row.status = account.status;
        row.browser_mode = mode;
        figures.rows.push_back(row);
    }
    return figures;
}

}  // namespace qv
