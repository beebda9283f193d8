#pragma once
// The operator's run log line "[HH:MM:SS] message" and its file "assets/运行日志.txt".
#include <filesystem>

#include <QString>
#include <QTime>

namespace qv {

QString format_log_line(const QString& message, const QTime& time = QTime::currentTime());

// Appends `line` and a line feed as one write in append mode (worker processes append to the same file at
// once). Creates missing folders. Returns false on any file error; the caller shows the line anyway.
bool append_run_log_file(const std::filesystem::path& file, const QString& line);

}  // namespace qv
