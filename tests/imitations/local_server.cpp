/*
 * Runs an httplib server on a background thread, from start() until stop() has joined it.
 */
#include "tests/imitations/local_server.h"

#include <chrono>
#include <stdexcept>

namespace qv::testing {

LocalServer::LocalServer() {
    // Stalling handlers must not hold a test up at shutdown longer than needed.
    server_.set_read_timeout(5, 0);
    server_.set_write_timeout(5, 0);
}

LocalServer::~LocalServer() { stop(); }

void LocalServer::start() {
    // Binding happens before the thread starts, so a failure throws to the caller and port_ is
    // known when start() returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("local server: cannot bind 127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Waits at most about 500 × 2 ms, one second, for the listener.
    for (int i = 0; i < 500 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

void LocalServer::stop() {
    if (thread_.joinable()) {
        server_.stop();
        thread_.join();
    }
}

std::string LocalServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace qv::testing
