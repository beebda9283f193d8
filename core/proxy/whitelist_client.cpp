/*
 * Talks to the proxy authorization service and finds out the machine's public IP. authorize posts
 * that IP, an account label and the proxy's details, accepts only an explicit yes, and returns a
 * copy of the requested proxy with the service's expiry, exit IP and location filled in. Requests
 * go out directly, not through the proxy being authorized, because the service has to whitelist
 * the machine's own address. Nothing is stored here: the caller receives the updated record or an
 * exception with a finished message.
 */
#include "core/proxy/whitelist_client.h"

#include <algorithm>
#include <chrono>

#include "core/base/endpoints.h"
#include "core/base/json_values.h"
#include "core/base/local_secret.h"
#include "core/proxy/proxy_location.h"
#include "core/proxy/proxy_text.h"
#include "core/base/url_split.h"

namespace qv {

namespace {

using namespace std::chrono_literals;

// The order of the keys is their precedence, and a blank value counts as missing: with "expiresAt"
// blank and "expireTime" filled, the latter is returned.
std::string first_text(const nlohmann::ordered_json& doc, std::initializer_list<const char*> keys) {
    for (const char* key : keys) {
        std::string value = trimmed(json_member_text(doc, key));
        if (!value.empty()) return value;
    }
    return {};
}

// Only an unmistakable yes counts: a refusal spelled "false" or "0" must not pass for a whitelist entry.
bool is_authorized(const nlohmann::ordered_json& doc) {
    auto it = doc.find("authorized");
    if (it == doc.end()) return false;
    if (it->is_boolean()) return it->get<bool>();
    if (it->is_number()) return it->get<double>() != 0.0;
    // Of the strings only "true" counts, in any case and with blanks around it; "1" and "yes" are
    // refused, although the number 1 is accepted above.
    if (it->is_string()) return lower_ascii(trimmed(it->get<std::string>())) == "true";
    return false;
}

std::string refusal_code(const nlohmann::ordered_json& doc, long status) {
    auto it = doc.find("code");
    // Null, empty text, 0 and false all count as no code, and the HTTP status stands in: code 0 in
    // a 403 answer gives "HTTP_403".
    bool absent = it == doc.end() || it->is_null() || (it->is_string() && it->get<std::string>().empty()) ||
                  (it->is_number() && it->get<double>() == 0.0) || (it->is_boolean() && !it->get<bool>());
    if (absent) return "HTTP_" + std::to_string(status);
    return json_text(*it);
}

}  // namespace

// Runs while the client is constructed, so a client with an unusable address does not come into
// being. Trailing slashes go because authorize appends a path that begins with one.
std::string ProxyAuthorizationClient::checked_service_url(const std::string& url) {
    std::string base = trimmed(url);
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (base.empty()) throw ProxyInputError("请填写代理授权服务地址。");
    if (!is_https_or_local_address(base))
        throw ProxyInputError("本地测试可使用 HTTP；正式代理授权服务必须使用 HTTPS。");
    return base;
}

// The read timeout has a floor of three seconds: 1.5 becomes 3.0, while 4.5 is kept and later sent
// as 4500 ms. A null http selects the client's own HttpClient.
ProxyAuthorizationClient::ProxyAuthorizationClient(const std::string& base_url, const HttpClient* http,
                                                   double timeout_seconds)
    : base_url_(checked_service_url(base_url)), http_(http ? http : &own_http_),
      timeout_(std::max(3.0, timeout_seconds)) {}

std::string ProxyAuthorizationClient::detect_public_ip() const {
    std::string last_error;
    // The second service is asked when the first throws or answers with something other than an
    // IP. If both fail, only the second one's error appears in the message.
    for (const std::string& echo : {endpoints().public_ip_echo, endpoints().public_ip_echo_v4}) {
        try {
            HttpRequest request;
            request.url = echo;
            request.query = {{"format", "json"}};
            request.connect_timeout = 5s;
            request.read_timeout = 10s;
            request.proxy = HttpProxy::direct();
            auto doc = http_->get_json(request);
            std::string ip = doc.is_object() ? trimmed(json_member_text(doc, "ip")) : std::string();
            if (is_ip_literal(ip)) return ip;
            last_error = "出口IP接口返回的不是IP地址：" + ip;
        } catch (const std::exception& e) {
            last_error = e.what();
        }
    }
    throw std::runtime_error("无法读取本机公网出口IP：" + last_error);
}

ProxyEndpoint ProxyAuthorizationClient::authorize(const std::string& account_label,
                                                  const std::optional<std::string>& public_ip,
                                                  const ProxyEndpoint& requested_proxy) const {
    const std::string label = trimmed(account_label);
    if (label.empty()) throw ProxyInputError("快手账号名称为空，无法分配代理IP。");
    // A given IP saves the detection request; without one it is read here. Both pass the same
    // format check before anything is sent.
    const std::string ip = trimmed(public_ip ? *public_ip : detect_public_ip());
    if (!is_ip_literal(ip)) throw ProxyInputError("本机公网出口IP格式无效。");

    const std::string protocol = lower_ascii(trimmed(requested_proxy.protocol));
    nlohmann::ordered_json body;
    body["publicIp"] = ip;
    body["accountLabel"] = label;
    // The stored secret is unprotected only in password mode, and the body then carries the
    // password in clear text. This relies on the base address having passed the HTTPS-or-local
    // check.
    body["requestedProxy"] = {
        {"protocol", protocol.empty() ? "http" : protocol},
        {"host", trimmed(requested_proxy.host)},
        {"port", requested_proxy.port},
        {"username", trimmed(requested_proxy.username)},
        {"password", requested_proxy.auth_mode == "username_password"
                         ? unprotect_local_secret(requested_proxy.password_secret)
                         : std::string()},
    };

    HttpResponse response;
    nlohmann::ordered_json doc;
    try {
        HttpRequest request;
        request.method = "POST";
        request.url = base_url_ + "/api/client/whitelist/check";
        request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
        // Invalid UTF-8 is replaced, since the strict default of dump would throw on a label or
        // name with broken bytes.
        request.body = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        request.connect_timeout = 5s;
        request.read_timeout = std::chrono::milliseconds(static_cast<long long>(timeout_ * 1000));
        request.proxy = HttpProxy::direct();
        response = http_->send(request);
        // An empty body becomes an empty object, so a bare 403 is reported as a refusal with
        // "HTTP_403" and not as a JSON error. Any other non-object answer counts as a failed
        // connection.
        doc = trimmed(response.body).empty() ? nlohmann::ordered_json::object() : response.json();
        if (!doc.is_object()) throw std::runtime_error("返回的数据不是JSON对象");
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("代理授权服务连接失败：") + e.what());
    }
    // Both conditions matter: an error status refuses even when the body says yes, and a 200
    // without a clear yes is refused as well.
    if (response.status >= 400 || !is_authorized(doc)) {
        std::string message = trimmed(json_member_text(doc, "message"));
        throw std::runtime_error("代理授权失败（" + refusal_code(doc, response.status) + "）：" +
                                 (message.empty() ? std::string("代理白名单验证失败") : message));
    }

    ProxyEndpoint out = requested_proxy;
    const std::string provider = first_text(doc, {"provider"});
    out.status = "白名单已同步";
    out.status_detail = "本机出口IP " + ip + " 已同步到本软件代理白名单；服务提供方：" +
                        (provider.empty() ? std::string("代理管理后台") : provider);
    out.last_checked = now_seconds();
    const std::string expires = first_text(doc, {"expiresAt", "expireTime", "expires_at"});
    // An expiry already known is kept when the service names none, so a missing field does not
    // erase it.
    out.expires_at = expires.empty() ? trimmed(requested_proxy.expires_at) : expires;
    // This is the service's claim only; a passed test later replaces it with the exit IP actually
    // measured.
    if (std::string exit_ip = first_text(doc, {"exitIp", "proxyIp"}); !exit_ip.empty()) out.last_ip = exit_ip;
    IpLocation location;
    location.country = first_text(doc, {"country"});
    // Each part falls back on its own, so an answer with only a city keeps the known country and
    // region. If no label can be formed, the location fields stay as they were in the request.
    if (location.country.empty()) location.country = requested_proxy.detected_country;
    location.region = first_text(doc, {"region", "province"});
    if (location.region.empty()) location.region = requested_proxy.detected_region;
    location.city = first_text(doc, {"city"});
    if (location.city.empty()) location.city = requested_proxy.detected_city;
    if (std::string label_text = format_ip_location(location); !label_text.empty()) {
        out.region = label_text;
        out.detected_country = location.country;
        out.detected_region = location.region;
        out.detected_city = location.city;
    }
    return out;
}

}  // namespace qv
