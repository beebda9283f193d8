#include "core/devtools/devtools_discovery.h"

#include "core/devtools/devtools_error.h"
#include "core/net/http_client.h"
#include "platform/json_depth.h"

namespace qv {

nlohmann::json devtools_http_json(int port, const std::string& path, std::chrono::milliseconds timeout) {
    HttpRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(port) + path;
    req.proxy = HttpProxy::direct();  // the local browser, never through a proxy
    req.connect_timeout = timeout;
    req.read_timeout = timeout;
    req.total_timeout = timeout;
    req.follow_redirects = false;
    HttpResponse res;
    try {
        res = HttpClient().send(req);
    } catch (const HttpError& e) {
        throw DevToolsError(DevToolsError::Kind::Disconnected, "浏览器调试接口没有响应：" + req.url + "：" + e.what());
    }
    if (res.status >= 400)
        throw DevToolsError(DevToolsError::Kind::Protocol,
                            "浏览器调试接口返回 HTTP " + std::to_string(res.status) + "：" + req.url);
    // Nesting is checked before parsing, so a body that is too deep never reaches the parser. It
    // becomes the same discarded value that a failed parse gives with exceptions turned off.
    auto body = json_depth_within(res.body) ? nlohmann::json::parse(res.body, nullptr, false)
                                            : nlohmann::json(nlohmann::json::value_t::discarded);
    if (body.is_discarded()) throw DevToolsError(DevToolsError::Kind::Protocol, "浏览器调试接口返回的不是 JSON：" + req.url);
    return body;
}

std::vector<DevToolsTarget> devtools_page_targets(int port, std::chrono::milliseconds timeout) {
    auto list = devtools_http_json(port, "/json/list", timeout);
    std::vector<DevToolsTarget> out;
    if (!list.is_array()) return out;
    // A missing or non-string field reads as empty, so a page without a socket address is still
    // listed.
    auto text = [](const nlohmann::json& t, const char* key) {
        auto it = t.find(key);
        return it != t.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    for (auto& t : list) {
        if (!t.is_object() || text(t, "type") != "page") continue;
        out.push_back({text(t, "id"), "page", text(t, "url"), text(t, "title"), text(t, "webSocketDebuggerUrl")});
    }
    return out;
}

}  // namespace qv
