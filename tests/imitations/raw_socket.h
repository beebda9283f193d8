#pragma once
// Plain blocking loopback sockets for tests that must see or script every byte of an exchange.
#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace qv::testing {

// Connects to 127.0.0.1:port (from `source_ip` when given); -1 on failure. Reads time out after `timeout_ms`.
int connect_loopback(int port, int timeout_ms = 5000, const std::string& source_ip = "");
bool send_all(int fd, const std::string& bytes);
// Up to n bytes; fewer at the end of the stream or on time-out.
std::string read_exact(int fd, size_t n);
// Everything until the peer closes (or the read time-out passes).
std::string read_to_end(int fd);
// Reads until "\r\n\r\n" has arrived (head included) or the stream ends.
std::string read_head(int fd);

// Sends `request` on a fresh connection and returns everything the peer sends until it closes; `half_close` ends
// the sending side after the request.
std::string exchange(int port, const std::string& request, int timeout_ms = 5000, bool half_close = false);

// A listener on 127.0.0.1 that runs `script` for each accepted connection on a thread of its own.
class ScriptedServer {
public:
    explicit ScriptedServer(std::function<void(int fd)> script);
    ~ScriptedServer();
    int port() const { return port_; }

private:
    std::function<void(int)> script_;
    std::atomic<int> listen_fd_{-1};
    int port_ = 0;
    std::thread thread_;
};

}  // namespace qv::testing
