/*
 * Wraps the update client's check and download as work for background tasks, and formats sizes and
 * progress for display. The returned functions run later, so the download keeps its own copies of
 * the release and the cache folder. Neither catches exceptions: a client error leaves the work as
 * it is.
 */
#include "console/update_work.h"

#include <algorithm>

namespace qv {

QString mebibytes_text(std::uint64_t bytes) {
    return QString::number(static_cast<double>(bytes) / 1024.0 / 1024.0, 'f', 1) + QStringLiteral(" MB");
}

QString update_progress_text(qint64 received, qint64 total) {
    if (total > 0) {
        // Integer division rounds down, so 399 of 400 bytes gives 99 and 100 appears only when
        // everything has arrived. A negative count is raised to 0, and 500 of 400 is held at 100.
        const qint64 percent = std::min<qint64>(100, std::max<qint64>(0, received) * 100 / total);
        return QStringLiteral("正在下载差分更新：%1%").arg(percent);
    }
    return QStringLiteral("正在下载差分更新：") + mebibytes_text(static_cast<std::uint64_t>(std::max<qint64>(0, received)));
}

BackgroundTask::Work update_check_work(const IncrementalUpdateClient& client) {
    return [&client](TaskControl& control) -> QVariant {
        const std::optional<UpdateRelease> release = client.check(control.cancelled());
        return release ? QVariant::fromValue(*release) : QVariant();
    };
}

BackgroundTask::Work update_download_work(const IncrementalUpdateClient& client, UpdateRelease release,
                                          std::filesystem::path cache_dir) {
    return [&client, release = std::move(release), cache_dir = std::move(cache_dir)](TaskControl& control) -> QVariant {
        const std::filesystem::path package = client.download(
            release, cache_dir,
            [&control](std::uint64_t received, std::uint64_t total) {
                // The percentage in `done` of 100 when the total is known.
                const int percent = total > 0 ? static_cast<int>(std::min<std::uint64_t>(100, received * 100 / total)) : 0;
                // With an unknown total this reports 0 of 0, and the text shows the amount
                // received instead of a percentage.
                control.progress(update_progress_text(static_cast<qint64>(received), static_cast<qint64>(total)),
                                 percent, total > 0 ? 100 : 0);
            },
            control.cancelled());
        return QString::fromStdString(package.string());
    };
}

}  // namespace qv
