#pragma once
// How DevTools messages travel between our client and a browser (internal to the DevTools client): one whole
// text message at a time, every operation started and completed by the thread driving the connection (its I/O
// thread, or over a WebSocket a caller waiting for its reply). Two kinds: a WebSocket to the browser's debugging
// port, and the two pipes of a browser started with --remote-debugging-pipe (which no other process can reach).
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>  // the asio headers below use std::exchange without including it

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/system/error_code.hpp>

namespace qv {

// The largest message either transport accepts; a browser's screenshot of a tall page stays well below it.
inline constexpr std::size_t MAX_DEVTOOLS_MESSAGE = 512u * 1024 * 1024;

class DevToolsTransport {
public:
    using ReadHandler = std::function<void(boost::system::error_code, std::string message)>;
    using WriteHandler = std::function<void(boost::system::error_code)>;

    virtual ~DevToolsTransport() = default;
    // Reads the next whole message. A peer that closes, breaks the framing or exceeds MAX_DEVTOOLS_MESSAGE ends
    // the read with an error.
    virtual void async_read(ReadHandler done) = 0;
    // Writes one message; `message` must stay alive until `done` runs. One write at a time.
    virtual void async_write(const std::string& message, WriteHandler done) = 0;
    // Closes the transport at once; pending operations complete with an error.
    virtual void close() = 0;
    // Whether a thread other than the connection's I/O thread may run its operations (one thread at a time).
    virtual bool any_thread_may_drive() const = 0;
    // What to watch while no thread runs the operations: readable when a message may be coming in, writable when
    // a stalled write can go on (-1 once closed).
    virtual int read_descriptor() = 0;
    virtual int write_descriptor() = 0;
};

class WebSocketTransport final : public DevToolsTransport {
public:
    explicit WebSocketTransport(boost::asio::io_context& ioc);
    // Connects to 127.0.0.1 (or the numeric host) and performs the handshake for `path`.
    void async_connect(const std::string& host, const std::string& port, const std::string& path,
                       std::chrono::milliseconds timeout, WriteHandler done);
    void async_read(ReadHandler done) override;
    void async_write(const std::string& message, WriteHandler done) override;
    void close() override;
    // Socket writes carry MSG_NOSIGNAL: a lost peer is an error code on whichever thread writes.
    bool any_thread_may_drive() const override { return true; }
    int read_descriptor() override { return ws_.next_layer().native_handle(); }
    int write_descriptor() override { return read_descriptor(); }

private:
    // A plain socket: only the connect and the handshake have a deadline (`deadline_`), and a stream that keeps
    // one would arm and check its timer on every read and write of every call.
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
    boost::asio::steady_timer deadline_;
    bool connecting_ = false;  // from the connect's start to the handshake's end; read in the loop's handlers only
    boost::beast::flat_buffer buffer_;
};

// Messages are JSON texts each ended by a NUL byte. Takes ownership of both descriptors.
class PipeTransport final : public DevToolsTransport {
public:
    PipeTransport(boost::asio::io_context& ioc, int read_fd, int write_fd);
    void async_read(ReadHandler done) override;
    void async_write(const std::string& message, WriteHandler done) override;
    void close() override;
    // A write to a pipe whose reader is gone raises SIGPIPE, blocked only on the connection's I/O thread.
    bool any_thread_may_drive() const override { return false; }
    int read_descriptor() override { return in_.native_handle(); }
    int write_descriptor() override { return out_.native_handle(); }

private:
    boost::asio::posix::stream_descriptor in_;
    boost::asio::posix::stream_descriptor out_;
    std::string pending_;  // bytes read past the last whole message
};

}  // namespace qv
