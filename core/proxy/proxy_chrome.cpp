/*
 * Turns an account's proxy record into Chrome's command-line switches. The record's own address is
 * checked first; then either that address or, for a proxy with credentials, the local relay's
 * address is put into the switch, followed by the bypass list built from fixed and configured
 * hosts.
 */
#include "core/proxy/proxy_chrome.h"

#include "core/base/endpoints.h"
#include "core/base/json_values.h"
#include "core/proxy/proxy_relay.h"
#include "core/proxy/proxy_text.h"
#include "core/base/records.h"

namespace qv {

std::string chrome_proxy_bypass_list() {
    std::string list =
        "clients2.google.com;*.googleapis.com;*.gvt1.com;accounts.google.com;www.google.com;"
        "android.clients.google.com";
    for (const auto& extra : endpoints().chrome_proxy_bypass_extra) list += ";" + extra;
    return list;
}

std::vector<std::string> chrome_proxy_arguments(const std::optional<ProxyEndpoint>& proxy, const std::string&) {
    if (!proxy || !proxy->enabled) return {};
    // Checked for relayed proxies too, before the relay is asked for an endpoint.
    const std::string own_address = proxy->server();
    // A host with ";" or blanks could add proxy rules of its own (even "direct://"), so it counts as unusable.
    if (own_address.empty() || !is_valid_proxy_host(trimmed(proxy->host))) throw ProxyInputError("账号绑定的代理IP配置不完整，已阻止使用本机直连启动。");
    // Chrome's proxy switch takes no user name or password, so the relay has to supply them
    // upstream.
    const std::string server =
        proxy->auth_mode == "username_password" ? proxy_bridges().endpoint(*proxy) : own_address;
    return {"--proxy-server=" + server,
            "--disable-background-networking",
            "--disable-component-update",
            "--disable-sync",
            "--disable-default-apps",
            "--metrics-recording-only",
            "--disable-domain-reliability",
            "--proxy-bypass-list=" + chrome_proxy_bypass_list()};
}

}  // namespace qv
