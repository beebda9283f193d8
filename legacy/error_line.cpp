/*
 * Formats failure and pane lines; the time stamp is taken when the line is made, not when it is
 * shown.
 */
#include "legacy/error_line.h"

#include <QDateTime>

namespace qv::legacy {

QString error_line(int source_line, const QString& message) {
    // The message goes in last, so a "%1" inside it stays as it is.
    return QStringLiteral("error line:%1-%2").arg(source_line).arg(message);
}

QString time_stamp() { return QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")); }

QString stamped(const QString& text) { return time_stamp() + QLatin1Char(' ') + text; }

}  // namespace qv::legacy
