/*
 * Wraps one proxy test in a callable that owns its account: it resolves the account's proxy, runs
 * the test and returns the stored record as a variant. Failures leave it as exceptions for the
 * task to handle.
 */
#include "console/proxy_authorization_test_work.h"

#include <QJsonDocument>

#include "core/proxy/proxy_validation.h"

namespace qv {

BackgroundTask::Work proxy_authorization_test_work(ProxyValidation& proxies, Account account) {
    return [&proxies, account = std::move(account)](TaskControl& control) -> QVariant {
        const std::optional<ProxyEndpoint> proxy = proxies.proxy_for(account);
        if (!proxy) throw std::runtime_error("该快手账号没有绑定可检测的代理IP。");
        proxies.test_proxy(*proxy, control.cancelled());
        // `proxy` is a const copy from before the test, so the result has to be read back.
        const std::optional<ProxyEndpoint> saved = proxies.proxy_for(account);
        if (!saved) throw std::runtime_error("代理检测结果没有保存成功。");
        return QJsonDocument::fromJson(QByteArray::fromStdString(saved->to_json().dump())).toVariant();
    };
}

}  // namespace qv
