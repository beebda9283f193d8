#pragma once
// The window's one failure format: "error line:{source line}-{message}". Panes put a time stamp and a blank in
// front of it; "log.txt" takes it bare with a CRLF.
#include <QString>

namespace qv::legacy {

QString error_line(int source_line, const QString& message);
// Local date and time "yyyy-MM-dd HH:mm:ss" (19 characters).
QString time_stamp();
// A pane line: the time stamp, a blank and the text.
QString stamped(const QString& text);

}  // namespace qv::legacy
