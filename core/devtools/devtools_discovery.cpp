#include "core/devtools/devtools_discovery.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/devtools/devtools_error.h"

namespace qv {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

nlohmann::json devtools_http_json(int port, const std::string& path, std::chrono::milliseconds timeout) {
    asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    http::request<http::empty_body> req(http::verb::get, path, 11);
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    beast::error_code result;
    tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
    // One deadline for the whole exchange.
    stream.expires_after(timeout);
    stream.async_connect(endpoint, [&](beast::error_code ec) {
        if (ec) {
            result = ec;
            return;
        }
        http::async_write(stream, req, [&](beast::error_code ec, std::size_t) {
            if (ec) {
                result = ec;
                return;
            }
            http::async_read(stream, buffer, res, [&](beast::error_code ec, std::size_t) { result = ec; });
        });
    });
    ioc.run();
    auto where = "http://127.0.0.1:" + std::to_string(port) + path;
    if (result) throw DevToolsError(DevToolsError::Kind::Disconnected, "浏览器调试接口没有响应：" + where + "：" + result.message());
    if (res.result_int() >= 400)
        throw DevToolsError(DevToolsError::Kind::Protocol,
                            "浏览器调试接口返回 HTTP " + std::to_string(res.result_int()) + "：" + where);
    auto body = nlohmann::json::parse(res.body(), nullptr, false);
    if (body.is_discarded()) throw DevToolsError(DevToolsError::Kind::Protocol, "浏览器调试接口返回的不是 JSON：" + where);
    return body;
}

std::vector<DevToolsTarget> devtools_page_targets(int port, std::chrono::milliseconds timeout) {
    auto list = devtools_http_json(port, "/json/list", timeout);
    std::vector<DevToolsTarget> out;
    if (!list.is_array()) return out;
    for (auto& t : list) {
        if (!t.is_object() || t.value("type", std::string()) != "page") continue;
        out.push_back({t.value("id", std::string()), "page", t.value("url", std::string()),
                       t.value("title", std::string()), t.value("webSocketDebuggerUrl", std::string())});
    }
    return out;
}

}  // namespace qv
