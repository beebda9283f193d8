// The relay against scripted upstreams that check every byte of the handshakes.
#include "core/proxy/proxy_relay.h"

#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <mutex>
#include <thread>
#include <vector>

#include "tests/imitations/raw_socket.h"

namespace qv {
namespace {

using testing::exchange;
using testing::ScriptedServer;

// This is the relay's own success head, not the upstream's. Replies are compared whole, so an
// upstream line such as "HTTP/1.0 200 Whatever" must reach the client as exactly this text.
const std::string ESTABLISHED = "HTTP/1.1 200 Connection Established\r\n\r\n";
const std::string BAD_GATEWAY = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";

// Builds the string byte by byte, so zero bytes and values above 127 are kept. A plain string
// literal turned into a std::string would stop at its first zero.
std::string bytes(std::initializer_list<int> list) {
    std::string out;
    for (int b : list) out += static_cast<char>(b);
    return out;
}

// Records what the relay sent to a scripted upstream.
struct Recorder {
    // The script adds to `seen` while the test thread is still busy with its own exchange, so both
    // sides take the lock.
    std::mutex mutex;
    std::string seen;
    void add(const std::string& s) {
        std::lock_guard lock(mutex);
        seen += s;
    }
    std::string get() {
        std::lock_guard lock(mutex);
        return seen;
    }
};

// The one-letter defaults make the SOCKS5 login exactly five bytes long. Scripts that read five
// bytes for the login depend on that, so longer defaults would leave them out of step.
RelayUpstream upstream(const std::string& protocol, int port, const std::string& user = "u",
                       const std::string& password = "p") {
    return {protocol, "127.0.0.1", port, user, password};
}

// Searches from the right because the scheme has a colon of its own: an address ending in ":4567"
// gives 4567. Text without a number after the last colon makes stoi throw.
int port_of(const std::string& address) { return std::stoi(address.substr(address.rfind(':') + 1)); }

TEST(ProxyRelaySocks5, HandshakeBytesAndPipelinedDataAreExact) {
    Recorder rec;
    ScriptedServer socks([&](int fd) {
        // The four bytes are 05 02 00 02: version 5, then two offered methods, 0 (no login) and 2
        // (user and password). The answer below picks method 2, which makes the login step follow.
        rec.add(testing::read_exact(fd, 4));  // greeting
        testing::send_all(fd, bytes({5, 2}));
        rec.add(testing::read_exact(fd, 5));  // login: 01 01 u 01 p
        testing::send_all(fd, bytes({1, 0}));
        // Five fixed bytes (version, command, reserved, address type 3, name length), eleven for
        // "example.com" and two for the port. A wrong count here would either block the script or
        // eat into "hello".
        rec.add(testing::read_exact(fd, 5 + 11 + 2));  // connect
        // The success reply carries a bound IPv4 address and port, ten bytes in all. The relay has
        // to consume all ten, or the leftovers would turn up in front of the echo the client
        // reads.
        testing::send_all(fd, bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x1F, 0x90}));
        // What the client sent right behind its CONNECT head must arrive here, then the echo goes back.
        std::string early = testing::read_exact(fd, 5);
        rec.add(early);
        testing::send_all(fd, "echo:" + early);
    });
    AuthenticatedProxyBridge relay(upstream("socks5", socks.port()));
    // "hello" goes out together with the request head, before the tunnel exists, so the relay has
    // to hold it back until the upstream has accepted the connection.
    std::string reply = exchange(relay.port(), "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com\r\n\r\nhello");
    EXPECT_EQ(reply, ESTABLISHED + "echo:hello");
    // The port travels high byte first: 443 is 0x01BB. Comparing the whole recording also proves
    // that nothing extra was sent between the steps.
    EXPECT_EQ(rec.get(), bytes({5, 2, 0, 2}) + bytes({1, 1, 'u', 1, 'p'}) + bytes({5, 1, 0, 3, 11}) + "example.com" +
                             bytes({0x01, 0xBB}) + "hello");
}

TEST(ProxyRelaySocks5, RefusalsGiveBadGateway) {
    struct Case {
        const char* name;
        // Each script plays the upstream up to the point of refusal and then returns. The third
        // one picks method 0 although a login was offered, so the relay must go straight on to the
        // connect request there; its second reply byte, 5, means connection refused.
        std::function<void(int)> script;
    } cases[] = {
        {"method refused", [](int fd) { testing::read_exact(fd, 4), testing::send_all(fd, bytes({5, 0xFF})); }},
        {"wrong password",
         [](int fd) {
             testing::read_exact(fd, 4);
             testing::send_all(fd, bytes({5, 2}));
             testing::read_exact(fd, 5);
             testing::send_all(fd, bytes({1, 1}));
         }},
        {"connection refused by target",
         [](int fd) {
             testing::read_exact(fd, 4);
             testing::send_all(fd, bytes({5, 0}));
             testing::read_exact(fd, 5 + 11 + 2);
             testing::send_all(fd, bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}));
         }},
        {"closed at once", [](int) {}},
    };
    // Each case gets a server and a relay of its own, so no state carries over from one refusal to
    // the next. The client sees the same 502 for all of them.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer socks(c.script);
        AuthenticatedProxyBridge relay(upstream("socks5", socks.port()));
        EXPECT_EQ(exchange(relay.port(), "CONNECT example.com:443 HTTP/1.1\r\n\r\n"), BAD_GATEWAY);
    }
}

TEST(ProxyRelaySocks5, PlainRequestGoesInOriginFormAndIpv6ConnectLosesBrackets) {
    Recorder rec;
    ScriptedServer socks([&](int fd) {
        // With an empty user name only method 0 is offered, which makes the greeting one byte
        // shorter than in the tests with a login.
        testing::read_exact(fd, 3);  // no user name: 05 01 00
        testing::send_all(fd, bytes({5, 0}));
        std::string head = testing::read_exact(fd, 4);
        // Reads the length byte first and then that many characters. The cast keeps a length above
        // 127 from turning negative. An IPv6 target is expected in this length-prefixed text form
        // too, not as sixteen raw bytes.
        std::string name = testing::read_exact(fd, static_cast<unsigned char>(testing::read_exact(fd, 1)[0]));
        std::string port = testing::read_exact(fd, 2);
        // Joins the two port bytes with the high one first: 0x01 and 0xBB give 256 + 187 = 443.
        rec.add(name + "|" + std::to_string((static_cast<unsigned char>(port[0]) << 8) | static_cast<unsigned char>(port[1])) + "\n");
        // The bound address is a one-letter name here, so this reply is eight bytes long instead
        // of ten. The relay must work out the length from the address type; reading a fixed ten
        // would block or swallow data.
        testing::send_all(fd, bytes({5, 0, 0, 3, 1, 'x', 0, 80}));
        std::string request = testing::read_head(fd);
        rec.add(request.substr(0, request.find("\r\n")) + "\n");
        testing::send_all(fd, "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
    });
    AuthenticatedProxyBridge relay(upstream("socks5", socks.port(), "", ""));
    // The target has no port and a capital letter: the upstream must be asked for "example.com"
    // and port 80, and the request line must shrink to the path with its query.
    std::string reply = exchange(relay.port(), "GET http://Example.com/a?b=1 HTTP/1.1\r\nHost: example.com\r\n\r\n");
    EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 204");
    // The bytes behind the CONNECT head are themselves a request, because the same script reads a
    // request head on every connection, tunnel or not.
    reply = exchange(relay.port(), "CONNECT [2001:db8::1]:443 HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(reply.substr(0, ESTABLISHED.size()), ESTABLISHED);
    // Two lines per connection, the target and then the request line. The GET inside the tunnel
    // arrives as the client wrote it, and the IPv6 address has lost its brackets.
    EXPECT_EQ(rec.get(), "example.com|80\nGET /a?b=1 HTTP/1.1\n2001:db8::1|443\nGET / HTTP/1.1\n");
}

// A tunnel opens on status 200 whatever the HTTP version or reason text. The last case shows that
// a line ending right after the code, without a space, is refused.
TEST(ProxyRelayHttp, TunnelStatusLines) {
    struct Case {
        const char* status_line;
        bool opens;
    } cases[] = {
        {"HTTP/1.1 407 Proxy Authentication Required", false},
        {"HTTP/1.0 200 Whatever", true},
        {"HTTP/1.1 200", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status_line);
        Recorder rec;
        ScriptedServer http([&](int fd) {
            rec.add(testing::read_head(fd));
            // Bytes the upstream sends right behind its reply head belong to the client.
            testing::send_all(fd, std::string(c.status_line) + "\r\n\r\nfirst-bytes");
        });
        AuthenticatedProxyBridge relay(upstream("http", http.port(), "alice", "s3cret"));
        std::string reply = exchange(relay.port(), "CONNECT [::1]:8443 HTTP/1.1\r\nHost: x\r\n\r\n", 2000);
        // On a refusal the client gets the relay's 502 alone; neither the upstream's status nor
        // its "first-bytes" may leak through.
        EXPECT_EQ(reply, c.opens ? ESTABLISHED + "first-bytes" : BAD_GATEWAY);
        // The client's "Host: x" is replaced by the real target. The brackets stay here, unlike in
        // a SOCKS5 request, because they separate the IPv6 address from the port in HTTP text.
        EXPECT_EQ(rec.get(), "CONNECT [::1]:8443 HTTP/1.1\r\nHost: [::1]:8443\r\nProxy-Authorization: Basic "
                             "YWxpY2U6czNjcmV0\r\nProxy-Connection: Keep-Alive\r\n\r\n");
    }
}

TEST(ProxyRelayHttp, PlainRequestCarriesOnlyTheRelaysCredentials) {
    Recorder rec;
    ScriptedServer http([&](int fd) {
        std::string head = testing::read_head(fd);
        // Four more bytes are the body promised by Content-Length. The script answers only once it
        // has them, so a relay that dropped the body would get no answer.
        rec.add(head + testing::read_exact(fd, 4));
        testing::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    AuthenticatedProxyBridge relay(upstream("http", http.port(), "alice", "s3cret"));
    std::string reply = exchange(relay.port(),
                                 "POST http://example.com/a?b=1 HTTP/1.1\r\nHost: example.com\r\n"
                                 "proxy-authorization: Basic Zm9vOmJhcg==\r\nContent-Length: 4\r\n\r\nbody");
    EXPECT_EQ(reply, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    // The request line keeps its absolute form for an HTTP upstream. The client's own credentials
    // are dropped even though the header name is in lower case, and the relay adds its own
    // together with "Connection: close".
    EXPECT_EQ(rec.get(),
              "POST http://example.com/a?b=1 HTTP/1.1\r\nHost: example.com\r\nContent-Length: 4\r\n"
              "Connection: close\r\nProxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n\r\nbody");
}

TEST(ProxyRelay, MalformedHeadsAndSilentClients) {
    // Counted by the script and read by the test thread, hence atomic.
    std::atomic<int> upstream_connections{0};
    Recorder rec;
    ScriptedServer socks([&](int fd) {
        ++upstream_connections;
        testing::read_exact(fd, 4);
        testing::send_all(fd, bytes({5, 2}));
        testing::read_exact(fd, 5);
        testing::send_all(fd, bytes({1, 0}));
        // The good request below names the two-letter host "hh", so five fixed bytes are followed
        // by two for the name and two for the port. Bytes 5 and 6 are the name, and byte 8 is the
        // low half of the port.
        std::string connect = testing::read_exact(fd, 5 + 4);
        rec.add(connect.substr(5, 2) + "|" + std::to_string(static_cast<unsigned char>(connect[8])));
        testing::send_all(fd, bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
    });
    AuthenticatedProxyBridge relay(upstream("socks5", socks.port()));
    EXPECT_EQ(exchange(relay.port(), "", 3000, true), "");  // connects and closes: no reply
    EXPECT_EQ(exchange(relay.port(), "CONNECT nohost HTTP/1.1\r\n\r\n"), BAD_GATEWAY);
    EXPECT_EQ(exchange(relay.port(), "CONNECT a:b HTTP/1.1\r\n\r\n"), BAD_GATEWAY);
    EXPECT_EQ(exchange(relay.port(), "GARBAGE\r\n\r\n"), BAD_GATEWAY);
    // This head never ends. The relay has to give up at some size below 140000 bytes instead of
    // buffering on while it waits for the blank line.
    EXPECT_EQ(exchange(relay.port(), "GET / HTTP/1.1\r\n" + std::string(140000, 'x')), BAD_GATEWAY);
    // The heads above are judged before the upstream is dialled, so none of them costs a
    // connection there.
    EXPECT_EQ(upstream_connections, 0);
    // An empty port means 443.
    EXPECT_EQ(exchange(relay.port(), "CONNECT hh: HTTP/1.1\r\n\r\n"), ESTABLISHED);
    EXPECT_EQ(rec.get(), "hh|187");  // 0x01BB
}

TEST(ProxyRelay, RegistryOneRelayPerKeyAndClosedRelaysRefuse) {
    ProxyBridgeRegistry registry;
    // Nothing is expected to listen on port 1, so the registry can be tested without an upstream.
    // Creating a relay must therefore not depend on reaching its upstream.
    const std::string a = registry.endpoint(upstream("http", 1, "u", "p"));
    EXPECT_EQ(registry.endpoint(upstream("http", 1, "u", "p")), a);
    // The password is part of the key. A changed password gets a new relay on another port, while
    // the old relay keeps running with the old one.
    const std::string b = registry.endpoint(upstream("http", 1, "u", "changed"));
    EXPECT_NE(b, a);
    EXPECT_EQ(a.rfind("http://127.0.0.1:", 0), 0u);
    // The first relay still answers (its dead upstream gives 502).
    EXPECT_EQ(exchange(port_of(a), "CONNECT h:1 HTTP/1.1\r\n\r\n"), BAD_GATEWAY);
    // Closing the registry shuts the listeners of both relays; from then on connecting to either
    // port fails outright.
    registry.close();
    EXPECT_EQ(testing::connect_loopback(port_of(a)), -1);
    EXPECT_EQ(testing::connect_loopback(port_of(b)), -1);
}

// Another user on the machine must not ride on the operator's proxy: the relay hangs up without a word.
TEST(ProxyRelay, PeersOfAnotherUserAreRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    // This upstream accepts whatever it is asked, so an empty reply can only come from the relay
    // turning the peer away.
    ScriptedServer http([](int fd) {
        testing::read_head(fd);
        testing::send_all(fd, "HTTP/1.1 200 OK\r\n\r\n");
    });
    AuthenticatedProxyBridge relay(upstream("http", http.port()));
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    // The relay stays in the parent, and the child is only a client running under another user id.
    pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_fds[0]);
        // The group goes first: once the user id is dropped, the process no longer has the right
        // to change its group. Status 3 sets this failure apart from a real result.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        std::string reply = exchange(relay.port(), "CONNECT h:1 HTTP/1.1\r\n\r\n", 3000);
        ::write(pipe_fds[1], reply.data(), reply.size());
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    // Reads to the end of the pipe, which comes only when no write end is left open. That is why
    // the parent closes its own copy first.
    std::string seen = testing::read_to_end(pipe_fds[0]);
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Without this check a child that failed to switch users would also leave the pipe empty, and
    // the test would pass for the wrong reason.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(seen, "");
    EXPECT_EQ(exchange(relay.port(), "CONNECT h:1 HTTP/1.1\r\n\r\n"), ESTABLISHED);  // same user: served
}

TEST(ProxyRelay, ListensOnLoopbackOnly) {
    AuthenticatedProxyBridge relay(upstream("http", 1));
    ifaddrs* list = nullptr;
    ASSERT_EQ(::getifaddrs(&list), 0);
    std::string outside;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        // An interface may have no address at all, so the pointer is checked before the family is
        // read.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        auto* in = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
        // All of 127.x.x.x is loopback, so the top byte alone decides once the address is in host
        // order.
        if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
        char text[INET_ADDRSTRLEN];
        outside = ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        break;
    }
    ::freeifaddrs(list);
    if (outside.empty()) GTEST_SKIP() << "no address outside loopback";
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(relay.port()));
    ::inet_pton(AF_INET, outside.c_str(), &addr.sin_addr);
    // Connecting to the machine's outside address must fail, because the relay listens on the
    // loopback address and not on every interface.
    EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
    // A loopback destination reached from a source outside loopback is hung up on as well.
    int from_outside = testing::connect_loopback(relay.port(), 2000, outside);
    // The system may refuse such a connection by itself, which is fine too. If it opens, the relay
    // must close it without a word.
    if (from_outside >= 0) {
        testing::send_all(from_outside, "CONNECT h:1 HTTP/1.1\r\n\r\n");
        EXPECT_EQ(testing::read_to_end(from_outside), "");
        ::close(from_outside);
    }
}

TEST(ProxyRelay, OriginClosingEndsTheClientConnection) {
    ScriptedServer http([](int fd) {
        testing::read_head(fd);
        testing::send_all(fd, "HTTP/1.1 200 Connection established\r\n\r\nbye");
    });
    AuthenticatedProxyBridge relay(upstream("http", http.port()));
    int fd = testing::connect_loopback(relay.port(), 3000);
    testing::send_all(fd, "CONNECT h:1 HTTP/1.1\r\n\r\n");
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(testing::read_to_end(fd), ESTABLISHED + "bye");
    // Two seconds is below the three given to the client socket, so the end of the stream has to
    // come from the relay closing and not from a read time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    ::close(fd);
}

// A client that connects and sends no request head is hung up on once the idle time-out has passed; a client past
// the connection limit is told at once that the relay is busy.
TEST(ProxyRelay, IdleClientsTimeOutAndClientsPastTheLimitAreRefused) {
    // At most three clients, and 400 ms without a request head. The times used below depend on
    // these two values.
    AuthenticatedProxyBridge relay(upstream("http", 1), RelayLimits{3, std::chrono::milliseconds(400)});
    auto started = std::chrono::steady_clock::now();
    int idle[3];
    for (int& fd : idle) {
        fd = testing::connect_loopback(relay.port(), 5000);
        ASSERT_GE(fd, 0);
    }
    // The pause must also stay well under the 400 ms idle time, or the first three would have
    // freed their places before the fourth arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // all three are taken before the fourth comes
    // The fourth client sends nothing and still gets a full reply, so the limit is applied before
    // any request is read.
    EXPECT_EQ(exchange(relay.port(), "", 3000), "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n");
    for (int fd : idle) {
        EXPECT_EQ(testing::read_to_end(fd), "");  // closed by the relay, not by the read time-out
        ::close(fd);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
    // Once they are gone the relay serves again.
    EXPECT_EQ(exchange(relay.port(), "CONNECT h:1 HTTP/1.1\r\n\r\n"), BAD_GATEWAY);
}

// Hundreds of idle connections to a relay in a process with a low descriptor limit: the relay refuses what it
// cannot take and serves again once they are gone; the process hosting it lives on.
TEST(ProxyRelay, RunningOutOfDescriptorsRefusesInsteadOfEndingTheProcess) {
    // One pipe in each direction: the child learns the upstream's port and reports the relay's.
    // The first one also keeps the child alive until the parent closes its end.
    int to_child[2], to_parent[2];
    ASSERT_EQ(::pipe(to_child), 0);
    ASSERT_EQ(::pipe(to_parent), 0);
    // The fork comes before the scripted server is started, so the server exists only in the
    // parent and is not touched by the low limit.
    pid_t child = ::fork();
    if (child == 0) {
        ::close(to_child[1]);
        ::close(to_parent[0]);
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        // Only the child's soft limit is lowered. The parent needs its own, because it opens up to
        // 300 sockets itself.
        limit.rlim_cur = 128;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(3);
        int upstream_port = 0;
        if (::read(to_child[0], &upstream_port, sizeof upstream_port) != sizeof upstream_port) ::_exit(4);
        {
            // The inner block makes the relay's destructor run before _exit, which would skip it.
            // A hang or crash while shutting down then shows up in the final wait.
            AuthenticatedProxyBridge relay(upstream("http", upstream_port));
            int port = relay.port();
            if (::write(to_parent[1], &port, sizeof port) != sizeof port) ::_exit(5);
            char c;
            while (::read(to_child[0], &c, 1) > 0) {
            }  // until the parent closes its end
        }
        ::_exit(0);
    }
    ::close(to_child[0]);
    ::close(to_parent[1]);
    ScriptedServer http([](int fd) {
        testing::read_head(fd);
        testing::send_all(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
    });
    int upstream_port = http.port();
    ASSERT_EQ(::write(to_child[1], &upstream_port, sizeof upstream_port), static_cast<ssize_t>(sizeof upstream_port));
    int relay_port = 0;
    ASSERT_EQ(::read(to_parent[0], &relay_port, sizeof relay_port), static_cast<ssize_t>(sizeof relay_port));

    std::vector<int> idle;
    for (int i = 0; i < 300; ++i) {
        int fd = testing::connect_loopback(relay_port, 2000);
        // Past the limit a connection may fail to open, and that is no error here. Only the ones
        // that opened are kept for closing later.
        if (fd >= 0) idle.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    int status = 0;
    // With WNOHANG a result of 0 means the child is still running; its process id would mean it
    // has ended.
    EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0) << "the process hosting the relay ended";
    for (int fd : idle) ::close(fd);
    std::string reply;
    // The relay needs some time to notice that the idle clients are gone and to release their
    // descriptors, so the request is tried up to 20 times with 200 ms between failures.
    for (int attempt = 0; attempt < 20 && reply != ESTABLISHED; ++attempt) {
        reply = exchange(relay_port, "CONNECT h:1 HTTP/1.1\r\n\r\n", 3000);
        if (reply != ESTABLISHED) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_EQ(reply, ESTABLISHED);
    ::close(to_child[1]);
    ::close(to_parent[0]);
    // This wait blocks, so the parent's end of the pipe has to be closed first or the child would
    // never leave its read loop.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

}  // namespace
}  // namespace qv
