#include "core/net/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/base/endpoints.h"
#include "tests/imitations/local_server.h"
#include "tests/imitations/tls_front.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace qv {
namespace {

class HttpClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto& s = local.server();
        s.Get("/echo", [](const httplib::Request& req, httplib::Response& res) {
            nlohmann::ordered_json doc;
            doc["q"] = req.get_param_value("q");
            doc["agent"] = req.get_header_value("User-Agent");
            doc["accept"] = req.get_header_value("Accept");
            res.set_content(doc.dump(), "application/json");
        });
        s.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(req.body, "text/plain");
        });
        s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content("{}", "application/json");
        });
        s.Get("/not-json", [](const httplib::Request&, httplib::Response& res) { res.set_content("<html>", "text/html"); });
        s.Get("/redirect", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/file"); });
        s.Get("/file", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(300000, 'x'), "video/mp4");
        });
        s.Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.set_content("", "video/mp4"); });
        // Sends a few bytes, then stays silent until the test ends.
        s.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(1000, "video/mp4", [this](size_t offset, size_t, httplib::DataSink& sink) {
                if (offset == 0) return sink.write("abcd", 4);
                while (!finished) std::this_thread::sleep_for(20ms);
                return false;
            });
        });
        // Announces 1000 bytes and ends after 10.
        s.Get("/truncated", [](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(1000, "video/mp4", [](size_t, size_t, httplib::DataSink& sink) {
                sink.write("0123456789", 10);
                return false;
            });
        });
        // Slow, steady body: one byte every 50 ms, so only cancellation ends it early.
        s.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("video/mp4", [this](size_t, httplib::DataSink& sink) {
                if (finished) return false;
                std::this_thread::sleep_for(50ms);
                return sink.write("x", 1);
            });
        });
        local.start();
        dir = fs::temp_directory_path() / ("qv_http_" + std::to_string(::getpid()) + "_" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override {
        finished = true;
        local.stop();
        fs::remove_all(dir);
    }

    HttpRequest get(const std::string& path) {
        HttpRequest r;
        r.url = local.url(path);
        r.proxy = HttpProxy::direct();
        return r;
    }

    std::atomic<bool> finished{false};
    testing::LocalServer local;
    fs::path dir;
};

TEST_F(HttpClientTest, JsonReplyWithQueryEncodingAndDefaultHeaders) {
    HttpClient client({{"User-Agent", "qv-test"}, {"Accept", "application/json"}});
    auto req = get("/echo");
    req.query = {{"q", "重庆 a&b=c"}};
    req.headers = {{"accept", "text/plain"}};  // replaces the default of the same name
    auto doc = client.get_json(req);
    EXPECT_EQ(doc["q"], "重庆 a&b=c");
    EXPECT_EQ(doc["agent"], "qv-test");
    EXPECT_EQ(doc["accept"], "text/plain");

    auto post = get("/echo");
    post.method = "POST";
    post.body = "payload";
    EXPECT_EQ(client.send(post).body, "payload");
}

TEST_F(HttpClientTest, StatusesAreRepliesUntilCheckedAndBadJsonIsBadBody) {
    HttpClient client;
    EXPECT_EQ(client.send(get("/missing")).status, 404);
    try {
        client.get_json(get("/missing"));
        FAIL();
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpErrorKind::Status);
        EXPECT_EQ(e.status(), 404);
    }
    try {
        client.get_json(get("/not-json"));
        FAIL();
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpErrorKind::BadBody);
    }
}

TEST_F(HttpClientTest, TransportFailuresHaveTheirKind) {
    HttpClient client;
    // A port nobody listens on: bind one, note it, close it.
    int dead_port;
    {
        testing::LocalServer probe;
        probe.start();
        dead_port = probe.port();
    }
    HttpRequest refused;
    refused.url = "http://127.0.0.1:" + std::to_string(dead_port) + "/";
    refused.proxy = HttpProxy::direct();
    try {
        client.send(refused);
        FAIL();
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpErrorKind::Connect);
    }

    auto stall = get("/stall");
    stall.read_timeout = 1s;
    auto started = std::chrono::steady_clock::now();
    try {
        client.send(stall);
        FAIL();
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpErrorKind::Timeout);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST_F(HttpClientTest, CredentialsInUrlsAreRefusedAndNeverEchoed) {
    HttpClient client;
    HttpRequest r;
    r.url = "http://alice:s3cret@127.0.0.1:" + std::to_string(local.port()) + "/echo";
    try {
        client.send(r);
        FAIL();
    } catch (const HttpError& e) {
        EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos) << e.what();
    }
    auto p = get("/echo");
    p.proxy = HttpProxy::via("http://bob:pw9@127.0.0.1:1");
    try {
        client.send(p);
        FAIL();
    } catch (const HttpError& e) {
        EXPECT_EQ(std::string(e.what()).find("pw9"), std::string::npos) << e.what();
    }
    EXPECT_EQ(redact_url("https://u:p@host:8/x?y=1"), "https://host:8/x?y=1");
}

TEST_F(HttpClientTest, SystemProxyIsHonouredAndDirectIgnoresIt) {
    // A second server plays the machine's proxy: it sees the request in absolute form.
    testing::LocalServer proxy;
    proxy.server().set_error_handler([](const httplib::Request&, httplib::Response& res) {
        res.status = 200;
        res.set_content("via proxy", "text/plain");
    });
    proxy.server().Get(".*", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("via proxy", "text/plain");
    });
    proxy.start();
    const char* saved = std::getenv("http_proxy");
    std::string saved_value = saved ? saved : "";
    ::setenv("http_proxy", proxy.url().c_str(), 1);
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
    HttpClient client;
    auto r = get("/file");
    r.proxy = HttpProxy::system();
    std::string through_system = client.send(r).body;
    r.proxy = HttpProxy::direct();
    std::string direct = client.send(r).body;
    r.proxy = HttpProxy::via(proxy.url());
    std::string explicit_proxy = client.send(r).body;
    if (saved) ::setenv("http_proxy", saved_value.c_str(), 1); else ::unsetenv("http_proxy");
    EXPECT_EQ(through_system, "via proxy");
    EXPECT_EQ(direct.size(), 300000u);
    EXPECT_EQ(explicit_proxy, "via proxy");
}

TEST_F(HttpClientTest, DownloadFollowsRedirectAndRenamesOnlyWhenComplete) {
    HttpClient client;
    const fs::path target = dir / "clip.mp4";
    client.download(get("/redirect"), target);
    EXPECT_EQ(fs::file_size(target), 300000u);
    EXPECT_FALSE(fs::exists(dir / "clip.mp4.part"));

    // Failed downloads leave no ".part" and never touch the complete file that was there.
    struct Case {
        const char* path;
        HttpErrorKind kind;
    } cases[] = {{"/truncated", HttpErrorKind::BadBody},
                 {"/missing", HttpErrorKind::Status},
                 {"/empty", HttpErrorKind::BadBody}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        try {
            client.download(get(c.path), target);
            FAIL();
        } catch (const HttpError& e) {
            EXPECT_EQ(e.kind(), c.kind) << e.what();
        }
        EXPECT_FALSE(fs::exists(dir / "clip.mp4.part"));
        EXPECT_EQ(fs::file_size(target), 300000u);
    }
}

TEST_F(HttpClientTest, TlsPeersAreVerifiedAgainstTheSystemAndTheExtraCa) {
    testing::TlsFront tls(local.port());
    HttpClient client;
    HttpRequest r;
    r.url = tls.url("/echo");
    r.proxy = HttpProxy::direct();
    set_endpoints(Endpoints{});
    try {
        client.send(r);
        FAIL() << "an unknown certificate was accepted";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpErrorKind::Connect);
    }
    Endpoints with_ca;
    with_ca.ca_file = tls.ca_file().string();
    set_endpoints(with_ca);
    EXPECT_EQ(client.send(r).status, 200);
    set_endpoints(Endpoints{});
}

TEST_F(HttpClientTest, CancellationStopsASlowDownloadPromptly) {
    HttpClient client;
    std::atomic<bool> stop{false};
    auto r = get("/slow");
    r.cancelled = [&] { return stop.load(); };
    std::thread stopper([&] {
        std::this_thread::sleep_for(300ms);
        stop = true;
    });
    auto started = std::chrono::steady_clock::now();
    try {
        client.download(r, dir / "slow.mp4");
        FAIL();
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpErrorKind::Cancelled);
    }
    stopper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_FALSE(fs::exists(dir / "slow.mp4.part"));
    EXPECT_FALSE(fs::exists(dir / "slow.mp4"));
}

}  // namespace
}  // namespace qv
