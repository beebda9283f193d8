#include "core/devtools/devtools_transport.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace qv {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

WebSocketTransport::WebSocketTransport(asio::io_context& ioc) : ws_(ioc) {}

void WebSocketTransport::async_connect(const std::string& host, const std::string& port, const std::string& path,
                                       std::chrono::milliseconds timeout, WriteHandler done) {
    beast::error_code ec;
    auto ip = asio::ip::make_address(host == "localhost" ? "127.0.0.1" : host, ec);
    if (ec) {
        done(ec);
        return;
    }
    tcp::endpoint endpoint(ip, static_cast<unsigned short>(std::stoi(port)));
    auto& stream = beast::get_lowest_layer(ws_);
    stream.expires_after(timeout);
    stream.async_connect(endpoint, [this, host, port, path, done = std::move(done)](beast::error_code ec) {
        if (ec) {
            done(ec);
            return;
        }
        ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
            req.set(beast::http::field::user_agent, "Quorvane");
        }));
        ws_.read_message_max(MAX_DEVTOOLS_MESSAGE);
        ws_.async_handshake(host + ":" + port, path, [this, done](beast::error_code ec) {
            if (!ec) {
                beast::get_lowest_layer(ws_).expires_never();
                ws_.text(true);
            }
            done(ec);
        });
    });
}

void WebSocketTransport::async_read(ReadHandler done) {
    ws_.async_read(buffer_, [this, done = std::move(done)](beast::error_code ec, std::size_t) {
        std::string text;
        if (!ec) {
            text = beast::buffers_to_string(buffer_.data());
            buffer_.consume(buffer_.size());
        }
        done(ec, std::move(text));
    });
}

void WebSocketTransport::async_write(const std::string& message, WriteHandler done) {
    ws_.async_write(asio::buffer(message), [done = std::move(done)](beast::error_code ec, std::size_t) { done(ec); });
}

void WebSocketTransport::close() {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
}

}  // namespace qv
