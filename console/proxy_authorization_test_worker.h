#pragma once
// The whitelist-service test on a thread of its own: the full proxy test of one account's effective proxy, which
// stores its result. An interruption request ends it at its next step, storing nothing.
#include <QThread>
#include <QVariant>

#include "core/base/records.h"

namespace qv {

class ProxyValidation;

class ProxyAuthorizationTestWorker : public QThread {
    Q_OBJECT
public:
    ProxyAuthorizationTestWorker(ProxyValidation& proxies, Account account, QObject* parent);

signals:
    // Every field of the saved proxy, as a QVariantMap.
    void succeeded(const QVariant& proxy_data);
    void failed(const QString& message);

protected:
    void run() override;

private:
    ProxyValidation& proxies_;
    Account account_;
};

}  // namespace qv
