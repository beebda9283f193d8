#pragma once
// The text of the pre-run check's report box.
#include <optional>
#include <vector>

#include <QString>
#include <QStringList>

namespace qv {

struct LoginCheckLine {
    QString name;
    bool ok = false;
    QString detail;
};

// `results` is empty when no account was checked (an error was collected first).
QString build_preflight_report(const QStringList& errors, int account_count,
                               const std::optional<std::vector<LoginCheckLine>>& results, int workbook_count);

}  // namespace qv
