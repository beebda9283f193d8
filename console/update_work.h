#pragma once
// The update check and the package download as background work, each one call of the update client that stops at
// its next poll when asked. The check ends with an UpdateRelease or an invalid QVariant (nothing to install); the
// download reports its status text and ends with the package path.
#include <cstdint>
#include <filesystem>

#include <QMetaType>
#include <QString>

#include "console/background_task.h"
#include "updater/client/update_client.h"

namespace qv {

// `client` must outlive the work.
BackgroundTask::Work update_check_work(const IncrementalUpdateClient& client);
BackgroundTask::Work update_download_work(const IncrementalUpdateClient& client, UpdateRelease release,
                                          std::filesystem::path cache_dir);

// "x.y MB" of a byte count (MiB, one decimal).
QString mebibytes_text(std::uint64_t bytes);
// The status text of a download's progress; total 0: not known.
QString update_progress_text(qint64 received, qint64 total);

}  // namespace qv

Q_DECLARE_METATYPE(qv::UpdateRelease)
