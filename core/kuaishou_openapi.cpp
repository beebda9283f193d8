/*
 * Client for an HTTP gateway in front of the video platform's open interface. The constructor
 * validates the configured address once, and the public operations then go through request, which
 * builds the URL, sends JSON and turns failures into KuaishouGatewayError. The operations mostly
 * return just the "data" part of the reply. Apart from the configuration no state is kept between
 * calls.
 */
#include "core/kuaishou_openapi.h"

#include <algorithm>
#include <cctype>

#include "core/platform_config.h"

namespace qv {
namespace {

using json = nlohmann::ordered_json;

std::string lower(std::string text) {
    // The unsigned char parameter matters: tolower is undefined for negative values, which plain
    // char can produce for non-ASCII bytes.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// The host of an absolute URL, lower-cased, without brackets, user information or port.
std::string url_host(const std::string& url, std::string& scheme) {
    const std::size_t colon = url.find("://");
    if (colon == std::string::npos) return "";
    scheme = lower(url.substr(0, colon));
    std::string authority = url.substr(colon + 3);
    // The path, query and fragment are cut off before the search for "@", so an "@" in the path is
    // not mistaken for the end of user information.
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const std::size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
    // An IPv6 address contains colons itself, so it is read up to the closing bracket:
    // "[::1]:8080" gives "::1".
    if (authority.starts_with("[")) return lower(authority.substr(1, authority.find(']') - 1));
    return lower(authority.substr(0, authority.find(':')));
}

// Trims the address and returns the configuration only if it passes. HTTPS is accepted for any
// host, plain HTTP only for the three loopback names; an address without "://" yields no host and
// is refused.
KuaishouGatewayConfig checked(KuaishouGatewayConfig config) {
    auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
    std::string& url = config.base_url;
    url.erase(url.begin(), std::find_if_not(url.begin(), url.end(), blank));
    url.erase(std::find_if_not(url.rbegin(), url.rend(), blank).base(), url.end());
    if (url.empty()) throw KuaishouGatewayError("快手开放平台网关地址不能为空。");
    std::string scheme;
    const std::string host = url_host(url, scheme);
    const bool local = host == "localhost" || host == "127.0.0.1" || host == "::1";
    if (host.empty() || !(scheme == "https" || (scheme == "http" && local))) {
        throw KuaishouGatewayError("快手开放平台网关必须使用 HTTPS；本机地址可使用 HTTP。");
    }
    return config;
}

}  // namespace

// Validation runs while the member is initialised, so a gateway object with a refused address
// never comes into being.
KuaishouOpenApiGateway::KuaishouOpenApiGateway(KuaishouGatewayConfig config) : config_(checked(std::move(config))) {}

json KuaishouOpenApiGateway::request(const std::string& method, const std::string& path, HttpFields query,
                                     const json* body) const {
    std::string url = config_.base_url;
    while (!url.empty() && url.back() == '/') url.pop_back();
    // Exactly one slash joins base and path, whatever either brings along. For a path of slashes
    // only, find_first_not_of gives npos, and min turns that into the length, so substr returns ""
    // instead of throwing.
    url += "/" + path.substr(std::min(path.size(), path.find_first_not_of('/')));

    HttpRequest request;
    request.method = method;
    request.url = url;
    request.query = std::move(query);
    request.headers = {{"Accept", "application/json"},
                       {"User-Agent", std::string(APP_NAME) + "/" + std::string(APP_VERSION)}};
    if (body) {
        request.headers.emplace_back("Content-Type", "application/json");
        // Invalid UTF-8 in a string is replaced by the Unicode replacement character; the default
        // handler would throw.
        request.body = body->dump(-1, ' ', false, json::error_handler_t::replace);
    }
    request.connect_timeout = std::chrono::seconds(config_.timeout);
    request.read_timeout = std::chrono::seconds(config_.timeout);

    json reply;
    try {
        const HttpResponse response = HttpClient().send(request);
        raise_for_status(response);
        reply = response.json();
    } catch (const HttpError& e) {
        throw KuaishouGatewayError(std::string("快手开放平台网关请求失败：") + e.what());
    }
    if (!reply.is_object()) throw KuaishouGatewayError("快手开放平台网关返回格式不正确");
    // Only an explicit boolean false counts as failure. A reply without "success", or with a value
    // of another type there, passes as a result.
    if (auto success = reply.find("success"); success != reply.end() && success->is_boolean() && !success->get<bool>()) {
        auto message = reply.find("message");
        std::string text;
        if (message != reply.end() && !message->is_null()) {
            // A message that is no string is shown as its JSON text, so its details are not lost.
            text = message->is_string() ? message->get<std::string>() : message->dump();
        }
        throw KuaishouGatewayError(text.empty() ? "快手接口调用失败" : text);
    }
    return reply;
}

namespace {

// A missing or null "data" becomes an empty object; any other value is returned as it is, whatever
// its type.
json data_of(const json& reply) {
    auto data = reply.find("data");
    return data == reply.end() || data->is_null() ? json::object() : *data;
}

std::string url_member(const json& object) {
    if (!object.is_object()) return "";
    auto url = object.find("url");
    if (url == object.end() || !url->is_string()) return "";
    return url->get<std::string>();
}

}  // namespace

std::string KuaishouOpenApiGateway::authorization_url(const std::string& callback_url, const std::string& state) const {
    const json body = {{"callback_url", callback_url}, {"state", state}};
    const json reply = request("POST", "/api/client/kuaishou/oauth/url", {}, &body);
    // The address may stand at the top level of the reply or inside "data", and the top level
    // wins. If neither holds a string, the result is "", so the caller has to check for it.
    std::string url = url_member(reply);
    return url.empty() ? url_member(data_of(reply)) : url;
}

json KuaishouOpenApiGateway::account_info(const std::string& account_key) const {
    return data_of(request("GET", "/api/client/kuaishou/account", {{"account_key", account_key}}, nullptr));
}

json KuaishouOpenApiGateway::publish_video(const std::string& account_key, const json& task) const {
    const json body = {{"account_key", account_key}, {"task", task}};
    return data_of(request("POST", "/api/client/kuaishou/video/publish", {}, &body));
}

json KuaishouOpenApiGateway::video_status(const std::string& account_key, const std::string& photo_id) const {
    return data_of(request("GET", "/api/client/kuaishou/video/status",
                           {{"account_key", account_key}, {"photo_id", photo_id}}, nullptr));
}

}  // namespace qv
