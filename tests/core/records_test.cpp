/*
 * Checks how account and proxy records are turned into JSON and back, and the texts derived from a
 * proxy. Writing emits each member in a fixed order; reading demands the required members,
 * converts some loosely typed values and throws RecordError for what it cannot accept. The small
 * helpers build JSON objects that differ from a valid one in a single member. The last test covers
 * the server address and the display text, which are computed from the current fields.
 */
#include "core/base/records.h"

#include <gtest/gtest.h>

#include <set>

namespace qv {
namespace {

using json = nlohmann::ordered_json;

// Relies on ordered_json keeping members in insertion order; plain nlohmann::json would sort them
// and hide a change of order.
std::vector<std::string> keys_of(const json& j) {
    std::vector<std::string> out;
    for (const auto& [k, v] : j.items()) out.push_back(k);
    return out;
}

TEST(Records, WriteEveryFieldInOrderWithDefaults) {
    Account a;
    a.name = "甲";
    EXPECT_EQ(keys_of(a.to_json()),
              (std::vector<std::string>{"name", "group", "profile_dir", "port", "kuaishou_id", "status", "created_at",
                                        "status_detail", "proxy_id", "followers", "cookie_secret"}));
    EXPECT_EQ(a.to_json()["status"], "等待登录");
    EXPECT_TRUE(a.to_json()["created_at"].is_number_float());

    // The default creation time is the current time in seconds since 1970. 1.7e9 lies in November
    // 2023, so a zero default or one far in the past fails.
    EXPECT_GT(a.created_at, 1.7e9);

    ProxyEndpoint p;
    json pj = p.to_json();
    // A new proxy member changes this count and has to go before proxy_id, which stays last.
    ASSERT_EQ(pj.size(), 26u);
    EXPECT_EQ(keys_of(pj).front(), "name");
    EXPECT_EQ(keys_of(pj).back(), "proxy_id");
    EXPECT_EQ(pj["auth_mode"], "ip_whitelist");
    EXPECT_EQ(pj["enabled"], true);
    EXPECT_EQ(pj["status"], "待检测");
    EXPECT_TRUE(pj["last_checked"].is_number_float());
    EXPECT_TRUE(pj["latency_ms"].is_number_integer());

    ProxyEndpoint back = ProxyEndpoint::from_json(pj);
    // Covers all 26 members at once, the id included: an id that was written comes back and is not
    // replaced by a fresh one.
    EXPECT_EQ(back.to_json(), pj);
}

TEST(Records, FreshProxyIdsAreDistinctVersion4Hex) {
    std::set<std::string> ids;
    for (int i = 0; i < 50; ++i) {
        // The object has no proxy_id, so reading it creates one.
        std::string id =
            ProxyEndpoint::from_json({{"name", "p"}, {"protocol", "http"}, {"host", "h"}, {"port", 1}}).proxy_id;
        ASSERT_EQ(id.size(), 32u);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
        // In a UUID written without dashes, 8 + 4 digits come before the version digit, which puts
        // it at index 12.
        EXPECT_EQ(id[12], '4');
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 50u);
}

// The stored account row with one member set (or, with a discarded value, removed).
json row_with(const char* key, json value) {
    json row = {{"name", "a"}, {"group", "g"}, {"profile_dir", "/p"}, {"port", 9555}};
    // Discarded is a value no JSON text can hold, so it can mean "remove" while null remains an
    // ordinary value to test.
    if (value.is_discarded()) {
        row.erase(key);
    } else {
        row[key] = std::move(value);
    }
    return row;
}

// An unknown member is refused just like a missing required one. Null is an error for the required
// port but leaves the optional status at its default. A number may arrive as text or as a whole
// float, "abc" may not.
TEST(Records, ReadingIsStrictByMemberName) {
    const json removed = json(json::value_t::discarded);
    struct Case {
        const char* what;
        json object;
        bool ok;
    } cases[] = {
        {"minimal", row_with("status", "等待登录"), true},
        {"unknown member", row_with("extra", 1), false},
        {"missing port", row_with("port", removed), false},
        {"null port", row_with("port", nullptr), false},
        {"port as text", row_with("port", "9556"), true},
        {"port as word", row_with("port", "abc"), false},
        {"port whole float", row_with("port", 9557.0), true},
        {"object as name", row_with("name", json::object()), false},
        {"null status keeps default", row_with("status", nullptr), true},
        {"not an object", json::array(), false},
    };
    for (const auto& c : cases) {
        if (c.ok) {
            EXPECT_NO_THROW(Account::from_json(c.object)) << c.what;
        } else {
            EXPECT_THROW(Account::from_json(c.object), RecordError) << c.what;
        }
    }
    // Index 4 is "port as text" and index 8 "null status keeps default"; a case inserted above
    // them shifts both.
    EXPECT_EQ(Account::from_json(cases[4].object).port, 9556);
    EXPECT_EQ(Account::from_json(cases[8].object).status, "等待登录");
    // Proxies follow the same rules: the first object lacks the host, the second has text where a
    // boolean belongs.
    EXPECT_THROW(ProxyEndpoint::from_json({{"name", "p"}, {"protocol", "http"}, {"port", 1}}), RecordError);
    EXPECT_THROW(
        ProxyEndpoint::from_json({{"name", "p"}, {"protocol", "http"}, {"host", "h"}, {"port", 1}, {"enabled", "yes"}}),
        RecordError);
}

TEST(Records, LegacyAccountIdMovesOnlyWhenTheNewOneIsMissing) {
    json base = {{"name", "a"}, {"group", "g"}, {"profile_dir", "/p"}, {"port", 9555}, {"douyin_id", "old"}};
    EXPECT_EQ(Account::from_json(base).kuaishou_id, "old");
    base["kuaishou_id"] = "new";
    // With both present, douyin_id is an unknown member like any other.
    EXPECT_THROW(Account::from_json(base), RecordError);
}

// The protocol is trimmed and lower-cased, and an unsupported or empty one becomes http. Ports 0
// and 65536 lie just outside the valid range and give an empty address, as does a blank host. An
// IPv6 host gets brackets unless it already has them.
TEST(Records, ServerAndDisplay) {
    struct Case {
        const char* protocol;
        const char* host;
        int port;
        const char* server;
    } cases[] = {
        {" SOCKS5 ", "1.2.3.4", 1080, "socks5://1.2.3.4:1080"},
        {"ftp", "h.example", 21, "http://h.example:21"},
        {"", " h.example ", 8080, "http://h.example:8080"},
        {"https", "h", 0, ""},
        {"https", "h", 65536, ""},
        {"http", "  ", 80, ""},
        {"http", "::1", 8080, "http://[::1]:8080"},
        {"socks5", "[2001:db8::1]", 1080, "socks5://[2001:db8::1]:1080"},
    };
    for (const auto& c : cases) {
        ProxyEndpoint p;
        p.protocol = c.protocol, p.host = c.host, p.port = c.port;
        EXPECT_EQ(p.server(), c.server) << c.protocol << "|" << c.host << "|" << c.port;
    }

    ProxyEndpoint p;
    p.protocol = "http", p.host = "h", p.port = 1;
    p.status = "连接正常";
    p.enabled = false;
    // The fields change step by step to show which text wins: disabled hides a good status, and an
    // exit address is added to a good status.
    EXPECT_EQ(p.display(), "已停用");
    p.enabled = true;
    EXPECT_EQ(p.display(), "连接正常");
    p.last_ip = "5.6.7.8";
    EXPECT_EQ(p.display(), "正常 · 5.6.7.8");
    // The exit address is still set here, yet it is not shown once the status is empty. A port of
    // 0 then outranks the status.
    p.status = "";
    EXPECT_EQ(p.display(), "待检测");
    p.port = 0;
    EXPECT_EQ(p.display(), "配置不完整");
}

}  // namespace
}  // namespace qv
