/*
 * Runs the update client's check and download on threads of their own. Each run makes one blocking
 * client call, hands it the interruption flag as a function to poll, and emits succeeded with the
 * result or failed with the error text.
 */
#include "console/update_workers.h"

namespace qv {

UpdateCheckWorker::UpdateCheckWorker(const IncrementalUpdateClient& client, QObject* parent)
    : QThread(parent), client_(client) {
    qRegisterMetaType<UpdateRelease>();
}

// Runs on the new thread, while the worker object belongs to the thread that created it; with Qt's
// default connection type, receivers living there get the signals through their event loop.
void UpdateCheckWorker::run() {
    try {
        const std::optional<UpdateRelease> release = client_.check([this] { return isInterruptionRequested(); });
        emit succeeded(release ? QVariant::fromValue(*release) : QVariant());
    } catch (const std::exception& e) {
        emit failed(QString::fromUtf8(e.what()));
    }
}

UpdateDownloadWorker::UpdateDownloadWorker(const IncrementalUpdateClient& client, UpdateRelease release,
                                           std::filesystem::path cache_dir, QObject* parent)
    : QThread(parent), client_(client), release_(std::move(release)), cache_dir_(std::move(cache_dir)) {}

void UpdateDownloadWorker::run() {
    // An exception that left run would end the whole program, so errors become the failed signal.
    try {
        const std::filesystem::path package = client_.download(
            release_, cache_dir_,
            [this](std::uint64_t received, std::uint64_t total) {
                emit progress(static_cast<qint64>(received), static_cast<qint64>(total));
            },
            [this] { return isInterruptionRequested(); });
        emit succeeded(QString::fromStdString(package.string()));
    } catch (const std::exception& e) {
        emit failed(QString::fromUtf8(e.what()));
    }
}

}  // namespace qv
