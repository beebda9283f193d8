// The open-platform gateway client against the local gateway imitation.
#include "core/net/kuaishou_openapi.h"

#include <gtest/gtest.h>

#include "tests/imitations/gateway/gateway_imitation.h"

namespace qv {
namespace {

using json = nlohmann::ordered_json;
using testing::GatewayImitation;
using testing::GatewayReply;

// Makes the four calls first and then reads back what the gateway recorded, so the requests stand
// in call order and can be checked by index.
TEST(KuaishouOpenApi, TheFourCallsReachTheirPathsWithOneSlash) {
    GatewayImitation gateway;
    const KuaishouOpenApiGateway client({gateway.base_url(), 5});

    EXPECT_EQ(client.authorization_url("http://127.0.0.1:7/cb", "s1"),
              "https://open.example.test/oauth2/authorize?state=s1");
    // The & has to be percent-encoded in the query; sent raw it would end the value at "key" and
    // start a second parameter. The space in "ph 9" below needs encoding for the same reason.
    EXPECT_EQ(client.account_info("key&1")["nickname"], "小店主");
    const json task = {{"video_path", "/素材/a.mp4"}, {"caption", "新品"}, {"extra", {{"n", 1}}}};
    EXPECT_EQ(client.publish_video("k2", task)["task"], task);
    EXPECT_EQ(client.video_status("k3", "ph 9")["status"], "published");

    const auto requests = gateway.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].method + " " + requests[0].path, "POST /gw/api/client/kuaishou/oauth/url");
    EXPECT_EQ(json::parse(requests[0].body), json({{"callback_url", "http://127.0.0.1:7/cb"}, {"state", "s1"}}));
    EXPECT_EQ(requests[0].content_type, "application/json");
    EXPECT_EQ(requests[1].method + " " + requests[1].path, "GET /gw/api/client/kuaishou/account");
    EXPECT_EQ(requests[1].query, (std::map<std::string, std::string>{{"account_key", "key&1"}}));
    EXPECT_EQ(requests[2].method + " " + requests[2].path, "POST /gw/api/client/kuaishou/video/publish");
    // Comparing the dumped text fixes the key order too, in the nested task as well.
    EXPECT_EQ(json::parse(requests[2].body).dump(), json({{"account_key", "k2"}, {"task", task}}).dump());
    EXPECT_EQ(requests[3].path, "/gw/api/client/kuaishou/video/status");
    EXPECT_EQ(requests[3].query, (std::map<std::string, std::string>{{"account_key", "k3"}, {"photo_id", "ph 9"}}));
}

// Queues one canned reply per call and compares either the url or the error text. A url beside
// data wins over one inside it, a reply without a url gives an empty text and no error, and
// success counts as a refusal only when it is exactly false: 0 does not.
TEST(KuaishouOpenApi, AnswerForms) {
    GatewayImitation gateway;
    const KuaishouOpenApiGateway client({gateway.base_url(), 5});
    struct Case {
        GatewayReply reply;
        std::string expected;  // the url, or "!" + the error message, or "!prefix" for a prefix
    };
    const std::string request_failed = "快手开放平台网关请求失败：";
    const Case url_cases[] = {
        {{200, R"({"url":"https://a/top","data":{"url":"https://a/nested"}})"}, "https://a/top"},
        {{200, R"({"success":true,"data":{"url":"https://a/nested"}})"}, "https://a/nested"},
        {{200, R"({"data":["no url"]})"}, ""},
        {{200, R"({"success":false})"}, "!快手接口调用失败"},
        {{200, R"({"success":false,"message":""})"}, "!快手接口调用失败"},
        {{200, R"({"success":false,"message":"授权已过期，请重新授权"})"}, "!授权已过期，请重新授权"},
        {{200, R"({"success":0,"url":"https://a/falsy-but-not-false"})"}, "https://a/falsy-but-not-false"},
        {{200, R"(["not", "an", "object"])"}, "!快手开放平台网关返回格式不正确"},
        {{500, R"({"success":false,"message":"内部错误"})"}, "!prefix"},
        {{200, "<html>gateway down</html>"}, "!prefix"},
    };
    for (const Case& c : url_cases) {
        gateway.push_reply(c.reply);
        try {
            const std::string url = client.authorization_url("cb", "st");
            EXPECT_EQ(url, c.expected) << c.reply.body;
        } catch (const KuaishouGatewayError& e) {
            // A 500 answer and a body that is not JSON both count as failed requests and share the
            // fixed prefix. The gateway's own message in the 500 reply must not appear in the
            // error.
            if (c.expected == "!prefix") {
                EXPECT_TRUE(std::string(e.what()).starts_with(request_failed)) << e.what();
                EXPECT_EQ(std::string(e.what()).find("内部错误"), std::string::npos);
            } else {
                EXPECT_EQ("!" + std::string(e.what()), c.expected) << c.reply.body;
            }
        }
    }

    // With no data, or data that is null, the caller gets an empty object, and the success flag
    // itself is not passed on.
    gateway.push_reply({200, R"({"success":true})"});
    EXPECT_EQ(client.account_info("k"), json::object());
    gateway.push_reply({200, R"({"data":null})"});
    EXPECT_EQ(client.video_status("k", "p"), json::object());
}

TEST(KuaishouOpenApi, AStalledGatewayTimesOut) {
    GatewayImitation gateway;
    // The reply waits 10 seconds and the client gives up after 1. The limit of 8 seconds checked
    // at the end leaves room for a slow machine but is below the delay, so it is met only if the
    // client did not wait for the reply.
    gateway.push_reply({200, "{}", std::chrono::seconds(10)});
    const KuaishouOpenApiGateway client({gateway.base_url(), 1});
    const auto started = std::chrono::steady_clock::now();
    try {
        client.account_info("k");
        FAIL();
    } catch (const KuaishouGatewayError& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("快手开放平台网关请求失败：")) << e.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
}

TEST(KuaishouOpenApi, OnlyHttpsOrThisMachine) {
    struct Case {
        const char* url;
        bool accepted;
    };
    // The decision rests on the parsed scheme and host, not on how the text begins. What stands
    // before an @ is user information, so that host is example.test and not localhost. Letter case
    // does not matter, and a local host does not help ftp.
    const Case cases[] = {
        {"https://open.example.test", true},
        {"http://127.0.0.1:8080/gw", true},
        {"HTTP://LocalHost/", true},
        {"http://[::1]:9/", true},
        {"http://open.example.test", false},
        {"http://127.0.0.1.example.test/", false},
        {"http://localhost@example.test/", false},
        {"ftp://127.0.0.1/", false},
        {"open.example.test", false},
        {"  ", false},
    };
    for (const Case& c : cases) {
        bool accepted = true;
        try {
            // The constructor does the check, so no request is needed. With no timeout given, the
            // config holds 25.
            KuaishouOpenApiGateway client({c.url});
            EXPECT_EQ(client.config().timeout, 25);
        } catch (const KuaishouGatewayError&) {
            accepted = false;
        }
        EXPECT_EQ(accepted, c.accepted) << c.url;
    }
}

}  // namespace
}  // namespace qv
