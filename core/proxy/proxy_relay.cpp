/*
 * Takes HTTP proxy requests on loopback and carries each accepted connection through one upstream
 * proxy, logging in there for the client. A session checks who the peer is, reads the request
 * head, opens TCP or TLS to the upstream and then takes one of three ways: a SOCKS5 handshake, an
 * HTTP CONNECT, or a rewritten plain request. All three end in relay(), where two read-and-write
 * loops run until one side stops. Sessions and their map live on the bridge's single I/O thread
 * and so need no lock; pending callbacks keep a session alive, and done_ tells late ones to do
 * nothing. A registry guarded by a mutex keeps one bridge for each distinct upstream.
 */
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

// Filled in completely before the first accept, then shared with the sessions as const, so they
// read it without locking.
struct AuthenticatedProxyBridge::Config {
    RelayUpstream upstream;
    std::string basic_credentials;  // base64 of "user:password"
    // Being non-null is what makes upstream_connected() run a TLS handshake.
    std::shared_ptr<asio::ssl::context> tls;  // only for "https" upstreams
};

namespace {

// Bounds the client's request head and the upstream's CONNECT reply. It is checked after each
// append, so a buffer can reach 131072 + 8192 = 139264 bytes before the connection fails.
constexpr size_t HEAD_LIMIT = 131072;
constexpr size_t HEAD_PIECE = 8192;
// Each session holds two buffers of this size, 128 KiB together, so the default limit of 256
// connections can take 32 MiB for them.
constexpr size_t RELAY_PIECE = 65536;
// Applies to one step, not to the whole set-up: each arm() starts a fresh 15 seconds, so
// resolving, connecting and handshaking together may take longer.
constexpr auto UPSTREAM_TIMEOUT = std::chrono::seconds(15);
// Carries no Content-Length, because whatever follows the blank line is already tunnel data.
const std::string_view ESTABLISHED = "HTTP/1.1 200 Connection Established\r\n\r\n";
const std::string_view BAD_GATEWAY = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
const std::string_view SERVICE_UNAVAILABLE = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n";

std::string base64(std::string_view bytes) {
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    // The length libsodium reports includes a terminating NUL, which must not end up in a header.
    // For "a:b" it asks for 5 bytes, and trimming leaves the 4 characters "YTpi".
    out.resize(std::strlen(out.c_str()));
    return out;
}

// The upstream connection: plain TCP, or TLS over it for an "https" upstream.
struct Upstream {
    tcp::socket sock;
    // Refers to sock, so it is declared after it and destroyed before it. Null until the TCP
    // connection stands and the upstream wants TLS.
    std::unique_ptr<asio::ssl::stream<tcp::socket&>> tls;

    explicit Upstream(asio::io_context& io) : sock(io) {}

    template <class Buffer, class Handler>
    void async_read_some(const Buffer& buffer, Handler&& handler) {
        if (tls)
            tls->async_read_some(buffer, std::forward<Handler>(handler));
        else
            sock.async_read_some(buffer, std::forward<Handler>(handler));
    }
    // Completes only when the whole buffer is sent or an error occurs. The caller keeps the bytes
    // alive until then and starts no second write meanwhile, since the pieces of the two could
    // interleave.
    template <class Buffer, class Handler>
    void async_write(const Buffer& buffer, Handler&& handler) {
        if (tls)
            asio::async_write(*tls, buffer, std::forward<Handler>(handler));
        else
            asio::async_write(sock, buffer, std::forward<Handler>(handler));
    }
    // Shuts the TCP socket without a TLS farewell, so it never waits for the peer. Errors are
    // dropped, which lets it run on a socket that was never opened or is already closed; the tls
    // object stays for callbacks still pending.
    void close() {
        error_code ignore;
        sock.shutdown(tcp::socket::shutdown_both, ignore);
        sock.close(ignore);
    }
};

// A TLS peer that drops the TCP connection without its closing message reports stream_truncated.
// That counts as a normal end here, so the bytes received so far are still judged on their
// content.
bool is_end_of_stream(const error_code& ec) {
    return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated;
}

// Where the client wants to go. The connect flag separates a tunnel from a plain request, which
// needs its head rewritten.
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

// Without a line break, find() gives npos and substr() takes everything, so a head that was cut
// short still yields its line.
std::string first_line(std::string_view head) { return std::string(head.substr(0, head.find("\r\n"))); }

// The length cap keeps the sum far below the range of int, and signs or blanks are refused because
// only digits pass. The output is written only on success.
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

// Both brackets must be there: "[::1]" becomes "::1", while "::1" and "example.com" pass
// unchanged.
std::string strip_brackets(std::string host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

// "host:port" / "[v6]:port" / "host" with a default port.
bool split_authority(std::string_view authority, int default_port, std::string& host, int& port) {
    // A colon inside brackets belongs to an IPv6 address, so the last colon marks a port only when
    // it comes after the bracket. "[::1]:8080" gives "::1" and 8080; in "[::1]" the last colon is
    // at 2 and the bracket at 4, so the default port applies.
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

// Looks in three places in turn: the CONNECT authority, an absolute URL, then the Host header. A
// malformed head throws, which guarded() turns into a 502 before any upstream is contacted.
Target find_target(std::string_view head) {
    // Bytes are taken one for one (ISO-8859-1), so text operations on std::string are exact.
    std::vector<std::string> request_line = split_blanks(first_line(head));
    if (request_line.size() < 2) throw RelayError("代理请求格式无效。");
    Target t;
    const std::string& target = request_line[1];
    if (lower_ascii(request_line[0]) == "connect") {
        t.connect = true;
        auto colon = target.rfind(':');
        // A CONNECT target must have a colon: "example.com" is refused, while "example.com:" is
        // accepted and gets port 443.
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
        // Cutting past the line break first means the opening round skips the request line and
        // looks at the first header.
        rest = rest.substr(eol + 2);
        std::string_view line = rest.substr(0, rest.find("\r\n"));
        // The blank line ends the headers. Going on would let body bytes that look like "Host:"
        // choose the target.
        if (line.empty()) break;
        if (line.size() >= 5 && lower_ascii(line.substr(0, 5)) == "host:") {
            std::string value = trimmed(line.substr(5));
            if (!split_authority(value, 80, t.host, t.port)) throw RelayError("代理请求格式无效。");
            return t;
        }
    }
    // Reached when the head names no host. For an HTTP upstream this does not matter, since
    // on_head() then uses only the connect flag and forwards the request line unchanged.
    t.port = 80;
    return t;
}

// Splits a head into its header lines (request line excluded) and the bytes after the blank line.
void split_head(std::string_view data, std::string& request_line, std::vector<std::string>& headers,
                std::string& rest) {
    // Without a blank line the whole input counts as head and rest stays empty. "GET / HTTP/1.1",
    // "Host: a", a blank line and "xy" give that request line, one header and the rest "xy".
    // Headers are appended, so the caller passes an empty vector.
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

// Only the line is lowered, so the prefix has to be given in lower case or it never matches.
bool starts_with_ci(std::string_view line, std::string_view prefix) {
    return line.size() >= prefix.size() && lower_ascii(line.substr(0, prefix.size())) == prefix;
}

// One request per client connection: the reply's "Connection: close" makes the client open a new connection for
// its next request, so every request reaches its own target and carries the relay's credentials.
std::string rebuild_head(const std::string& request_line, const std::vector<std::string>& headers,
                         const std::string& rest, const std::string* proxy_authorization) {
    std::string out = request_line + "\r\n";
    for (const auto& h : headers) {
        // These headers describe the client's own connection to the relay. They are dropped so
        // that the "Connection: close" added below is the only word on the matter.
        if (starts_with_ci(h, "connection:") || starts_with_ci(h, "proxy-connection:") ||
            starts_with_ci(h, "keep-alive:"))
            continue;
        // When the relay adds its own login, the client's is removed, so the upstream sees one set
        // of credentials.
        if (proxy_authorization && starts_with_ci(h, "proxy-authorization:")) continue;
        out += h + "\r\n";
    }
    out += "Connection: close\r\n";
    if (proxy_authorization) out += "Proxy-Authorization: Basic " + *proxy_authorization + "\r\n";
    out += "\r\n";
    // Body bytes that arrived together with the head. They must follow it directly; what the
    // client sends later comes through pump_up().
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
        // The owner is the eighth column, so the seven before it are read only to get there. A
        // line that does not parse is skipped.
        if (!(fields >> slot >> local_address >> remote_address >> state >> queues >> timer >> retransmits >> uid))
            continue;
        // A loopback connection has two entries in the table, one for each end. Taking the peer as
        // the local side picks the client's socket; the other way round would find our own socket
        // and so our own user for every client.
        if (local_address == peer_text && remote_address == local_text) return static_cast<uid_t>(uid);
    }
    return std::nullopt;
}

// Refuses in every doubtful case: a socket error, an address that is not IPv4 loopback, or a
// connection with no entry in the table. The IPv4 check also has to come first because peer_uid()
// converts the address with to_v4(), which throws for other kinds.
bool peer_allowed(const tcp::socket& client) {
    error_code ec;
    const tcp::endpoint peer = client.remote_endpoint(ec);
    if (ec || !peer.address().is_v4() || !peer.address().is_loopback()) return false;
    const tcp::endpoint local = client.local_endpoint(ec);
    if (ec) return false;
    auto uid = peer_uid(peer, local);
    return uid && *uid == ::geteuid();
}

}  // namespace

// One client connection, served on the relay's I/O thread: reads the request head (within the idle time-out),
// opens the upstream and its handshake, then moves bytes both ways. Every step is asynchronous, so a connection
// costs its two sockets and nothing else; failures before the client had an answer give it a 502.
class AuthenticatedProxyBridge::Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket client, std::shared_ptr<const AuthenticatedProxyBridge::Config> config,
            std::chrono::milliseconds head_timeout, std::function<void()> on_end)
        : client_(std::move(client)),
          up_(static_cast<asio::io_context&>(client_.get_executor().context())),
          timer_(client_.get_executor()),
          resolver_(client_.get_executor()),
          config_(std::move(config)),
          head_timeout_(head_timeout),
          on_end_(std::move(on_end)) {}
    // Runs once the last callback has let go, not when end() is called, so a connection counts
    // against the limit until its pending operations have finished.
    ~Session() {
        if (on_end_) on_end_();
    }
    // Set after construction because the callback needs the session's own address as its map key.
    void set_on_end(std::function<void()> on_end) { on_end_ = std::move(on_end); }

    // Kept apart from the constructor because shared_from_this() works only once a shared_ptr owns
    // the object.
    void start() {
        if (!peer_allowed(client_)) return end();  // closed without a word
        error_code ignore;
        client_.set_option(tcp::no_delay(true), ignore);
        // A client that sends no request head is hung up on once the idle time-out has passed.
        arm(head_timeout_, /*answer=*/false);
        read_head();
    }

    // Ends the connection at once (the relay is closing).
    void end() {
        // Set before the cancellations, so handshake callbacks that they wake return without going
        // on. Calling end() again is harmless, which matters because both pumps may do so.
        done_ = true;
        error_code ignore;
        timer_.cancel();
        resolver_.cancel();
        up_.close();
        client_.shutdown(tcp::socket::shutdown_both, ignore);
        client_.close(ignore);
    }

private:
    // A time limit on the step under way: when it passes, the connection fails (with a 502 when `answer`).
    void arm(std::chrono::steady_clock::duration limit, bool answer = true) {
        // Moving the expiry cancels the earlier wait, whose callback then gets an error and does
        // nothing. One timer can therefore serve all steps in turn.
        timer_.expires_after(limit);
        timer_.async_wait([self = shared_from_this(), answer](const error_code& ec) {
            if (!ec) self->fail(answer);
        });
    }

    // Gives the client its 502 when it has had no answer yet, then closes both sides.
    void fail(bool answer = true) {
        if (done_) return;
        // Set before the 502 is written, so that the upstream operations aborted below do not
        // enter fail() a second time.
        done_ = true;
        timer_.cancel();
        resolver_.cancel();
        up_.close();
        // Once the client has had its answer, a 502 would land in the middle of the tunnelled
        // bytes, so the connection is just closed.
        if (!answer || replied_ || !client_.is_open()) return end();
        // The refusal is bounded too: a client that does not read it is closed all the same.
        timer_.expires_after(UPSTREAM_TIMEOUT);
        timer_.async_wait([self = shared_from_this()](const error_code& ec) {
            if (!ec) self->end();
        });
        asio::async_write(client_, asio::buffer(BAD_GATEWAY), [self = shared_from_this()](const error_code&, size_t) {
            self->end();
        });
    }

    // Runs `next`, turning a refusal of ours (a RelayError or any other exception) into fail().
    template <class Fn>
    void guarded(Fn&& next) {
        // An exception leaving a callback would escape io_.run() and, on a plain std::thread,
        // terminate the process. Steps that may throw go through here for that reason.
        if (done_) return;
        try {
            next();
        } catch (const std::exception&) {
            fail();
        }
    }

    // Calls itself until the blank line is there. The search covers all bytes so far, so an end
    // mark split between two reads is still found.
    void read_head() {
        client_.async_read_some(asio::buffer(piece_), [self = shared_from_this()](const error_code& ec, size_t n) {
            if (self->done_) return;
            if (ec && !is_end_of_stream(ec)) return self->fail();
            self->head_.append(self->piece_.data(), n);
            if (self->head_.size() > HEAD_LIMIT) return self->fail();
            // The client may close its sending side without a blank line; what it sent is then
            // still tried as a head.
            if (ec) {
                if (self->head_.empty()) return self->end();  // connected and closed without a word
                return self->guarded([&] { self->on_head(); });
            }
            if (self->head_.find("\r\n\r\n") == std::string::npos) return self->read_head();
            self->guarded([&] { self->on_head(); });
        });
    }

    // Parses everything before the upstream is opened. SOCKS5 is tested first because its
    // handshake serves both tunnels and plain requests; with an HTTP upstream only CONNECT needs a
    // handshake, while a plain request goes out at once with the login added.
    void on_head() {
        target_ = find_target(head_);
        split_head(head_, request_line_, headers_, rest_);
        auto self = shared_from_this();
        if (config_->upstream.protocol == "socks5") {
            open_upstream([self] { self->socks_greeting(); });
        } else if (target_.connect) {
            open_upstream([self] { self->http_connect(); });
        } else {
            open_upstream([self] {
                self->write_up(rebuild_head(self->request_line_, self->headers_, self->rest_,
                                            &self->config_->basic_credentials),
                               [self] { self->relay(); });
            });
        }
    }

    // Resolving and connecting each get their own time limit, but all resolved addresses are tried
    // one after another under the single limit for connecting. The continuation runs only after
    // TLS, if any, is up.
    void open_upstream(std::function<void()> then) {
        const auto& u = config_->upstream;
        arm(UPSTREAM_TIMEOUT);
        resolver_.async_resolve(
            u.host, std::to_string(u.port),
            [self = shared_from_this(), then](const error_code& ec, tcp::resolver::results_type endpoints) {
                if (self->done_) return;
                if (ec) return self->fail();
                self->arm(UPSTREAM_TIMEOUT);
                asio::async_connect(self->up_.sock, endpoints,
                                    [self, then](const error_code& ec, const tcp::endpoint&) {
                                        if (self->done_) return;
                                        if (ec) return self->fail();
                                        self->upstream_connected(then);
                                    });
            });
    }

    void upstream_connected(const std::function<void()>& then) {
        error_code ignore;
        // Handshake messages are a few bytes each; without this they could be held back while
        // waiting for an acknowledgement.
        up_.sock.set_option(tcp::no_delay(true), ignore);
        if (!config_->tls) return guarded(then);
        const auto& host = config_->upstream.host;
        up_.tls = std::make_unique<asio::ssl::stream<tcp::socket&>>(up_.sock, *config_->tls);
        // Has to be set before the handshake, since the server may choose its certificate by this
        // name.
        SSL_set_tlsext_host_name(up_.tls->native_handle(), host.c_str());
        // The context checks that the certificate comes from a known authority; this ties it to
        // the configured host. Without it a valid certificate for some other host would pass.
        up_.tls->set_verify_callback(asio::ssl::host_name_verification(host));
        arm(UPSTREAM_TIMEOUT);
        up_.tls->async_handshake(asio::ssl::stream_base::client, [self = shared_from_this(), then](const error_code& ec) {
            if (self->done_) return;
            if (ec) return self->fail();
            self->guarded(then);
        });
    }

    void write_up(std::string bytes, std::function<void()> then) { write(true, std::move(bytes), std::move(then)); }
    void write_client(std::string bytes, std::function<void()> then) {
        write(false, std::move(bytes), std::move(then));
    }

    // Asio only refers to the bytes, so the shared string travels in the callback and lives until
    // the write ends. Empty input skips the write and goes straight on, which is the usual case
    // for rest_ after a CONNECT.
    void write(bool to_upstream, std::string bytes, std::function<void()> then) {
        if (bytes.empty()) return guarded(then);
        auto owned = std::make_shared<std::string>(std::move(bytes));
        arm(UPSTREAM_TIMEOUT);
        auto done = [self = shared_from_this(), owned, then](const error_code& ec, size_t) {
            if (self->done_) return;
            if (ec) return self->fail();
            self->guarded(then);
        };
        if (to_upstream)
            up_.async_write(asio::buffer(*owned), std::move(done));
        else
            asio::async_write(client_, asio::buffer(*owned), std::move(done));
    }

    // Reads exactly n bytes of a handshake answer into `answer_`, or fewer at the end of the stream.
    void read_up_to(size_t n, std::function<void()> then) {
        // Drops the previous answer, so a caller must use what it needs from answer_ before asking
        // for more.
        answer_.clear();
        read_more(n, std::move(then));
    }
    void read_more(size_t n, std::function<void()> then) {
        if (answer_.size() >= n) return guarded(then);
        arm(UPSTREAM_TIMEOUT);
        // Asks for no more than is missing, even if more has arrived. Anything beyond the answer
        // may already be the target's data and has to stay in the stream for pump_down().
        up_.async_read_some(asio::buffer(piece_.data(), std::min(piece_.size(), n - answer_.size())),
                            [self = shared_from_this(), n, then](const error_code& ec, size_t got) {
                                if (self->done_) return;
                                if (ec && !is_end_of_stream(ec)) return self->fail();
                                self->answer_.append(self->piece_.data(), got);
                                // A stream that ends early still continues with a short answer;
                                // each caller finds this by checking the size.
                                if (ec) return self->guarded(then);
                                self->read_more(n, then);
                            });
    }

    // Reads an HTTP reply head from the upstream into `answer_` (with any bytes after it).
    void read_up_head(std::function<void()> then) {
        // Unlike read_up_to(), this does not clear answer_; an old head left there would be taken
        // for the new reply.
        if (answer_.find("\r\n\r\n") != std::string::npos) return guarded(then);
        arm(UPSTREAM_TIMEOUT);
        up_.async_read_some(asio::buffer(piece_), [self = shared_from_this(), then](const error_code& ec, size_t got) {
            if (self->done_) return;
            if (ec && !is_end_of_stream(ec)) return self->fail();
            self->answer_.append(self->piece_.data(), got);
            if (self->answer_.size() > HEAD_LIMIT) return self->fail();
            if (ec) return self->guarded(then);
            self->read_up_head(then);
        });
    }

    void socks_greeting() {
        const auto& u = config_->upstream;
        // Hosts go out as names (type 3); only ASCII names fit without an IDNA library, and browsers send those.
        for (unsigned char c : target_.host)
            if (c >= 0x80 || c < 0x21) throw RelayError("SOCKS5 目标主机名无效。");
        // Each of these fields is sent behind a one-byte length, so 255 is the most that fits.
        // Checking here, before anything is sent, covers the later casts to char.
        if (target_.host.size() > 255 || u.username.size() > 255 || u.password.size() > 255)
            throw RelayError("SOCKS5 字段过长。");
        const bool with_login = !u.username.empty();
        auto self = shared_from_this();
        // The lengths are given explicitly because the messages contain zero bytes, at which a
        // plain string conversion would stop. With a user name two methods are offered, no login
        // (0) and user name with password (2); otherwise only the first.
        write_up(with_login ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3),
                 [self] { self->read_up_to(2, [self] { self->socks_login(); }); });
    }

    void socks_login() {
        const auto& u = config_->upstream;
        // 0xFF means that none of the offered methods was accepted. The cast is needed because a
        // signed char would hold it as -1 and never compare equal.
        if (answer_.size() != 2 || answer_[0] != 0x05 || static_cast<unsigned char>(answer_[1]) == 0xFF)
            throw RelayError("SOCKS5 代理拒绝认证方式。");
        auto self = shared_from_this();
        if (answer_[1] != 0x02) return socks_request();
        std::string login;
        // The login is a version byte, then user name and password, each behind its length: "bob"
        // and "pw" go out as 01 03 "bob" 02 "pw".
        login += '\x01';
        login += static_cast<char>(u.username.size());
        login += u.username;
        login += static_cast<char>(u.password.size());
        login += u.password;
        write_up(std::move(login), [self] {
            self->read_up_to(2, [self] {
                if (self->answer_.size() != 2 || self->answer_[1] != 0x00)
                    throw RelayError("SOCKS5 用户名或密码错误。");
                self->socks_request();
            });
        });
    }

    void socks_request() {
        // Version 5, command connect, a reserved zero and address type 3 for a name, so the proxy
        // resolves the target and no local lookup is made. The port follows with its high byte
        // first: 443 is sent as 01 BB.
        std::string request("\x05\x01\x00\x03", 4);
        request += static_cast<char>(target_.host.size());
        request += target_.host;
        request += static_cast<char>((target_.port >> 8) & 0xFF);
        request += static_cast<char>(target_.port & 0xFF);
        auto self = shared_from_this();
        write_up(std::move(request), [self] { self->read_up_to(4, [self] { self->socks_reply(); }); });
    }

    void socks_reply() {
        // Only the fixed first four bytes are read so far, because the fourth tells how long the
        // rest is. The second is the result, and zero means success.
        if (answer_.size() != 4 || answer_[1] != 0x00) {
            int code = answer_.size() >= 2 ? static_cast<unsigned char>(answer_[1]) : -1;
            throw RelayError("SOCKS5 连接目标失败，代码 " + std::to_string(code) + "。");
        }
        auto self = shared_from_this();
        // The bound address and its two port bytes are of no use here but must be consumed, or
        // they would reach the client as the target's first data. IPv4 takes 4 + 2 = 6 bytes, IPv6
        // 16 + 2 = 18.
        auto skip_address = [self](size_t length) { self->read_up_to(length + 2, [self] { self->socks_ready(); }); };
        if (answer_[3] == 0x01) return skip_address(4);
        if (answer_[3] == 0x04) return skip_address(16);
        // A name is preceded by its length, so that one byte is read first; a value of 9 means 11
        // more bytes to skip.
        read_up_to(1, [self, skip_address] {
            skip_address(self->answer_.empty() ? 0 : static_cast<unsigned char>(self->answer_[0]));
        });
    }

    void socks_ready() {
        auto self = shared_from_this();
        // A tunnel client is waiting for a go-ahead before it speaks, so it is answered first. A
        // plain request goes straight to the target, whose own reply becomes the client's answer.
        if (target_.connect) {
            write_client(std::string(ESTABLISHED), [self] {
                self->replied_ = true;
                // What the client sent right after its CONNECT.
                self->write_up(self->rest_, [self] { self->relay(); });
            });
        } else {
            write_up(rebuild_head(origin_form_line(request_line_), headers_, rest_, nullptr), [self] { self->relay(); });
        }
    }

    void http_connect() {
        const std::string authority = url_host(target_.host) + ":" + std::to_string(target_.port);
        auto self = shared_from_this();
        // Builds a fresh CONNECT from the parsed target; the client's own headers are not passed
        // on.
        write_up("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority +
                     "\r\nProxy-Authorization: Basic " + config_->basic_credentials +
                     "\r\nProxy-Connection: Keep-Alive\r\n\r\n",
                 [self] {
                     self->answer_.clear();
                     self->read_up_head([self] {
                         const std::string status_line = first_line(self->answer_);
                         if (status_line.find(" 200 ") == std::string::npos)
                             throw RelayError("上游代理连接失败：" + status_line);
                         auto end = self->answer_.find("\r\n\r\n");
                         // The upstream may send tunnel data in the same packet as its reply.
                         // Those bytes are already out of the socket, so they are put behind our
                         // own reply, or the client would never get them.
                         std::string early = end == std::string::npos ? std::string() : self->answer_.substr(end + 4);
                         self->write_client(std::string(ESTABLISHED) + early, [self] {
                             self->replied_ = true;
                             self->write_up(self->rest_, [self] { self->relay(); });
                         });
                     });
                 });
    }

    // Moves bytes both ways until either side ends its stream; then both sides are closed.
    void relay() {
        // No time limit applies from here on, so a tunnel may stay quiet for as long as both ends
        // keep it open.
        timer_.cancel();
        replied_ = true;  // from here on the client's stream carries the upstream's bytes
        pump_up();
        pump_down();
    }

    // The next read starts only after the write is done. This keeps the buffer from being
    // overwritten while in use and makes a slow upstream slow the client down instead of filling
    // memory.
    void pump_up() {
        client_.async_read_some(asio::buffer(up_buffer_), [self = shared_from_this()](const error_code& ec, size_t n) {
            if (ec || self->done_) return self->end();
            self->up_.async_write(asio::buffer(self->up_buffer_.data(), n), [self](const error_code& wec, size_t) {
                if (wec || self->done_) return self->end();
                self->pump_up();
            });
        });
    }

    // Runs alongside pump_up() with a buffer of its own. When either loop ends the session, the
    // other's pending operation fails and its callback gives up the last hold on the object.
    void pump_down() {
        up_.async_read_some(asio::buffer(down_buffer_), [self = shared_from_this()](const error_code& ec, size_t n) {
            if (ec || self->done_) return self->end();
            asio::async_write(self->client_, asio::buffer(self->down_buffer_.data(), n),
                              [self](const error_code& wec, size_t) {
                                  if (wec || self->done_) return self->end();
                                  self->pump_down();
                              });
        });
    }

    // Declared first because members are initialised in this order, and the upstream, timer and
    // resolver are built from this socket's executor.
    tcp::socket client_;
    Upstream up_;
    asio::steady_timer timer_;
    tcp::resolver resolver_;
    std::shared_ptr<const AuthenticatedProxyBridge::Config> config_;
    std::chrono::milliseconds head_timeout_;
    std::function<void()> on_end_;
    bool done_ = false;
    // Decides in fail() whether a 502 may still be sent.
    bool replied_ = false;
    std::string head_;
    std::string answer_;
    Target target_;
    std::string request_line_;
    std::vector<std::string> headers_;
    std::string rest_;
    // Shared by the head and handshake reads, which never overlap; the two pumps do, and so have
    // separate buffers.
    std::array<char, HEAD_PIECE> piece_;
    std::array<char, RELAY_PIECE> up_buffer_;    // client -> upstream
    std::array<char, RELAY_PIECE> down_buffer_;  // upstream -> client
};

AuthenticatedProxyBridge::AuthenticatedProxyBridge(RelayUpstream upstream, RelayLimits limits)
    : limits_(limits), acceptor_(io_), accept_pause_(io_) {
    // A repeated start returns 1, so only a negative result is a failure.
    if (sodium_init() < 0) throw RelayError("libsodium could not start");
    config_ = std::make_shared<Config>();
    // Has to come before upstream is moved into the config below.
    config_->basic_credentials = base64(upstream.username + ":" + upstream.password);
    if (upstream.protocol == "https") {
        config_->tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
        config_->tls->set_default_verify_paths();
        const std::string ca_file = endpoints().ca_file;
        // Adds to the system's certificates rather than replacing them. A file that cannot be
        // loaded throws, and the bridge is not created.
        if (!ca_file.empty()) config_->tls->load_verify_file(ca_file);
        config_->tls->set_verify_mode(asio::ssl::verify_peer);
    }
    config_->upstream = std::move(upstream);

    const tcp::endpoint local(asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor_.open(local.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(local);
    acceptor_.listen(asio::socket_base::max_listen_connections);
    // Port 0 was asked for, so the real number is known only after binding.
    port_ = acceptor_.local_endpoint().port();
    // Queued before the thread starts, because io_.run() returns at once when it has no work.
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
        // Not accepting again is what lets io_.run() return after close(). The handlers may hold a
        // bare this because close() joins the thread before the bridge goes away.
        if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
        if (ec) {
            // Out of descriptors (or another passing failure): the waiting client stays in the backlog and is
            // taken once connections have ended. A short pause keeps this from spinning meanwhile.
            accept_pause_.expires_after(std::chrono::milliseconds(100));
            accept_pause_.async_wait([this](const error_code& wait_ec) {
                if (!wait_ec && acceptor_.is_open()) accept_next();
            });
            return;
        }
        if (sessions_.size() >= limits_.max_connections) {
            // Refused, not queued: the client learns at once that the relay is busy.
            error_code ignore;
            // Keeps this write from blocking the thread that serves all other connections; if the
            // reply does not fit, it is dropped.
            socket.non_blocking(true, ignore);
            socket.write_some(asio::buffer(SERVICE_UNAVAILABLE), ignore);
            socket.shutdown(tcp::socket::shutdown_both, ignore);
            socket.close(ignore);
        } else {
            auto session = std::make_shared<Session>(std::move(socket), config_, limits_.head_timeout, nullptr);
            Session* key = session.get();
            // The map holds only a weak reference; pending callbacks own the session. If start()
            // turns the peer away, the session dies at the end of this block and takes its entry
            // out again.
            sessions_[key] = session;
            session->set_on_end([this, key] { sessions_.erase(key); });
            session->start();
        }
        accept_next();
    });
}

void AuthenticatedProxyBridge::close() {
    // Makes a second call, such as the destructor's after an explicit close(), do nothing. It must
    // not be called from the relay's own thread, which would then wait for itself.
    if (closed_) return;
    closed_ = true;
    // Stops accepting and ends every connection; the thread returns once their last handlers have run.
    asio::post(io_, [this] {
        error_code ignore;
        acceptor_.close(ignore);
        accept_pause_.cancel();
        // Strong references are gathered first because a dying session erases its own map entry,
        // which would upset a loop running over the map.
        std::vector<std::shared_ptr<Session>> live;
        for (auto& [key, weak] : sessions_)
            if (auto s = weak.lock()) live.push_back(std::move(s));
        for (auto& s : live) s->end();
    });
    if (thread_.joinable()) thread_.join();
}

std::string ProxyBridgeRegistry::endpoint(const RelayUpstream& upstream) {
    // All five fields count, so a changed password leads to a new bridge. Hashing them keeps the
    // clear password out of the map's keys.
    const std::string key = sha256_hex(upstream.protocol + "|" + upstream.host + "|" + std::to_string(upstream.port) +
                                       "|" + upstream.username + "|" + upstream.password);
    // Held while a bridge is being built, so two threads asking for the same upstream get the same
    // one. If the constructor throws, nothing is stored and the next call tries again.
    std::lock_guard guard(lock_);
    auto it = bridges_.find(key);
    if (it == bridges_.end()) it = bridges_.emplace(key, std::make_unique<AuthenticatedProxyBridge>(upstream)).first;
    return it->second->address();
}

std::string ProxyBridgeRegistry::endpoint(const ProxyEndpoint& proxy) {
    // The password is decrypted on each call, even for a bridge that already runs, because its
    // clear text is part of the lookup key.
    return endpoint(RelayUpstream{proxy.protocol, proxy.host, proxy.port, proxy.username,
                                  unprotect_local_secret(proxy.password_secret)});
}

void ProxyBridgeRegistry::close() {
    // The bridges are moved out under the lock and closed after it is released, so waiting for
    // their threads does not block other callers.
    std::map<std::string, std::unique_ptr<AuthenticatedProxyBridge>> taken;
    {
        std::lock_guard guard(lock_);
        taken.swap(bridges_);
    }
    for (auto& [key, bridge] : taken) {
        // Caught for each bridge separately, so one failure does not leave the rest running.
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
        // Registered together with the first creation, so a process that never asks for a relay
        // has nothing to close at exit.
        std::atexit([] { proxy_bridges().close(); });
        return r;
    }();
    return *registry;
}

}  // namespace qv
