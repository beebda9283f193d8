/*
 * Builds the whole report as one string in a fixed order: Chrome state, account count, workbook
 * count, a line for each login check, then the errors to deal with. The login part and the error
 * part depend on separate inputs, so a report can carry either, both or neither.
 */
#include "console/preflight_report.h"

#include <algorithm>

namespace qv {

QString build_preflight_report(const QStringList& errors, int account_count,
                               const std::optional<std::vector<LoginCheckLine>>& results, int workbook_count) {
    // Chrome's state is inferred from the error texts: one message containing "Chrome", in exactly
    // that case, marks it 异常. Rewording those messages can therefore change the first line.
    const bool chrome_failed = std::any_of(errors.begin(), errors.end(),
                                           [](const QString& e) { return e.contains(QStringLiteral("Chrome")); });
    QString text = chrome_failed ? QStringLiteral("Chrome：异常") : QStringLiteral("Chrome：正常");
    text += QStringLiteral("\n账号：%1 个").arg(account_count);
    // A present but empty vector still prints a count of 0 and, below, the section heading;
    // nullopt leaves both out.
    if (results) {
        const auto ok = std::count_if(results->begin(), results->end(), [](const LoginCheckLine& r) { return r.ok; });
        text += QStringLiteral("（实际登录正常 %1 个）").arg(ok);
    }
    text += QStringLiteral("\n任务表格：%1 个\n").arg(workbook_count);
    if (results) {
        text += QStringLiteral("\n逐账号登录检测：");
        for (const auto& r : *results) {
            text += QStringLiteral("\n%1 %2：%3").arg(r.ok ? QStringLiteral("✓") : QStringLiteral("✗"), r.name, r.detail);
        }
    }
    if (!errors.isEmpty()) {
        text += QStringLiteral("\n需要处理：");
        for (const auto& e : errors) text += QStringLiteral("\n") + e;
    }
    return text;
}

}  // namespace qv
