#include "core/proxy/proxy_relay.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <sodium.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

#include "core/base/endpoints.h"
#include "core/base/json_values.h"
#include "core/proxy/proxy_text.h"
#include "core/base/local_secret.h"
#include "core/proxy/proxy_identity.h"
#include "core/base/records.h"
#include "core/base/url_split.h"

namespace qv {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

struct AuthenticatedProxyBridge::Config {
    RelayUpstream upstream;
    std::string basic_credentials;  // base64 of "user:password"
    std::shared_ptr<asio::ssl::context> tls;  // only for "https" upstreams
};

namespace {

constexpr size_t HEAD_LIMIT = 131072;
constexpr size_t HEAD_PIECE = 8192;
constexpr size_t RELAY_PIECE = 65536;
constexpr auto UPSTREAM_TIMEOUT = std::chrono::seconds(15);
const std::string_view ESTABLISHED = "HTTP/1.1 200 Connection Established\r\n\r\n";
const std::string_view BAD_GATEWAY = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";

using Deadline = std::optional<std::chrono::steady_clock::duration>;

std::string base64(std::string_view bytes) {
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

// The upstream connection: plain TCP, or TLS over it for an "https" upstream.
struct Upstream {
    tcp::socket sock;
    std::unique_ptr<asio::ssl::stream<tcp::socket&>> tls;

    explicit Upstream(asio::io_context& io) : sock(io) {}

    template <class Buffer, class Handler>
    void async_read_some(const Buffer& buffer, Handler&& handler) {
        if (tls)
            tls->async_read_some(buffer, std::forward<Handler>(handler));
        else
            sock.async_read_some(buffer, std::forward<Handler>(handler));
    }
    template <class Buffer, class Handler>
    void async_write(const Buffer& buffer, Handler&& handler) {
        if (tls)
            asio::async_write(*tls, buffer, std::forward<Handler>(handler));
        else
            asio::async_write(sock, buffer, std::forward<Handler>(handler));
    }
    void close() {
        error_code ignore;
        sock.shutdown(tcp::socket::shutdown_both, ignore);
        sock.close(ignore);
    }
};

// Runs one asynchronous operation on the connection's own io_context, bounded by `deadline` when given.
// The connection thread owns the io_context, so this is a blocking call with a time-out.
template <class Start>
size_t run_op(asio::io_context& io, const Deadline& deadline, const std::function<void()>& cancel, Start&& start) {
    error_code ec;
    size_t n = 0;
    bool done = false;
    start([&](const error_code& e, size_t k) {
        ec = e;
        n = k;
        done = true;
    });
    io.restart();
    if (deadline)
        io.run_for(*deadline);
    else
        io.run();
    if (!done) {
        cancel();
        io.restart();
        io.run();
        throw RelayError("timeout");
    }
    if (ec) throw boost::system::system_error(ec);
    return n;
}

template <class Stream>
void write_all(asio::io_context& io, Stream& stream, std::string_view bytes, const Deadline& deadline,
               const std::function<void()>& cancel) {
    if (bytes.empty()) return;
    run_op(io, deadline, cancel, [&](auto handler) { stream.async_write(asio::buffer(bytes), handler); });
}

// Adapts a plain socket to the Upstream-like interface used by the helpers.
struct ClientSide {
    tcp::socket& socket;
    template <class Buffer, class Handler>
    void async_read_some(const Buffer& buffer, Handler&& handler) {
        socket.async_read_some(buffer, std::forward<Handler>(handler));
    }
    template <class Buffer, class Handler>
    void async_write(const Buffer& buffer, Handler&& handler) {
        asio::async_write(socket, buffer, std::forward<Handler>(handler));
    }
};

bool is_end_of_stream(const boost::system::system_error& e) {
    return e.code() == asio::error::eof || e.code() == asio::ssl::error::stream_truncated;
}

// Reads until the blank line that ends a head, or the end of the stream; returns every byte read (possibly with
// bytes after the head).
template <class Stream>
std::string read_headers(asio::io_context& io, Stream& stream, const Deadline& deadline,
                         const std::function<void()>& cancel, size_t limit = HEAD_LIMIT) {
    std::string data;
    std::array<char, HEAD_PIECE> piece;
    while (data.find("\r\n\r\n") == std::string::npos) {
        size_t n = 0;
        try {
            n = run_op(io, deadline, cancel, [&](auto handler) { stream.async_read_some(asio::buffer(piece), handler); });
        } catch (const boost::system::system_error& e) {
            if (is_end_of_stream(e)) break;
            throw;
        }
        data.append(piece.data(), n);
        if (data.size() > limit) throw RelayError("代理请求头过大。");
    }
    return data;
}

struct Target {
    std::string host;
    int port = 0;
    bool connect = false;
};

std::vector<std::string> split_blanks(std::string_view line) {
    std::vector<std::string> parts;
    std::istringstream in{std::string(line)};
    for (std::string part; in >> part;) parts.push_back(part);
    return parts;
}

std::string first_line(std::string_view head) { return std::string(head.substr(0, head.find("\r\n"))); }

bool parse_port(std::string_view text, int& port) {
    if (text.empty() || text.size() > 5) return false;
    int n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + (c - '0');
    }
    port = n;
    return true;
}

std::string strip_brackets(std::string host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

// "host:port" / "[v6]:port" / "host" with a default port.
bool split_authority(std::string_view authority, int default_port, std::string& host, int& port) {
    auto colon = authority.rfind(':');
    auto bracket = authority.rfind(']');
    if (colon == std::string_view::npos || (bracket != std::string_view::npos && colon < bracket)) {
        host = strip_brackets(std::string(authority));
        port = default_port;
        return true;
    }
    host = strip_brackets(std::string(authority.substr(0, colon)));
    std::string_view p = authority.substr(colon + 1);
    if (p.empty()) {
        port = default_port;
        return true;
    }
    return parse_port(p, port);
}

Target find_target(std::string_view head) {
    // Bytes are taken one for one (ISO-8859-1), so text operations on std::string are exact.
    std::vector<std::string> request_line = split_blanks(first_line(head));
    if (request_line.size() < 2) throw RelayError("代理请求格式无效。");
    Target t;
    const std::string& target = request_line[1];
    if (lower_ascii(request_line[0]) == "connect") {
        t.connect = true;
        auto colon = target.rfind(':');
        if (colon == std::string::npos) throw RelayError("代理请求格式无效。");
        // IPv6 targets arrive bracketed; the brackets are not part of the name the upstream resolves.
        t.host = strip_brackets(target.substr(0, colon));
        std::string_view port = std::string_view(target).substr(colon + 1);
        if (port.empty())
            t.port = 443;
        else if (!parse_port(port, t.port))
            throw RelayError("代理请求格式无效。");
        return t;
    }
    auto url = split_url(target);
    if (!url) throw RelayError("代理请求格式无效。");
    if (url->has_authority && !url->host.empty()) {
        t.host = lower_ascii(url->host);
        if (!url->has_port || url->port.empty())
            t.port = lower_ascii(url->scheme) == "https" ? 443 : 80;
        else if (!parse_port(url->port, t.port))
            throw RelayError("代理请求格式无效。");
        return t;
    }
    std::string_view rest = head;
    while (true) {
        auto eol = rest.find("\r\n");
        if (eol == std::string_view::npos) break;
        rest = rest.substr(eol + 2);
        std::string_view line = rest.substr(0, rest.find("\r\n"));
        if (line.empty()) break;
        if (line.size() >= 5 && lower_ascii(line.substr(0, 5)) == "host:") {
            std::string value = trimmed(line.substr(5));
            if (!split_authority(value, 80, t.host, t.port)) throw RelayError("代理请求格式无效。");
            return t;
        }
    }
    t.port = 80;
    return t;
}

// Splits a head into its header lines (request line excluded) and the bytes after the blank line.
void split_head(std::string_view data, std::string& request_line, std::vector<std::string>& headers,
                std::string& rest) {
    auto end = data.find("\r\n\r\n");
    std::string_view head = end == std::string_view::npos ? data : data.substr(0, end);
    rest = end == std::string_view::npos ? std::string() : std::string(data.substr(end + 4));
    auto eol = head.find("\r\n");
    request_line = std::string(head.substr(0, eol));
    while (eol != std::string_view::npos) {
        head = head.substr(eol + 2);
        eol = head.find("\r\n");
        headers.emplace_back(head.substr(0, eol));
    }
}

bool starts_with_ci(std::string_view line, std::string_view prefix) {
    return line.size() >= prefix.size() && lower_ascii(line.substr(0, prefix.size())) == prefix;
}

// One request per client connection: the reply's "Connection: close" makes the client open a new connection for
// its next request, so every request reaches its own target and carries the relay's credentials.
std::string rebuild_head(const std::string& request_line, const std::vector<std::string>& headers,
                         const std::string& rest, const std::string* proxy_authorization) {
    std::string out = request_line + "\r\n";
    for (const auto& h : headers) {
        if (starts_with_ci(h, "connection:") || starts_with_ci(h, "proxy-connection:") ||
            starts_with_ci(h, "keep-alive:"))
            continue;
        if (proxy_authorization && starts_with_ci(h, "proxy-authorization:")) continue;
        out += h + "\r\n";
    }
    out += "Connection: close\r\n";
    if (proxy_authorization) out += "Proxy-Authorization: Basic " + *proxy_authorization + "\r\n";
    out += "\r\n";
    out += rest;
    return out;
}

std::string origin_form_line(const std::string& request_line) {
    std::vector<std::string> parts = split_blanks(request_line);
    if (parts.size() < 3) throw RelayError("代理请求格式无效。");
    auto url = split_url(parts[1]);
    if (!url) throw RelayError("代理请求格式无效。");
    std::string target = url->path.empty() ? "/" : url->path;
    if (!url->query.empty()) target += "?" + url->query;
    return parts[0] + " " + target + " " + parts[2];
}

void open_upstream(asio::io_context& io, Upstream& up, const AuthenticatedProxyBridge::Config& config) {
    const auto& u = config.upstream;
    auto cancel = [&] {
        error_code ignore;
        up.sock.close(ignore);
    };
    tcp::resolver resolver(io);
    tcp::resolver::results_type endpoints;
    {
        error_code ec;
        bool done = false;
        resolver.async_resolve(u.host, std::to_string(u.port), [&](const error_code& e, tcp::resolver::results_type r) {
            ec = e;
            endpoints = std::move(r);
            done = true;
        });
        io.restart();
        io.run_for(UPSTREAM_TIMEOUT);
        if (!done) {
            resolver.cancel();
            io.restart();
            io.run();
            throw RelayError("timeout");
        }
        if (ec) throw boost::system::system_error(ec);
    }
    run_op(io, UPSTREAM_TIMEOUT, cancel, [&](auto handler) {
        asio::async_connect(up.sock, endpoints, [handler](const error_code& e, const tcp::endpoint&) { handler(e, 0); });
    });
    up.sock.set_option(tcp::no_delay(true));
    if (config.tls) {
        up.tls = std::make_unique<asio::ssl::stream<tcp::socket&>>(up.sock, *config.tls);
        SSL_set_tlsext_host_name(up.tls->native_handle(), u.host.c_str());
        up.tls->set_verify_callback(asio::ssl::host_name_verification(u.host));
        run_op(io, UPSTREAM_TIMEOUT, cancel, [&](auto handler) {
            up.tls->async_handshake(asio::ssl::stream_base::client, [handler](const error_code& e) { handler(e, 0); });
        });
    }
}

// Reads exactly n bytes of a handshake answer, or fewer at the end of the stream.
std::string read_up_to(asio::io_context& io, Upstream& up, size_t n, const std::function<void()>& cancel) {
    std::string out;
    std::array<char, 512> piece;
    while (out.size() < n) {
        size_t got = 0;
        try {
            got = run_op(io, UPSTREAM_TIMEOUT, cancel, [&](auto handler) {
                up.async_read_some(asio::buffer(piece.data(), n - out.size()), handler);
            });
        } catch (const boost::system::system_error& e) {
            if (is_end_of_stream(e)) break;
            throw;
        }
        out.append(piece.data(), got);
    }
    return out;
}

void connect_socks5(asio::io_context& io, Upstream& up, const AuthenticatedProxyBridge::Config& config,
                    const std::string& host, int port) {
    const auto& u = config.upstream;
    auto cancel = [&] {
        error_code ignore;
        up.sock.close(ignore);
    };
    // Hosts go out as names (type 3); only ASCII names fit without an IDNA library, and browsers send those.
    for (unsigned char c : host)
        if (c >= 0x80 || c < 0x21) throw RelayError("SOCKS5 目标主机名无效。");
    if (host.size() > 255 || u.username.size() > 255 || u.password.size() > 255)
        throw RelayError("SOCKS5 字段过长。");
    open_upstream(io, up, config);
    const bool with_login = !u.username.empty();
    write_all(io, up, with_login ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3),
              UPSTREAM_TIMEOUT, cancel);
    std::string choice = read_up_to(io, up, 2, cancel);
    if (choice.size() != 2 || choice[0] != 0x05 || static_cast<unsigned char>(choice[1]) == 0xFF)
        throw RelayError("SOCKS5 代理拒绝认证方式。");
    if (choice[1] == 0x02) {
        std::string login;
        login += '\x01';
        login += static_cast<char>(u.username.size());
        login += u.username;
        login += static_cast<char>(u.password.size());
        login += u.password;
        write_all(io, up, login, UPSTREAM_TIMEOUT, cancel);
        std::string status = read_up_to(io, up, 2, cancel);
        if (status.size() != 2 || status[1] != 0x00) throw RelayError("SOCKS5 用户名或密码错误。");
    }
    std::string request("\x05\x01\x00\x03", 4);
    request += static_cast<char>(host.size());
    request += host;
    request += static_cast<char>((port >> 8) & 0xFF);
    request += static_cast<char>(port & 0xFF);
    write_all(io, up, request, UPSTREAM_TIMEOUT, cancel);
    std::string reply = read_up_to(io, up, 4, cancel);
    if (reply.size() != 4 || reply[1] != 0x00) {
        int code = reply.size() >= 2 ? static_cast<unsigned char>(reply[1]) : -1;
        throw RelayError("SOCKS5 连接目标失败，代码 " + std::to_string(code) + "。");
    }
    size_t address_length = 0;
    if (reply[3] == 0x01) {
        address_length = 4;
    } else if (reply[3] == 0x04) {
        address_length = 16;
    } else {
        std::string len = read_up_to(io, up, 1, cancel);
        address_length = len.empty() ? 0 : static_cast<unsigned char>(len[0]);
    }
    read_up_to(io, up, address_length + 2, cancel);
}

// Opens the tunnel through an HTTP upstream; returns bytes the upstream sent after its reply head.
std::string connect_http_proxy(asio::io_context& io, Upstream& up, const AuthenticatedProxyBridge::Config& config,
                               const std::string& host, int port) {
    auto cancel = [&] {
        error_code ignore;
        up.sock.close(ignore);
    };
    open_upstream(io, up, config);
    const std::string authority = url_host(host) + ":" + std::to_string(port);
    const std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority +
                                "\r\nProxy-Authorization: Basic " + config.basic_credentials +
                                "\r\nProxy-Connection: Keep-Alive\r\n\r\n";
    write_all(io, up, request, UPSTREAM_TIMEOUT, cancel);
    std::string reply = read_headers(io, up, UPSTREAM_TIMEOUT, cancel);
    const std::string status_line = first_line(reply);
    if (status_line.find(" 200 ") == std::string::npos) throw RelayError("上游代理连接失败：" + status_line);
    auto end = reply.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

// Moves bytes both ways until either side ends its stream; a read or write error is a failure.
void relay(asio::io_context& io, tcp::socket& client, Upstream& up) {
    std::array<char, RELAY_PIECE> down_buffer;  // upstream -> client
    std::array<char, RELAY_PIECE> up_buffer;    // client -> upstream
    bool stopping = false;
    bool failed = false;
    auto stop = [&](const error_code& ec) {
        if (stopping) return;
        stopping = true;
        if (ec && ec != asio::error::eof && ec != asio::ssl::error::stream_truncated) failed = true;
        error_code ignore;
        client.shutdown(tcp::socket::shutdown_both, ignore);
        client.close(ignore);
        up.close();
    };
    std::function<void()> pump_up = [&] {
        client.async_read_some(asio::buffer(up_buffer), [&](const error_code& ec, size_t n) {
            if (ec || stopping) return stop(ec);
            up.async_write(asio::buffer(up_buffer.data(), n), [&](const error_code& wec, size_t) {
                if (wec || stopping) return stop(wec);
                pump_up();
            });
        });
    };
    std::function<void()> pump_down = [&] {
        up.async_read_some(asio::buffer(down_buffer), [&](const error_code& ec, size_t n) {
            if (ec || stopping) return stop(ec);
            asio::async_write(client, asio::buffer(down_buffer.data(), n), [&](const error_code& wec, size_t) {
                if (wec || stopping) return stop(wec);
                pump_down();
            });
        });
    };
    pump_up();
    pump_down();
    io.restart();
    io.run();
    if (failed) throw RelayError("relay failed");
}

// The owner of the peer's socket, from the kernel's table of TCP sockets: the entry whose local end is the peer's
// address and whose remote end is ours.
std::optional<uid_t> peer_uid(const tcp::endpoint& peer, const tcp::endpoint& local) {
    auto format = [](const tcp::endpoint& e) {
        in_addr_t raw = htonl(e.address().to_v4().to_uint());
        char text[32];
        std::snprintf(text, sizeof text, "%08X:%04X", static_cast<unsigned>(raw), static_cast<unsigned>(e.port()));
        return std::string(text);
    };
    const std::string peer_text = format(peer);
    const std::string local_text = format(local);
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // column titles
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local_address, remote_address, state, queues, timer, retransmits;
        unsigned long uid = 0;
        if (!(fields >> slot >> local_address >> remote_address >> state >> queues >> timer >> retransmits >> uid))
            continue;
        if (local_address == peer_text && remote_address == local_text) return static_cast<uid_t>(uid);
    }
    return std::nullopt;
}

bool peer_allowed(const tcp::socket& client) {
    error_code ec;
    const tcp::endpoint peer = client.remote_endpoint(ec);
    if (ec || !peer.address().is_v4() || !peer.address().is_loopback()) return false;
    const tcp::endpoint local = client.local_endpoint(ec);
    if (ec) return false;
    auto uid = peer_uid(peer, local);
    return uid && *uid == ::geteuid();
}

void serve(std::shared_ptr<const AuthenticatedProxyBridge::Config> config, int fd) {
    asio::io_context io;
    tcp::socket client(io);
    error_code ec;
    client.assign(tcp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        return;
    }
    if (!peer_allowed(client)) return;  // closed without a word
    client.set_option(tcp::no_delay(true), ec);
    Upstream up(io);
    ClientSide client_side{client};
    auto cancel_client = [&] {
        error_code ignore;
        client.close(ignore);
    };
    bool replied = false;
    try {
        std::string data = read_headers(io, client_side, std::nullopt, cancel_client);
        if (data.empty()) return;
        const Target target = find_target(data);
        std::string request_line;
        std::vector<std::string> headers;
        std::string rest;
        split_head(data, request_line, headers, rest);
        const auto deadline = Deadline(UPSTREAM_TIMEOUT);
        auto cancel_up = [&] { up.close(); };
        if (config->upstream.protocol == "socks5") {
            connect_socks5(io, up, *config, target.host, target.port);
            if (target.connect) {
                write_all(io, client_side, ESTABLISHED, deadline, cancel_client);
                replied = true;
                write_all(io, up, rest, deadline, cancel_up);  // what the client sent right after its CONNECT
            } else {
                write_all(io, up, rebuild_head(origin_form_line(request_line), headers, rest, nullptr), deadline,
                          cancel_up);
            }
        } else if (target.connect) {
            std::string early = connect_http_proxy(io, up, *config, target.host, target.port);
            write_all(io, client_side, ESTABLISHED, deadline, cancel_client);
            replied = true;
            write_all(io, client_side, early, deadline, cancel_client);
            write_all(io, up, rest, deadline, cancel_up);
        } else {
            open_upstream(io, up, *config);
            write_all(io, up, rebuild_head(request_line, headers, rest, &config->basic_credentials), deadline,
                      cancel_up);
        }
        relay(io, client, up);
    } catch (const std::exception&) {
        if (!replied && client.is_open()) {
            error_code ignore;
            asio::write(client, asio::buffer(BAD_GATEWAY), ignore);
        }
    }
    up.close();
    client.shutdown(tcp::socket::shutdown_both, ec);
    client.close(ec);
}

}  // namespace

AuthenticatedProxyBridge::AuthenticatedProxyBridge(RelayUpstream upstream) : acceptor_(io_) {
    if (sodium_init() < 0) throw RelayError("libsodium could not start");
    config_ = std::make_shared<Config>();
    config_->basic_credentials = base64(upstream.username + ":" + upstream.password);
    if (upstream.protocol == "https") {
        config_->tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
        config_->tls->set_default_verify_paths();
        const std::string ca_file = endpoints().ca_file;
        if (!ca_file.empty()) config_->tls->load_verify_file(ca_file);
        config_->tls->set_verify_mode(asio::ssl::verify_peer);
    }
    config_->upstream = std::move(upstream);

    const tcp::endpoint local(asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor_.open(local.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(local);
    acceptor_.listen(asio::socket_base::max_listen_connections);
    port_ = acceptor_.local_endpoint().port();
    accept_next();
    thread_ = std::thread([this] {
        // Thread names hold 15 bytes: "proxy-bridge-" and as much of the port as fits.
        std::string name = ("proxy-bridge-" + std::to_string(port_)).substr(0, 15);
        pthread_setname_np(pthread_self(), name.c_str());
        io_.run();
    });
}

AuthenticatedProxyBridge::~AuthenticatedProxyBridge() {
    try {
        close();
    } catch (...) {
    }
}

std::string AuthenticatedProxyBridge::address() const { return "http://127.0.0.1:" + std::to_string(port_); }

void AuthenticatedProxyBridge::accept_next() {
    acceptor_.async_accept([this](const error_code& ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
        if (!ec) {
            // The connection moves to a thread of its own with an io_context of its own; it shares only the
            // read-only configuration with this relay, so it may outlive the relay object.
            int fd = socket.release();
            std::thread(serve, std::shared_ptr<const Config>(config_), fd).detach();
        }
        accept_next();
    });
}

void AuthenticatedProxyBridge::close() {
    if (closed_) return;
    closed_ = true;
    asio::post(io_, [this] {
        error_code ignore;
        acceptor_.close(ignore);
    });
    if (thread_.joinable()) thread_.join();
}

std::string ProxyBridgeRegistry::endpoint(const RelayUpstream& upstream) {
    const std::string key = sha256_hex(upstream.protocol + "|" + upstream.host + "|" + std::to_string(upstream.port) +
                                       "|" + upstream.username + "|" + upstream.password);
    std::lock_guard guard(lock_);
    auto it = bridges_.find(key);
    if (it == bridges_.end()) it = bridges_.emplace(key, std::make_unique<AuthenticatedProxyBridge>(upstream)).first;
    return it->second->address();
}

std::string ProxyBridgeRegistry::endpoint(const ProxyEndpoint& proxy) {
    return endpoint(RelayUpstream{proxy.protocol, proxy.host, proxy.port, proxy.username,
                                  unprotect_local_secret(proxy.password_secret)});
}

void ProxyBridgeRegistry::close() {
    std::map<std::string, std::unique_ptr<AuthenticatedProxyBridge>> taken;
    {
        std::lock_guard guard(lock_);
        taken.swap(bridges_);
    }
    for (auto& [key, bridge] : taken) {
        try {
            bridge->close();
        } catch (...) {
        }
    }
}

ProxyBridgeRegistry& proxy_bridges() {
    // Never destroyed: detached connection threads may still run while static objects are torn down.
    static ProxyBridgeRegistry* registry = [] {
        auto* r = new ProxyBridgeRegistry;
        std::atexit([] { proxy_bridges().close(); });
        return r;
    }();
    return *registry;
}

}  // namespace qv
