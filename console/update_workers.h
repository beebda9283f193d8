#pragma once
// The update check and the package download, each one call of the update client on a thread of its own. An
// interruption request ends the call at its next poll (the window's close); nothing else stops them.
#include <filesystem>

#include <QMetaType>
#include <QThread>
#include <QVariant>

#include "console/update_client.h"

namespace qv {

class UpdateCheckWorker : public QThread {
    Q_OBJECT
public:
    UpdateCheckWorker(const IncrementalUpdateClient& client, QObject* parent);

signals:
    // An UpdateRelease, or an invalid QVariant when there is nothing to install.
    void succeeded(const QVariant& release);
    void failed(const QString& message);

protected:
    void run() override;

private:
    const IncrementalUpdateClient& client_;
};

class UpdateDownloadWorker : public QThread {
    Q_OBJECT
public:
    UpdateDownloadWorker(const IncrementalUpdateClient& client, UpdateRelease release,
                         std::filesystem::path cache_dir, QObject* parent);

signals:
    void progress(qint64 received, qint64 total);  // total 0: not known
    void succeeded(const QString& package_path);
    void failed(const QString& message);

protected:
    void run() override;

private:
    const IncrementalUpdateClient& client_;
    const UpdateRelease release_;
    const std::filesystem::path cache_dir_;
};

}  // namespace qv

Q_DECLARE_METATYPE(qv::UpdateRelease)
