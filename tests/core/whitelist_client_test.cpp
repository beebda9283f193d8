/*
 * Checks the client that asks an authorization service to admit this machine's public IP for a
 * proxy. Local imitation servers stand in for that service and for the two public IP echoes, and
 * the fixture points the global endpoints at the echoes before each test. A test sets a fault or a
 * reply on a server, calls the client, then looks at the returned proxy, the request the service
 * recorded or the error message. Address rules are checked separately and need no server.
 */
#include "core/proxy/whitelist_client.h"

#include <gtest/gtest.h>

#include "core/base/endpoints.h"
#include "core/base/local_secret.h"
#include "core/proxy/proxy_text.h"
#include "tests/support/error_text.h"
#include "tests/support/temp_home.h"
#include "tests/imitations/public_ip_echo.h"
#include "tests/imitations/whitelist_service.h"

namespace qv {
namespace {

using testing::WhitelistReply;

using testing::error_of;

// Plain HTTP passes only for the loopback hosts in the table, in either letter case. The host must
// match as a whole: a prefix test would accept "127.0.0.1.evil.example". A kept address loses its
// outer blanks and all trailing slashes, but its letter case stays. A missing scheme gets the same
// message as a wrong one, while blank input has its own.
TEST(WhitelistClientUrl, Rules) {
    struct Case {
        const char* url;
        const char* result;  // the kept base URL, or the message
    } cases[] = {
        {" https://svc.example/// ", "https://svc.example"},
        {"http://127.0.0.1:8123/", "http://127.0.0.1:8123"},
        {"http://[::1]:9/", "http://[::1]:9"},
        {"http://LOCALHOST", "http://LOCALHOST"},
        {"http://svc.example", "本地测试可使用 HTTP；正式代理授权服务必须使用 HTTPS。"},
        {"http://127.0.0.1.evil.example", "本地测试可使用 HTTP；正式代理授权服务必须使用 HTTPS。"},
        {"ftp://127.0.0.1", "本地测试可使用 HTTP；正式代理授权服务必须使用 HTTPS。"},
        {"svc.example", "本地测试可使用 HTTP；正式代理授权服务必须使用 HTTPS。"},
        {"  ", "请填写代理授权服务地址。"},
    };
    for (const auto& c : cases) {
        // Holds either outcome, the kept address or the constructor's message, so one comparison
        // serves both kinds of case.
        std::string got;
        try {
            got = ProxyAuthorizationClient(c.url).base_url();
        } catch (const ProxyInputError& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.result) << c.url;
    }
}

class WhitelistClientTest : public ::testing::Test {
protected:
    // The two echoes are separate servers, so a fault can be put on the first alone.
    void SetUp() override {
        Endpoints e;
        e.public_ip_echo = dual.url();
        e.public_ip_echo_v4 = v4.url();
        set_endpoints(e);
    }
    // The endpoints outlive the fixture while the echo servers are its members, so their addresses
    // must not stay set for later tests.
    void TearDown() override { set_endpoints(Endpoints{}); }

    // Blanks and upper case are there on purpose, to show that the request carries cleaned values.
    // The old expiry and region let a test tell kept values from copied ones.
    ProxyEndpoint proxy(const std::string& auth_mode = "username_password") {
        ProxyEndpoint p;
        p.name = "代理一";
        p.protocol = " HTTP ";
        p.host = " 10.1.1.1 ";
        p.port = 8000;
        p.auth_mode = auth_mode;
        p.username = " qvmanaged ";
        // The proxy holds the password in protected form only. In the other mode it is empty, and
        // an empty password is then sent.
        p.password_secret = auth_mode == "username_password" ? protect_local_secret("pw-1") : "";
        p.expires_at = "2030-01-01";
        p.region = "旧地区";
        return p;
    }

    testing::TempHome home;
    testing::PublicIpEcho dual;
    testing::PublicIpEcho v4;
    testing::WhitelistService service;
};

TEST_F(WhitelistClientTest, PublicIpFallsBackToTheIpv4Echo) {
    ProxyAuthorizationClient client(service.base_url());
    EXPECT_EQ(client.detect_public_ip(), "127.0.0.1");
    // Two ways for the first echo to fail: an error answer, and an answer that is not an IP
    // address. Both must lead to the second echo, whose distinct address proves where the result
    // came from.
    for (auto odd : {0, 1}) {
        if (odd) {
            dual.force_ip("not-an-ip");
        } else {
            dual.mode = testing::FaultMode::Error;
        }
        v4.force_ip("203.0.113.9");
        EXPECT_EQ(client.detect_public_ip(), "203.0.113.9");
        dual.mode = testing::FaultMode::None;
    }
    dual.mode = testing::FaultMode::Error;
    v4.mode = testing::FaultMode::NotJson;
    // Only the start of the message is compared, as the cause after the colon may vary.
    EXPECT_EQ(error_of([&] { client.detect_public_ip(); }).rfind("无法读取本机公网出口IP：", 0), 0u);
}

TEST_F(WhitelistClientTest, SuccessCopiesTheAnswerOntoTheProxy) {
    ProxyAuthorizationClient client(service.base_url() + "/");
    ProxyEndpoint out = client.authorize(" 账号A ", std::string("203.0.113.5"), proxy());
    EXPECT_EQ(out.status, "白名单已同步");
    EXPECT_EQ(out.status_detail, "本机出口IP 203.0.113.5 已同步到本软件代理白名单；服务提供方：测试代理商");
    EXPECT_EQ(out.expires_at, "2099-12-31 23:59:59");
    EXPECT_EQ(out.region, "重庆 · 渝中");
    EXPECT_EQ(out.detected_city, "Yuzhong");
    EXPECT_GT(out.last_checked, 0);
    auto sent = service.requests().back();
    EXPECT_EQ(sent["publicIp"], "203.0.113.5");
    EXPECT_EQ(sent["accountLabel"], "账号A");
    // Protocol in lower case, blanks gone, and the password back in plain form for the service.
    EXPECT_EQ(sent["requestedProxy"],
              (nlohmann::json{{"protocol", "http"}, {"host", "10.1.1.1"}, {"port", 8000}, {"username", "qvmanaged"},
                              {"password", "pw-1"}}));

    // Fallbacks: expireTime alone; no expiry keeps the old one; an empty location keeps region and detection.
    service.set_reply([](const nlohmann::json&) {
        // A numeric 1 counts as consent, the numeric expiry is kept as its digits, and the proxy
        // address is trimmed.
        return WhitelistReply{200, R"({"authorized":1,"expireTime":1893456000,"proxyIp":" 9.9.9.9 "})"};
    });
    // With no IP given, the client detects it through the echo, which reports the loopback
    // address.
    out = client.authorize("账号A", std::nullopt, proxy("ip_whitelist"));
    EXPECT_EQ(out.expires_at, "1893456000");
    EXPECT_EQ(out.last_ip, "9.9.9.9");
    EXPECT_EQ(out.region, "旧地区");
    EXPECT_EQ(service.requests().back()["publicIp"], "127.0.0.1");  // detected
    EXPECT_EQ(service.requests().back()["requestedProxy"]["password"], "");
    service.set_reply([](const nlohmann::json&) { return WhitelistReply{200, R"({"authorized":"TRUE"})"}; });
    EXPECT_EQ(client.authorize("账号A", std::string("1.2.3.4"), proxy()).expires_at, "2030-01-01");
}

TEST_F(WhitelistClientTest, RefusalsAndBrokenAnswers) {
    ProxyAuthorizationClient client(service.base_url());
    // The code in brackets comes from the answer, or from the HTTP status when the code is absent
    // or zero: code 7 gives "7", but status 403 with code 0 gives "HTTP_403". That row also shows
    // that consent in the body doesn't outweigh an error status. An array is valid JSON yet counts
    // as a failed connection, not a refusal.
    struct Case {
        int status;
        const char* body;
        const char* message;
    } cases[] = {
        {200, R"({"authorized":false,"code":"E42"})", "代理授权失败（E42）：代理白名单验证失败"},
        {500, "", "代理授权失败（HTTP_500）：代理白名单验证失败"},
        {403, R"({"authorized":true,"code":0,"message":"额度已满"})", "代理授权失败（HTTP_403）：额度已满"},
        // Refusals spelled as text or zero are refusals.
        {200, R"({"authorized":"false"})", "代理授权失败（HTTP_200）：代理白名单验证失败"},
        {200, R"({"authorized":"0"})", "代理授权失败（HTTP_200）：代理白名单验证失败"},
        {200, R"({"authorized":0})", "代理授权失败（HTTP_200）：代理白名单验证失败"},
        {200, R"({"authorized":null,"code":7})", "代理授权失败（7）：代理白名单验证失败"},
        {200, R"([true])", "代理授权服务连接失败：返回的数据不是JSON对象"},
    };
    for (const auto& c : cases) {
        service.set_reply([&](const nlohmann::json&) { return WhitelistReply{c.status, c.body}; });
        EXPECT_EQ(error_of([&] { client.authorize("账号A", std::string("1.2.3.4"), proxy()); }), c.message) << c.body;
    }
    service.mode = testing::FaultMode::NotJson;
    EXPECT_EQ(error_of([&] { client.authorize("账号A", std::string("1.2.3.4"), proxy()); }).rfind("代理授权服务连接失败：", 0), 0u);
    // The service still answers with broken JSON, so any use of its answer would end in the
    // connection message. Getting these messages instead shows that the label and the IP are
    // checked first.
    EXPECT_EQ(error_of([&] { client.authorize(" ", std::string("1.2.3.4"), proxy()); }), "快手账号名称为空，无法分配代理IP。");
    EXPECT_EQ(error_of([&] { client.authorize("a", std::string("1.2.3"), proxy()); }), "本机公网出口IP格式无效。");
}

}  // namespace
}  // namespace qv
