/*
 * Wraps a JSON web gateway in calls for the authorisation address, the account, publishing and
 * video status. Each picks a path and arguments and goes through request(), which builds the URL,
 * sends it, and rejects HTTP errors, replies that are not an object and replies marked
 * unsuccessful. data_of or url_member then takes out the payload, so callers do not see the
 * envelope. The base address is checked once, in the constructor.
 */
#include "core/net/kuaishou_openapi.h"

#include <algorithm>

#include "core/base/platform_config.h"
#include "core/base/unicode_text.h"
#include "core/base/url_split.h"

namespace qv {
namespace {

using json = nlohmann::ordered_json;

KuaishouGatewayConfig checked(KuaishouGatewayConfig config) {
    config.base_url = trim(config.base_url);
    const std::string& url = config.base_url;
    if (url.empty()) throw KuaishouGatewayError("快手开放平台网关地址不能为空。");
    if (!is_https_or_local_address(url)) {
        throw KuaishouGatewayError("快手开放平台网关必须使用 HTTPS；本机地址可使用 HTTP。");
    }
    return config;
}

}  // namespace

// The check runs in the initialiser, so a rejected address throws before a gateway object exists.
KuaishouOpenApiGateway::KuaishouOpenApiGateway(KuaishouGatewayConfig config) : config_(checked(std::move(config))) {}

json KuaishouOpenApiGateway::request(const std::string& method, const std::string& path, HttpFields query,
                                     const json* body) const {
    std::string url = config_.base_url;
    while (!url.empty() && url.back() == '/') url.pop_back();
    // Exactly one '/' joins the two parts. A path of slashes only gives npos, which min turns into
    // the path's length, so substr returns empty text instead of throwing.
    url += "/" + path.substr(std::min(path.size(), path.find_first_not_of('/')));

    HttpRequest request;
    request.method = method;
    request.url = url;
    request.query = std::move(query);
    request.headers = {{"Accept", "application/json"},
                       {"User-Agent", std::string(APP_NAME) + "/" + std::string(APP_VERSION)}};
    if (body) {
        request.headers.emplace_back("Content-Type", "application/json");
        // Invalid UTF-8 is replaced, where the default handler would throw.
        request.body = body->dump(-1, ' ', false, json::error_handler_t::replace);
    }
    // The same span limits connecting and each silent stretch separately; the call as a whole has
    // no limit and may take longer.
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
    // Only a boolean false counts as failure: a missing flag, or one of another type, passes.
    if (auto success = reply.find("success");
        success != reply.end() && success->is_boolean() && !success->get<bool>()) {
        auto message = reply.find("message");
        std::string text;
        if (message != reply.end() && !message->is_null()) {
            text = message->is_string() ? message->get<std::string>() : message->dump();
        }
        throw KuaishouGatewayError(text.empty() ? "快手接口调用失败" : text);
    }
    return reply;
}

namespace {

json data_of(const json& reply) {
    // Missing and null data both become an empty object; other types, arrays included, are
    // returned as they are, so url_member tests the type again.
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
    // The url may sit at the top level or inside data; the top one wins unless it is empty. With
    // neither, the caller gets empty text, not an error.
    const json reply = request("POST", "/api/client/kuaishou/oauth/url", {}, &body);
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
