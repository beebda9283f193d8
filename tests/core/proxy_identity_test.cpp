/*
 * Pins how a proxy record becomes a stable fingerprint, how the expiry texts of providers become
 * Unix seconds, and which Chrome switches a proxy produces. The fingerprint is a hash over a
 * canonical JSON text, so the exact-text test shows what the tests comparing hashes depend on.
 * Expiry results depend on the process time zone and the switches on process-wide endpoints. Both
 * tests set that state themselves and put it back, so that later tests in the same process do not
 * inherit it.
 */
#include "core/proxy/proxy_identity.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "core/base/endpoints.h"
#include "core/proxy/proxy_chrome.h"
#include "core/proxy/proxy_text.h"
#include "core/base/records.h"

namespace qv {
namespace {

// The authentication mode follows from the user name alone: none means access by IP address, any
// other a password login.
ProxyEndpoint make(const std::string& protocol, const std::string& host, int port, const std::string& username = "") {
    ProxyEndpoint p;
    p.name = "名称";
    p.protocol = protocol;
    p.host = host;
    p.port = port;
    p.username = username;
    p.auth_mode = username.empty() ? "ip_whitelist" : "username_password";
    return p;
}

TEST(ProxyFingerprint, CanonicalTextIsExact) {
    ProxyEndpoint p = make(" HTTP ", " Proxy.Example ", 8080, " QVManaged ");
    p.expected_ip = " 1.2.3.4 ";
    p.password_secret = "dpapi:AAA\x01\"\\é";
    EXPECT_EQ(proxy_fingerprint_text(p, " https://svc.example/// "),
              R"({"auth_mode":"username_password","enabled":true,"expected_ip":"1.2.3.4","host":"proxy.example",)"
              R"("managed":true,"managed_username":"qvmanaged","password_secret":"dpapi:AAA\u0001\"\\é","port":8080,)"
              R"("protocol":"http","service_url":"https://svc.example","username":"QVManaged"})");
    // SHA-256 gives 32 bytes, written as 64 hex digits.
    EXPECT_EQ(proxy_config_fingerprint(p).size(), 64u);
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(ProxyFingerprint, WhatChangesItAndWhatDoesNot) {
    const ProxyEndpoint base = make("http", "proxy.example", 8080, "worker");
    const std::string fp = proxy_config_fingerprint(base, "https://svc.example");
    ProxyEndpoint same = make(" HTTP", "PROXY.example ", 8080, "worker");
    EXPECT_EQ(proxy_config_fingerprint(same, "https://svc.example"), fp);
    // Unlike host and protocol, the user name is case-sensitive in the fingerprint.
    ProxyEndpoint other_case = make("http", "proxy.example", 8080, "Worker");
    EXPECT_NE(proxy_config_fingerprint(other_case, "https://svc.example"), fp);
    // Not managed: the service URL does not matter.
    EXPECT_EQ(proxy_config_fingerprint(base, "https://other.example"), fp);
    // Managed: it does, but a trailing "/" does not.
    ProxyEndpoint managed = make("http", "proxy.example", 8080, MANAGED_PROXY_USERNAME.data());
    EXPECT_NE(proxy_config_fingerprint(managed, "https://a.example"), proxy_config_fingerprint(managed, "https://b.example"));
    EXPECT_EQ(proxy_config_fingerprint(managed, "https://a.example"), proxy_config_fingerprint(managed, "https://a.example/"));
    // Managed decisions ignore case and blanks on both sides.
    EXPECT_TRUE(is_managed_proxy(make("http", "h", 1, " QVMANAGED "), " qvManaged"));
    EXPECT_TRUE(is_managed_proxy(make("http", "h", 1, "qvmanaged"), ""));
    EXPECT_FALSE(is_managed_proxy(nullptr));
}

// Switches the time zone of the whole process for one scope; tzset makes the C library read the
// variable again after each change.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* tz) {
        const char* old = std::getenv("TZ");
        had_ = old != nullptr;
        // Copied, because the pointer from getenv may no longer be valid after setenv.
        if (had_) old_ = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~ScopedTimeZone() {
        // An unset TZ and an empty one mean different zones, so "was not set" is remembered apart
        // from the text.
        if (had_) ::setenv("TZ", old_.c_str(), 1); else ::unsetenv("TZ");
        ::tzset();
    }

private:
    bool had_ = false;
    std::string old_;
};

TEST(ProxyExpiry, ProviderForms) {
    // Running every row in two zones separates forms read as local time, which move with the zone,
    // from those with their own offset, which do not.
    for (const char* tz : {"UTC", "Asia/Shanghai"}) {
        SCOPED_TRACE(tz);
        ScopedTimeZone zone(tz);
        // Shanghai is eight hours ahead of UTC, so the same local time there falls 28800 seconds
        // earlier.
        const double shift = std::string(tz) == "UTC" ? 0 : 8 * 3600;
        // A date without a time lasts until its final millisecond: midnight UTC is 1714521600, and
        // adding 86399.999 gives this value.
        const double may1_end = 1714607999.999 - shift;  // 2024-05-01 23:59:59.999 local
        // Bare numbers are seconds unless they are too large: the 13-digit 1714521600000 is
        // divided by 1000, while 10000000000 is kept.
        struct Case {
            const char* text;
            std::optional<double> value;
        } cases[] = {
            {"", std::nullopt},
            {"free text", std::nullopt},
            {"1714521600", 1714521600.0},
            {"1714521600000", 1714521600.0},
            {"10000000000", 10000000000.0},
            {"1714521600.5", 1714521600.5},
            {"20240501", 20240501.0},  // digits are always a number
            {"2024-05-01", may1_end},
            {"2024/5/1", may1_end},
            {"2024-02-30", std::nullopt},
            {"2024-5-1", std::nullopt},  // dashes need two-digit month and day
            {"2024-05-1", std::nullopt},
            {"2024-05-01 8:00", std::nullopt},
            {"2024/2/30", std::nullopt},
            {"2024-02-29", 1709251199.999 - shift},
            {"2024-05-01T08:00:00Z", 1714550400.0},
            {"2024-05-01 16:00:00+08:00", 1714550400.0},
            {"2024-05-01T08:00", 1714550400.0 - shift},
            {"2024/5/1 8:0:0", 1714550400.0 - shift},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.text);
            auto got = proxy_expiry_timestamp(c.text);
            // Stops before the optional is read below if only one side has a value.
            ASSERT_EQ(got.has_value(), c.value.has_value());
            if (got) EXPECT_NEAR(*got, *c.value, 0.0005);
        }
    }
}

TEST(ChromeProxyArguments, FailClosedSwitches) {
    // The bypass list is built partly from the endpoints, so the counts below need the defaults.
    set_endpoints(Endpoints{});
    EXPECT_TRUE(chrome_proxy_arguments(std::nullopt).empty());
    ProxyEndpoint disabled = make("http", "10.0.0.2", 8080);
    disabled.enabled = false;
    EXPECT_TRUE(chrome_proxy_arguments(disabled).empty());

    auto args = chrome_proxy_arguments(make("http", "10.0.0.2", 8080), "/profiles/a");
    // Also guards the indexes up to 7 used below.
    ASSERT_EQ(args.size(), 8u);
    EXPECT_EQ(args[0], "--proxy-server=http://10.0.0.2:8080");
    EXPECT_EQ(args[1], "--disable-background-networking");
    EXPECT_EQ(args[6], "--disable-domain-reliability");
    EXPECT_EQ(args[7].rfind("--proxy-bypass-list=", 0), 0u);
    // Five separators, so six entries with the default endpoints.
    EXPECT_EQ(std::count(args[7].begin(), args[7].end(), ';'), 5);
    // An IPv6 host needs brackets, or its own colons could not be told from the one before the
    // port.
    EXPECT_EQ(chrome_proxy_arguments(make("socks5", "2001:db8::2", 1080))[0], "--proxy-server=socks5://[2001:db8::2]:1080");

    ProxyEndpoint socks = make("socks5", "10.0.0.3", 1080, "user");
    socks.password_secret = "";  // an empty protected password decrypts to an empty password
    // Chrome cannot log in to a SOCKS5 proxy, so it is pointed at a local address instead. The
    // port there is not fixed, hence the prefix check.
    EXPECT_EQ(chrome_proxy_arguments(socks)[0].rfind("--proxy-server=http://127.0.0.1:", 0), 0u);

    // Ports just outside 1 to 65535, an empty host, and a host whose ";" would add a direct
    // connection to the proxy setting.
    for (auto bad : {make("http", "10.0.0.2", 0), make("http", "10.0.0.2", 65536), make("http", "", 80),
                     make("http", "a;direct://", 80)}) {
        try {
            // It must throw: an empty list is the result for no proxy, and the browser would then
            // start with a direct connection.
            chrome_proxy_arguments(bad);
            ADD_FAILURE() << bad.host << ":" << bad.port;
        } catch (const ProxyInputError& e) {
            EXPECT_STREQ(e.what(), "账号绑定的代理IP配置不完整，已阻止使用本机直连启动。");
        }
    }
    Endpoints with_extra;
    with_extra.chrome_proxy_bypass_extra = {"<-loopback>"};
    set_endpoints(with_extra);
    // Configured extras are appended to the built-in bypass entries after a ";".
    EXPECT_NE(chrome_proxy_arguments(make("http", "10.0.0.2", 8080))[7].find(";<-loopback>"), std::string::npos);
    set_endpoints(Endpoints{});
}

}  // namespace
}  // namespace qv
