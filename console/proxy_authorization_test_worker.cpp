/*
 * Runs one proxy test in run() and reports through signals: the record read back after the test,
 * or the text of the exception that stopped it.
 */
#include "console/proxy_authorization_test_worker.h"

#include <QJsonDocument>

#include "core/proxy/proxy_validation.h"

namespace qv {

ProxyAuthorizationTestWorker::ProxyAuthorizationTestWorker(ProxyValidation& proxies, Account account,
                                                           QObject* parent)
    : QThread(parent), proxies_(proxies), account_(std::move(account)) {}

void ProxyAuthorizationTestWorker::run() {
    try {
        const std::optional<ProxyEndpoint> proxy = proxies_.proxy_for(account_);
        if (!proxy) throw std::runtime_error("该快手账号没有绑定可检测的代理IP。");
        // The test polls this callback, so a stop request takes effect only when the test next
        // asks.
        proxies_.test_proxy(*proxy, [this] { return isInterruptionRequested(); });
        const std::optional<ProxyEndpoint> saved = proxies_.proxy_for(account_);
        if (!saved) throw std::runtime_error("代理检测结果没有保存成功。");
        // The record goes through JSON text because Qt's parser then yields plain variant types.
        const QByteArray text = QByteArray::fromStdString(saved->to_json().dump());
        emit succeeded(QJsonDocument::fromJson(text).toVariant());
    } catch (const std::exception& e) {
        // An exception leaving run() would end the process, so it becomes a signal here.
        emit failed(QString::fromUtf8(e.what()));
    }
}

}  // namespace qv
