#pragma once
// The operator's run log: lines "[HH:MM:SS] message", shown in every log view and appended to
// "assets/运行日志.txt".
#include <filesystem>

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTime>

class QTextEdit;

namespace qv {

QString format_log_line(const QString& message, const QTime& time = QTime::currentTime());

// Appends `line` and a line feed as one write in append mode (worker processes append to the same file at
// once). Creates missing folders. Returns false on any file error; the caller shows the line anyway.
bool append_run_log_file(const std::filesystem::path& file, const QString& line);

// The console's one run log. Pages with a log view attach it; anything may append (on the GUI thread; other
// threads go through UiSignals::message).
class RunLog : public QObject {
    Q_OBJECT
public:
    explicit RunLog(std::filesystem::path file, QObject* parent = nullptr);

    // Formats the line, hands it to every view, then appends it to the file.
    void append(const QString& message);
    // Every later line goes to the end of `view` and stays in sight; the link ends with the view. Lines kept
    // for late views (below) are put in it first.
    void attach_view(QTextEdit* view);
    // From here on every line is also kept, so a view attached later still shows the lines before it: the log
    // views sit on pages that are built when first shown.
    void keep_lines_for_late_views();

    const std::filesystem::path& file() const { return file_; }

signals:
    void line_added(const QString& line);

private:
    std::filesystem::path file_;
    bool keep_lines_ = false;
    QStringList kept_lines_;
};

}  // namespace qv
