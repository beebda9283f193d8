// The relay in front of real upstream proxies (tinyproxy with Basic authentication, microsocks with user and
// password), reached by the curl program and by our HTTP module, for plain and TLS targets.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fcntl.h>

#include "core/base/endpoints.h"
#include "core/net/http_client.h"
#include "core/proxy/proxy_relay.h"
#include "platform/process.h"
#include "tests/imitations/local_server.h"
#include "tests/imitations/tls_front.h"
#include "tests/imitations/upstream_proxies.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// The exit code stays -1 until the program has been waited for.
struct ProgramRun {
    int exit_code = -1;
    std::string out;
};

// Runs a program with its standard output captured.
ProgramRun run_capture(const std::string& program, std::vector<std::string> args) {
    int fds[2];
    // Close-on-exec keeps both ends of the pipe out of the program. Otherwise it would inherit
    // more than the one copy it is given on purpose.
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    SpawnOptions options;
    options.args = std::move(args);
    // The write end becomes descriptor 1, the program's standard output. The parent closes its own
    // copy right after the start, or the read loop below would never see the end.
    options.inherit_fds = {{fds[1], 1}};
    options.stderr_mode = StdStream::Null;
    int pid = spawn_process(program, options);
    ::close(fds[1]);
    ProgramRun run;
    char buffer[4096];
    // The output is drained before the wait. A program that fills the pipe blocks until somebody
    // reads, so waiting first could hang.
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) run.out.append(buffer, static_cast<size_t>(n));
    ::close(fds[0]);
    // If no exit code is available within 30 seconds the result is -999, which no caller takes for
    // success.
    run.exit_code = wait_child(pid, 30s).value_or(-999);
    return run;
}

class RelayWithRealUpstreams : public ::testing::Test {
protected:
    // The echo has to be running before https_echo() is called, because the TLS front is built
    // from its port. The front's CA then goes into the endpoints, so that our own TLS connections
    // trust it.
    void SetUp() override {
        echo.server().Get("/echo", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content("echo-ok from " + req.remote_addr, "text/plain");
        });
        echo.start();
        Endpoints e;
        e.ca_file = https_echo().ca_file().string();
        set_endpoints(e);
    }
    // The endpoints are shared by the whole process, so the test CA must not stay behind for other
    // tests.
    void TearDown() override { set_endpoints(Endpoints{}); }

    // Built on first use and then kept, so the address and the CA file are the same for every
    // caller within a test.
    testing::TlsFront& https_echo() {
        if (!tls) tls = std::make_unique<testing::TlsFront>(echo.port());
        return *tls;
    }

    // Returns the status and body as one string, such as "200 echo-ok from ...", so a test can
    // check both with one prefix. A refused tunnel has no response to return and leaves as an
    // HttpError.
    std::string through_module(const std::string& relay, const std::string& url) {
        HttpClient client;
        HttpRequest r;
        r.url = url;
        r.proxy = HttpProxy::via(relay);
        r.read_timeout = 5s;
        auto response = client.send(r);
        return std::to_string(response.status) + " " + response.body;
    }

    testing::LocalServer echo;
    // Declared after the echo, so it is destroyed first and never fronts a server that is already
    // gone.
    std::unique_ptr<testing::TlsFront> tls;
};

TEST_F(RelayWithRealUpstreams, CurlAndTheHttpModuleReachTheEchoThroughEachUpstream) {
    testing::TinyProxy tiny;
    testing::MicroSocks socks;
    struct Case {
        const char* protocol;
        testing::UpstreamProcess* upstream;
    } cases[] = {{"http", &tiny}, {"socks5", &socks}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.protocol);
        // The relay comes from the registry shared by the process and not from the test, so it
        // outlives this loop.
        const std::string relay = proxy_bridges().endpoint(
            RelayUpstream{c.protocol, "127.0.0.1", c.upstream->port(), c.upstream->user(), c.upstream->password()});
        const std::string plain = echo.url("/echo");
        const std::string secure = https_echo().url("/echo");
        for (const auto& url : {plain, secure}) {
            SCOPED_TRACE(url);
            // curl's own limit of 10 seconds is shorter than the 30 that run_capture waits, so a
            // stuck transfer ends with curl's exit code. The CA file is passed because curl does
            // not read our endpoints.
            ProgramRun curl = run_capture("/usr/bin/curl", {"-sS", "--max-time", "10", "--noproxy", "", "--cacert",
                                                     https_echo().ca_file().string(), "-x", relay, url});
            EXPECT_EQ(curl.exit_code, 0);
            EXPECT_EQ(curl.out.rfind("echo-ok", 0), 0u) << curl.out;
            EXPECT_EQ(through_module(relay, url).rfind("200 echo-ok", 0), 0u);
        }
    }
}

TEST_F(RelayWithRealUpstreams, WrongPasswordsFailFastWithoutHanging) {
    testing::TinyProxy tiny;
    testing::MicroSocks socks;
    for (auto* upstream : std::initializer_list<testing::UpstreamProcess*>{&tiny, &socks}) {
        // Both upstreams are seen through their common base, so the address tells which of the two
        // this is.
        const bool is_socks = upstream == &socks;
        SCOPED_TRACE(is_socks ? "socks5" : "http");
        const std::string relay = proxy_bridges().endpoint(RelayUpstream{
            is_socks ? "socks5" : "http", "127.0.0.1", upstream->port(), upstream->user(), "wrong-password"});
        auto started = std::chrono::steady_clock::now();
        // A tunnel the upstream refuses comes back as the relay's 502, which curl reports as a failed CONNECT.
        EXPECT_THROW(through_module(relay, https_echo().url("/echo")), HttpError);
        // A plain request: the SOCKS5 refusal is a 502; tinyproxy's own refusal (it answers 401) reaches the client
        // unchanged.
        EXPECT_EQ(through_module(relay, echo.url("/echo")).substr(0, 3), is_socks ? "502" : "401");
        // Both requests together must finish within the read time-out of a single one, so a relay
        // that left the client waiting would be noticed.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    }
}

TEST_F(RelayWithRealUpstreams, HttpsUpstreamIsSpokenToOverVerifiedTls) {
    testing::TinyProxy tiny;
    testing::TlsFront tls_tiny(tiny.port());
    // The certificate must be accepted for an IP address as well as for a host name, since the
    // relay checks it against the host it was given.
    for (const char* host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        const std::string relay =
            proxy_bridges().endpoint(RelayUpstream{"https", host, tls_tiny.port(), tiny.user(), tiny.password()});
        EXPECT_EQ(through_module(relay, echo.url("/echo")).rfind("200 echo-ok", 0), 0u);
        // Here TLS runs inside TLS: the client's session with the echo passes through the relay's
        // encrypted connection to the upstream.
        EXPECT_EQ(through_module(relay, https_echo().url("/echo")).rfind("200 echo-ok", 0), 0u);
    }
    // Without the test CA the upstream's certificate is not trusted: no connection, never a plain fallback.
    set_endpoints(Endpoints{});
    // The added space makes a new registry key. With the old key the registry would hand back the
    // relay made while the test CA was still trusted.
    const std::string untrusted = proxy_bridges().endpoint(
        RelayUpstream{"https", "127.0.0.1", tls_tiny.port(), tiny.user(), tiny.password() + " "});
    // The target is a plain address, so the relay's 502 comes back as an ordinary response and not
    // as an exception.
    EXPECT_EQ(through_module(untrusted, echo.url("/echo")).substr(0, 3), "502");
}

}  // namespace
}  // namespace qv
