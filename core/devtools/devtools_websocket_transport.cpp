/*
 * Carries DevTools messages as WebSocket text messages over a plain TCP socket. Connecting is a
 * chain of handlers, the TCP connect and then the handshake, under one timer, and `done` gets the
 * result of the step that ends it. Later reads share one buffer, so only one read may be pending
 * at a time.
 */
#include "core/devtools/devtools_transport.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace qv {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

WebSocketTransport::WebSocketTransport(asio::io_context& ioc) : ws_(ioc), deadline_(ioc) {}

void WebSocketTransport::async_connect(const std::string& host, const std::string& port, const std::string& path,
                                       std::chrono::milliseconds timeout, WriteHandler done) {
    beast::error_code ec;
    // There is no name lookup: apart from "localhost", a host that is not a numeric address fails,
    // and `done` then runs before this function returns.
    auto ip = asio::ip::make_address(host == "localhost" ? "127.0.0.1" : host, ec);
    if (ec) {
        done(ec);
        return;
    }
    tcp::endpoint endpoint(ip, static_cast<unsigned short>(std::stoi(port)));
    // A connect or handshake still going at the deadline ends with the socket closed under it.
    // The timer's handler may already be queued when the handshake ends in time: `connecting_` keeps it from
    // closing a connection that has just been made.
    connecting_ = true;
    deadline_.expires_after(timeout);
    deadline_.async_wait([this](beast::error_code ec) {
        if (!ec && connecting_) close();
    });
    ws_.next_layer().async_connect(endpoint, [this, host, port, path, done = std::move(done)](beast::error_code ec) {
        if (ec) {
            connecting_ = false;
            deadline_.cancel();
            // Closing the socket, as the timer does, ends the pending connect with
            // operation_aborted, so that code is reported as a timeout.
            done(ec == asio::error::operation_aborted ? beast::error::timeout : ec);
            return;
        }
        ws_.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
            req.set(beast::http::field::user_agent, "Quorvane");
        }));
        ws_.read_message_max(MAX_DEVTOOLS_MESSAGE);
        ws_.async_handshake(host + ":" + port, path, [this, done](beast::error_code ec) {
            // A handshake cut off by the close can fail with various codes, so the clock decides:
            // with a 5 s timeout, a failure after 2 s keeps its code and one after 5.1 s becomes a
            // timeout. A success is never turned into one.
            const bool late = deadline_.expiry() <= std::chrono::steady_clock::now();
            connecting_ = false;
            deadline_.cancel();
            if (!ec) ws_.text(true);
            done(ec && late ? beast::error::timeout : ec);
        });
    });
}

void WebSocketTransport::async_read(ReadHandler done) {
    ws_.async_read(buffer_, [this, done = std::move(done)](beast::error_code ec, std::size_t) {
        std::string text;
        if (!ec) {
            text = beast::buffers_to_string(buffer_.data());
            // Beast appends to the buffer, so without this the next message would begin with the
            // current one.
            buffer_.consume(buffer_.size());
        }
        done(ec, std::move(text));
    });
}

void WebSocketTransport::async_write(const std::string& message, WriteHandler done) {
    ws_.async_write(asio::buffer(message), [done = std::move(done)](beast::error_code ec, std::size_t) { done(ec); });
}

// Skips the WebSocket closing handshake, so it does not wait for the peer. Errors are dropped,
// which lets it run on a socket that is unconnected or already closed.
void WebSocketTransport::close() {
    beast::error_code ec;
    ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    ws_.next_layer().close(ec);
}

}  // namespace qv
