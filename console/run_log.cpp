/*
 * Stamps each message with the time, emits the line to the attached views and appends it to the
 * log file. Views are reached through a signal, so the log keeps no list of them. The file is
 * opened and closed for each line.
 */
#include "console/run_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <QTextEdit>

namespace qv {

RunLog::RunLog(std::filesystem::path file, QObject* parent) : QObject(parent), file_(std::move(file)) {}

void RunLog::append(const QString& message) {
    const QString line = format_log_line(message);
    if (keep_lines_) kept_lines_ << line;
    emit line_added(line);
    append_run_log_file(file_, line);
}

namespace {

void show_line(QTextEdit* view, const QString& line) {
    view->append(line);
    view->moveCursor(QTextCursor::End);
    view->ensureCursorVisible();
}

}  // namespace

void RunLog::attach_view(QTextEdit* view) {
    for (const QString& line : kept_lines_) show_line(view, line);
    // With the view as context, the connection goes when the view does, so the captured pointer is
    // not used afterwards.
    connect(this, &RunLog::line_added, view, [view](const QString& line) { show_line(view, line); });
}

void RunLog::keep_lines_for_late_views() {
    keep_lines_ = true;
    kept_lines_.clear();
}

QString format_log_line(const QString& message, const QTime& time) {
    // Both values go in at once, so a "%1" in the message stays as typed.
    return QStringLiteral("[%1] %2").arg(time.toString(QStringLiteral("HH:mm:ss")), message);
}

bool append_run_log_file(const std::filesystem::path& file, const QString& line) {
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    const QByteArray bytes = line.toUtf8() + '\n';
    const char* data = bytes.constData();
    qsizetype left = bytes.size();
    bool ok = true;
    // A write may take only part: if 4 of 10 bytes go out, the next round sends the other 6.
    while (left > 0) {
        const ssize_t n = ::write(fd, data, static_cast<size_t>(left));
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        data += n;
        left -= n;
    }
    ::close(fd);
    return ok;
}

}  // namespace qv
