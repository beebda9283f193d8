/*
 * Checks how pasted proxy text becomes a checked set of settings and how an address becomes a
 * readable place. Parsing and labelling are pure table tests: each row goes in and the exact
 * fields, label or error message must come out. The lookup runs against an imitated geolocation
 * service, which is reached by changing the process-wide endpoints; these have to be put back at
 * the end so that later tests don't call a server that is gone.
 */
#include "core/proxy/proxy_text.h"

#include <gtest/gtest.h>

#include <chrono>

#include "core/base/endpoints.h"
#include "core/proxy/proxy_location.h"
#include "tests/imitations/geolocation_service.h"

namespace qv {
namespace {

// These texts are shown to the operator and are compared exactly, so a change of wording in the
// parser has to be made here as well.
const char* UNRECOGNISED = "无法识别代理格式。请粘贴 HTTP/SOCKS5 地址、IP|端口|用户名|密码，或 IP:端口。";
const char* BAD_HOST_PORT = "代理 IP/域名或端口无效。";
const char* NOT_NUMBER = "代理端口必须是数字。";

// A row holds either the expected fields or an error, never both. In error rows the field pointers
// are null and must not be compared.
struct ParseCase {
    const char* text;
    // Expected parse, or the message in `error`.
    const char* protocol;
    // The URL form lowers the case of the host, while the bar and host:port forms keep it as
    // typed. Brackets around an IPv6 address are removed in each form.
    const char* host;
    // Valid from 1 to 65535. In the short form 70000 is reported as a bad port, but six digits, as
    // in 123456, no longer count as a port and give the "unrecognised" message.
    int port;
    // Percent codes are decoded after the text has been split: "us%40er" becomes "us@er" without
    // its @ being taken for the start of the host.
    const char* username;
    // Everything after the first raw colon belongs to the password, so "p%3Ass:w" gives "p:ss:w".
    const char* password;
    // Follows from the credentials: both present means user and password, both blank means the
    // upstream recognises the caller's address. One without the other is an error.
    const char* auth_mode;
    const char* error;
};

TEST(ParseProxyText, PastedForms) {
    const ParseCase cases[] = {
        {"  socks5://us%40er:p%3Ass:w@1.2.3.4:1080  ", "socks5", "1.2.3.4", 1080, "us@er", "p:ss:w", "username_password", nullptr},
        {"HTTPS://Proxy.Example.COM:8443/", "https", "proxy.example.com", 8443, "", "", "ip_whitelist", nullptr},
        {"http://[2001:DB8::1]:3128", "http", "2001:db8::1", 3128, "", "", "ip_whitelist", nullptr},
        {"://10.0.0.2:8080", "http", "10.0.0.2", 8080, "", "", "ip_whitelist", nullptr},
        {"Proxy.Example.com|8000|u|p", "http", "Proxy.Example.com", 8000, "u", "p", "username_password", nullptr},
        {"[::1]|8000| | ", "http", "::1", 8000, "", "", "ip_whitelist", nullptr},
        {"Host-1.example:65535", "http", "Host-1.example", 65535, "", "", "ip_whitelist", nullptr},
        {"", nullptr, nullptr, 0, nullptr, nullptr, nullptr, "请粘贴代理地址。"},
        {"   ", nullptr, nullptr, 0, nullptr, nullptr, nullptr, "请粘贴代理地址。"},
        {"http://1.2.3.4", nullptr, nullptr, 0, nullptr, nullptr, nullptr, BAD_HOST_PORT},
        {"http://1.2.3.4:abc", nullptr, nullptr, 0, nullptr, nullptr, nullptr, NOT_NUMBER},
        {"http://1.2.3.4:70000", nullptr, nullptr, 0, nullptr, nullptr, nullptr, BAD_HOST_PORT},
        {"http://1.2.3.4:0", nullptr, nullptr, 0, nullptr, nullptr, nullptr, BAD_HOST_PORT},
        {"ftp://1.2.3.4:21", nullptr, nullptr, 0, nullptr, nullptr, nullptr, "代理协议只支持 HTTP、HTTPS 或 SOCKS5。"},
        {"http://user@1.2.3.4:80", nullptr, nullptr, 0, nullptr, nullptr, nullptr, "代理用户名和密码必须同时存在。"},
        {"http://[::1:80", nullptr, nullptr, 0, nullptr, nullptr, nullptr, BAD_HOST_PORT},
        {"1.2.3.4|80|u|p|x", nullptr, nullptr, 0, nullptr, nullptr, nullptr, "竖线格式应为：IP|端口|用户名|密码。"},
        {"1.2.3.4|8o|u|p", nullptr, nullptr, 0, nullptr, nullptr, nullptr, NOT_NUMBER},
        {"1.2.3.4|80|u|", nullptr, nullptr, 0, nullptr, nullptr, nullptr, "代理用户名和密码必须同时存在。"},
        {"1.2.3.4:123456", nullptr, nullptr, 0, nullptr, nullptr, nullptr, UNRECOGNISED},
        {"1.2.3.4:0", nullptr, nullptr, 0, nullptr, nullptr, nullptr, BAD_HOST_PORT},
        {"1.2.3.4:70000", nullptr, nullptr, 0, nullptr, nullptr, nullptr, BAD_HOST_PORT},
        {"just-a-host", nullptr, nullptr, 0, nullptr, nullptr, nullptr, UNRECOGNISED},
        {"my host:80", nullptr, nullptr, 0, nullptr, nullptr, nullptr, UNRECOGNISED},
        // Hosts that would change what a URL, a CONNECT line or a Chrome switch means.
        {"http://evil.com#@1.2.3.4:80", nullptr, nullptr, 0, nullptr, nullptr, nullptr, BAD_HOST_PORT},
        {"bad/host|80||", nullptr, nullptr, 0, nullptr, nullptr, nullptr, BAD_HOST_PORT},
        {"a;b.example:80", nullptr, nullptr, 0, nullptr, nullptr, nullptr, BAD_HOST_PORT},
        {"x\r\nHost: y|80||", nullptr, nullptr, 0, nullptr, nullptr, nullptr, BAD_HOST_PORT},
        {"-lead.example:80", nullptr, nullptr, 0, nullptr, nullptr, nullptr, BAD_HOST_PORT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.error) {
            try {
                parse_proxy_text(c.text);
                // Reached only when the parser returned normally. An exception of another type is
                // not caught here and fails the test by itself.
                ADD_FAILURE() << "accepted";
            } catch (const ProxyInputError& e) {
                EXPECT_STREQ(e.what(), c.error);
            }
            // Leaves before the field checks, which would compare strings with null pointers.
            continue;
        }
        ParsedProxy p = parse_proxy_text(c.text);
        EXPECT_EQ(p.protocol, c.protocol);
        EXPECT_EQ(p.host, c.host);
        EXPECT_EQ(p.port, c.port);
        EXPECT_EQ(p.username, c.username);
        EXPECT_EQ(p.password, c.password);
        EXPECT_EQ(p.auth_mode, c.auth_mode);
    }
}

TEST(FormatIpLocation, Labels) {
    struct Case {
        // The fields are country, region and city. China itself is left out of the label, and a
        // city equal to its region is shown once. Endings such as " Sheng" and " City" are cut
        // only after a space, so "BaotouCity" stays whole. Names without a translation are kept.
        IpLocation location;
        const char* label;
    } cases[] = {
        {{"China", "Chongqing", "Chongqing"}, "重庆"},
        {{"China", "Sichuan Sheng", "Chengdu City"}, "四川 · Chengdu"},
        {{"中国", "广东", "深圳"}, "广东 · 深圳"},
        {{"Japan", "Tokyo", "Tokyo"}, "Japan · Tokyo"},
        {{" China ", "Chongqing Shi", "Yuzhong"}, "重庆 · 渝中"},
        {{"", "Inner Mongolia", "BaotouCity"}, "内蒙古 · BaotouCity"},
        {{"", "", ""}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(format_ip_location(c.location), c.label) << c.label;
}

TEST(LookupIpLocation, AnswersAndEveryServiceFault) {
    testing::GeolocationService geo;
    // The spaces around the region are deliberate: the lookup has to trim what the service sends,
    // or the check for "Chongqing" below would fail.
    geo.set_answer("1.2.3.4", {"China", " Chongqing ", "Chongqing"});
    geo.set_answer("2001:db8::7", {"Japan", "Tokyo", "Tokyo"});
    Endpoints e;
    // The added slash checks that a base address ending in one works as well.
    e.ip_geolocation = geo.base_url() + "/";
    set_endpoints(e);

    IpLocation hit = lookup_ip_location(" 1.2.3.4 ");
    EXPECT_EQ(hit.region, "Chongqing");
    EXPECT_EQ(format_ip_location(hit), "重庆");
    EXPECT_EQ(lookup_ip_location("2001:db8::7").country, "Japan");
    EXPECT_EQ(lookup_ip_location("5.6.7.8").country, "");  // success false

    // The argument becomes part of a request to the service, so text that is not a plain IP
    // address is refused with an exception before it can change the path.
    EXPECT_THROW(lookup_ip_location("1.2.3.4/../x"), ProxyInputError);
    EXPECT_THROW(lookup_ip_location("example.com"), ProxyInputError);
    const int hits_before = geo.hits;
    // A broken service is no error for the caller: an error status, an unreadable body and a cut
    // connection each give an empty location.
    for (auto mode : {testing::FaultMode::Error, testing::FaultMode::NotJson, testing::FaultMode::Drop}) {
        geo.mode = mode;
        IpLocation none = lookup_ip_location("1.2.3.4");
        EXPECT_TRUE(none.country.empty() && none.region.empty() && none.city.empty());
    }
    // Exactly one request per fault: the lookup neither retries nor reuses the good answer it got
    // for the same address earlier.
    EXPECT_EQ(geo.hits, hits_before + 3);  // the refused arguments never reached the service
    geo.mode = testing::FaultMode::None;
    set_endpoints(Endpoints{});
}

}  // namespace
}  // namespace qv
