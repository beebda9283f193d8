#pragma once
// The local authenticating relay: a small HTTP proxy on 127.0.0.1 that needs no credentials from its clients and
// forwards every connection to one upstream proxy (HTTP, HTTP over TLS, or SOCKS5), authenticating there. Chrome's
// proxy switch has no place for a password, and a SOCKS5 upstream is reached by our HTTP client through it too.
//
// Only the loopback interface is served, and only peers running as the same user as this process: other local
// users must not ride on the operator's paid proxies. Credentials stay in this process's memory.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace qv {

struct ProxyEndpoint;

// What a relay needs to know about its upstream; the password in clear.
struct RelayUpstream {
    std::string protocol;  // "http", "https" (HTTP proxy spoken over TLS) or "socks5"
    std::string host;      // IPv6 literals without brackets
    int port = 0;
    std::string username;
    std::string password;
};

// A failure inside the relay; the text is one of the relay's finished messages. Clients only ever see a 502.
class RelayError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Bounds on what clients may hold of a relay. Chromium opens at most 32 connections to one proxy, so the
// limit only ever stops a flood; a client that connects and sends nothing is hung up on after head_timeout.
struct RelayLimits {
    size_t max_connections = 256;
    std::chrono::milliseconds head_timeout{30000};
};

class AuthenticatedProxyBridge {
public:
    // Binds 127.0.0.1 on a port the system picks and starts accepting; a bind failure throws. Every connection is
    // served on the relay's one I/O thread; past the connection limit a client gets a 503 and is closed.
    explicit AuthenticatedProxyBridge(RelayUpstream upstream, RelayLimits limits = {});
    ~AuthenticatedProxyBridge();
    AuthenticatedProxyBridge(const AuthenticatedProxyBridge&) = delete;
    AuthenticatedProxyBridge& operator=(const AuthenticatedProxyBridge&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:{port}"
    std::string address() const;
    // Closes the listening socket and ends every connection, then waits for the relay's thread.
    void close();

    struct Config;
    class Session;

private:
    std::shared_ptr<Config> config_;
    RelayLimits limits_;
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer accept_pause_;
    std::map<Session*, std::weak_ptr<Session>> sessions_;  // touched only on the relay's thread
    std::thread thread_;
    int port_ = 0;
    bool closed_ = false;

    void accept_next();
};

// One relay per distinct upstream and credentials, per process; relays live until close() at process exit.
class ProxyBridgeRegistry {
public:
    // The address of the relay for this upstream, made and started on first use. Never probes the upstream:
    // a relay for a dead upstream answers its clients with 502.
    std::string endpoint(const RelayUpstream& upstream);
    // Decrypts the record's protected password (its failure propagates) and returns endpoint() of it.
    std::string endpoint(const ProxyEndpoint& proxy);
    // Closes every relay, ignoring failures.
    void close();

private:
    std::recursive_mutex lock_;
    std::map<std::string, std::unique_ptr<AuthenticatedProxyBridge>> bridges_;
};

// The registry of this process, closed at normal process exit.
ProxyBridgeRegistry& proxy_bridges();

}  // namespace qv
