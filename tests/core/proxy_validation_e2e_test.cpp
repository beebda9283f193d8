// The whole proxy test against the imitated services, real upstream proxies and a real headless Chromium.
// The upstreams send their outgoing connections from their own loopback addresses, so the echo sees a real
// exit that differs from the machine's own 127.0.0.1.
#include "core/proxy/proxy_validation.h"

#include <gtest/gtest.h>

#include <atomic>

#include "core/base/endpoints.h"
#include "core/store/json_store.h"
#include "core/base/local_secret.h"
#include "core/base/service_constants.h"
#include "tests/support/error_text.h"
#include "tests/support/temp_home.h"
#include "tests/imitations/creator_home_service.h"
#include "tests/imitations/geolocation_service.h"
#include "tests/imitations/public_ip_echo.h"
#include "tests/imitations/upstream_proxies.h"
#include "tests/imitations/whitelist_service.h"

namespace qv {
namespace {

using testing::error_of;

class ProxyTestChain : public ::testing::Test {
protected:
    void SetUp() override {
        // The service is asked about the exit address, so these keys must match the outgoing
        // addresses given to the upstreams in the tests.
        geo.set_answer("127.0.0.7", {"China", "Chongqing", "Yuzhong"});
        geo.set_answer("127.0.0.5", {"Japan", "Tokyo", "Tokyo"});
        Endpoints e;
        e.public_ip_echo = echo.url();
        e.public_ip_echo_v4 = echo.url();
        e.ip_geolocation = geo.base_url();
        e.creator_centre = creator.origin();
        // Chromium skips the proxy for loopback addresses by default. This entry takes that
        // exception away; without it the browser would reach the echo directly and report the
        // machine's own address as the exit.
        e.chrome_proxy_bypass_extra = {"<-loopback>"};
        set_endpoints(e);
        // Whitelist syncing is switched on for one user name. Only a proxy saved with that name is
        // sent to the service.
        store.set_proxy_service_config(true, whitelist.base_url(), std::string(MANAGED_PROXY_USERNAME));
    }
    void TearDown() override { set_endpoints(Endpoints{}); }

    // Stores a proxy the way the application does and returns the stored record, not the one built
    // here, so the tests start from what save_proxy really wrote.
    ProxyEndpoint save(const std::string& name, const std::string& protocol, int port, const std::string& user = "",
                       const std::string& password = "", const std::string& expected_ip = "",
                       const std::string& expires_at = "") {
        ProxyEndpoint p;
        p.name = name;
        p.protocol = protocol;
        p.host = "127.0.0.1";
        p.port = port;
        p.username = user;
        // The mode follows from the user name. Without one, no password is handed to save_proxy at
        // all, which is not the same as an empty password.
        p.auth_mode = user.empty() ? "ip_whitelist" : "username_password";
        p.expected_ip = expected_ip;
        validation.save_proxy(p, user.empty() ? std::nullopt : std::optional<std::string>(password));
        ProxyEndpoint s = stored(p.proxy_id);
        if (!expires_at.empty()) {
            // The expiry is written to the store directly, after the normal save.
            s.expires_at = expires_at;
            store.upsert_proxy(s);
        }
        return s;
    }
    // Returns a fresh copy on each call. A record read before a test run does not show what the
    // run changed, so it has to be read again.
    ProxyEndpoint stored(const std::string& id) {
        for (auto& p : store.proxies())
            if (p.proxy_id == id) return p;
        throw std::runtime_error("not stored");
    }
    // Runs the test and checks that the thrown message and the stored detail are the same text, so
    // the operator reads later what was reported at the time.
    void expect_failed(const ProxyEndpoint& proxy, const std::string& message) {
        EXPECT_EQ(error_of([&] { validation.test_proxy(proxy); }), message);
        ProxyEndpoint s = stored(proxy.proxy_id);
        EXPECT_EQ(s.status, "检测失败");
        EXPECT_EQ(s.status_detail, message);
        // An empty fingerprint and revision 0 mean that no settings count as tested. That is why
        // require_validated_proxy has to throw for this record below.
        EXPECT_EQ(s.config_fingerprint, "");
        EXPECT_EQ(s.validation_revision, 0);
        EXPECT_GT(s.last_checked, 0);
        EXPECT_THROW(validation.require_validated_proxy(s), std::runtime_error);
    }

    // The order matters: the store lives in this directory and the validation works on the store,
    // so they are built in this sequence and destroyed in reverse.
    testing::TempHome home;
    JsonStore store{home.path() / "config.json"};
    ProxyValidation validation{store};
    testing::PublicIpEcho echo;
    testing::GeolocationService geo;
    testing::WhitelistService whitelist;
    testing::CreatorHomeService creator;
};

TEST_F(ProxyTestChain, PassingProxiesThroughRealUpstreamsAndChromium) {
    // This upstream logs in with the managed name and the next one does not, so the table covers
    // both whitelist outcomes, synced and not needed.
    testing::TinyProxy tiny(std::string(MANAGED_PROXY_USERNAME), "tp-pass", "127.0.0.7");
    testing::MicroSocks socks("msuser", "ms-pass", "127.0.0.5");
    struct Case {
        ProxyEndpoint proxy;
        const char* exit_ip;
        const char* whitelist_status;
        const char* region;
    } cases[] = {
        {save("managed http", "http", tiny.port(), tiny.user(), tiny.password(), "127.0.0.7"), "127.0.0.7", "已同步",
         "重庆 · 渝中"},
        {save("socks", "socks5", socks.port(), socks.user(), socks.password()), "127.0.0.5", "无需同步",
         "Japan · Tokyo"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.proxy.name);
        ProxyTestResult result = validation.test_proxy(c.proxy);
        // The machine's public address is read without the proxy, so it stays the plain loopback
        // address while the exit differs for each upstream.
        EXPECT_EQ(result.public_ip, "127.0.0.1");
        EXPECT_EQ(result.exit_ip, c.exit_ip);
        // A 403 counts as reached: the platform answered through the proxy. The failure test below
        // shows that a 502 does not.
        EXPECT_EQ(result.creator_status, 403);
        EXPECT_EQ(result.whitelist_status, c.whitelist_status);
        ProxyEndpoint s = stored(c.proxy.proxy_id);
        EXPECT_EQ(s.status, "连接正常");
        EXPECT_EQ(s.status_detail, std::string("公网IP读取、白名单核验、代理出口、快手平台和真实Chrome均检测通过；实际地区：") +
                                       c.region + "。");
        EXPECT_EQ(s.last_ip, c.exit_ip);
        EXPECT_EQ(s.chrome_status, "出口一致");
        // A loopback round trip can take less than a millisecond, but a passed test must still
        // store at least 1.
        EXPECT_GE(s.latency_ms, 1);
        EXPECT_EQ(validation.require_validated_proxy(s).proxy_id, s.proxy_id);
    }
    // Two proxies were tested but only the managed one may reach the whitelist service. The check
    // is fatal because the next line reads the first request.
    ASSERT_EQ(whitelist.requests().size(), 1u);
    // The service receives the proxy's real password, not a masked or stored form of it.
    EXPECT_EQ(whitelist.requests()[0]["requestedProxy"]["password"], "tp-pass");
}

TEST_F(ProxyTestChain, FailuresAreStoredWithTheirMessages) {
    testing::TinyProxy tiny("tpuser", "tp-pass", "127.0.0.7");
    // Nothing listens on this port, so the connection itself fails. A wrong password gives the
    // same message, because in both cases no exit address could be read.
    ProxyEndpoint dead = save("dead", "http", testing::free_loopback_port());
    expect_failed(dead, "代理服务器连接失败，未能获取实际出口IP；请检查IP、端口、账号和密码。");

    ProxyEndpoint wrong_password = save("wrong password", "http", tiny.port(), tiny.user(), "nope");
    expect_failed(wrong_password, "代理服务器连接失败，未能获取实际出口IP；请检查IP、端口、账号和密码。");

    // The upstream leaves from the address ending in 7 while the record expects the one ending in
    // 9. The login is correct, so only the comparison can fail.
    ProxyEndpoint wrong_exit = save("wrong exit", "http", tiny.port(), tiny.user(), tiny.password(), "127.0.0.9");
    expect_failed(wrong_exit, "实际出口IP为 127.0.0.7，与期望IP 127.0.0.9 不一致。");

    creator.status = 502;
    ProxyEndpoint creator_down = save("creator down", "http", tiny.port(), tiny.user(), tiny.password());
    expect_failed(creator_down, "快手创作者服务平台返回 HTTP 502。");
    // The status goes back to a passing one before the connection is cut, so that the next failure
    // has only one cause.
    creator.status = 403;
    creator.mode = testing::FaultMode::Drop;
    ProxyEndpoint creator_cut = save("creator cut", "http", tiny.port(), tiny.user(), tiny.password());
    expect_failed(creator_cut, "代理出口IP 127.0.0.7 已连通，但无法访问快手创作者服务平台；请检查代理线路是否限制快手。");
    creator.mode = testing::FaultMode::None;

    // Everything passes, Chromium included, but the provider's expiry has passed.
    ProxyEndpoint expired =
        save("expired", "http", tiny.port(), tiny.user(), tiny.password(), "", "2020-01-01 00:00:00");
    // The earlier steps pass, so the expiry alone decides, and the stored result is still a
    // failure.
    expect_failed(expired, "代理已明确过期（2020-01-01 00:00:00）");
    EXPECT_EQ(stored(expired.proxy_id).last_ip, "");  // the exit is not recorded for a failed test

    ProxyEndpoint disabled = save("disabled", "http", tiny.port());
    // Only the copy handed to the test is switched off, so the refusal comes from the argument and
    // not from the stored record.
    disabled.enabled = false;
    EXPECT_EQ(error_of([&] { validation.test_proxy(disabled); }), "该代理已停用，请先启用后再检测。");
}

// The operator edits the proxy while its test runs: the test's outcome belongs to the old settings and must not
// overwrite the edit or mark the new settings as tested.
TEST_F(ProxyTestChain, ARecordEditedDuringItsTestKeepsTheEdit) {
    testing::TinyProxy tiny("tpuser", "tp-pass", "127.0.0.7");
    ProxyEndpoint proxy = save("edited", "http", tiny.port(), tiny.user(), tiny.password());
    // The hook runs when the platform is requested, which is in the middle of the test: the exit
    // is already known but nothing has been stored yet.
    creator.on_request([&] {
        ProxyEndpoint edit = stored(proxy.proxy_id);
        edit.expected_ip = "127.0.0.8";
        edit.name = "edited later";
        validation.save_proxy(edit);
    });
    creator.status = 502;  // the test then fails; its failure must not be stored over the edit either
    EXPECT_EQ(error_of([&] { validation.test_proxy(proxy); }), "快手创作者服务平台返回 HTTP 502。");
    ProxyEndpoint s = stored(proxy.proxy_id);
    EXPECT_EQ(s.expected_ip, "127.0.0.8");
    EXPECT_EQ(s.name, "edited later");
    // Saving the edit set the record back to untested, and the failure that followed has left it
    // there.
    EXPECT_EQ(s.status, "待检测");

    // A passing run over an edit is dropped as well, with a message saying so.
    creator.status = 403;
    // The first hook is removed before the next round, or it would write its own edit again.
    creator.on_request(nullptr);
    ProxyEndpoint again = stored(proxy.proxy_id);
    // The expected address ending in 8 would fail the exit comparison before the platform is
    // requested, and the new hook would never run. Empty means that any exit is accepted.
    again.expected_ip = "";
    validation.save_proxy(again);
    creator.on_request([&] {
        ProxyEndpoint edit = stored(proxy.proxy_id);
        // The new value is exactly the exit this run finds. The result is still dropped, because
        // it was obtained for the settings before the edit.
        edit.expected_ip = "127.0.0.7";
        validation.save_proxy(edit);
    });
    EXPECT_EQ(error_of([&] { validation.test_proxy(stored(proxy.proxy_id)); }),
              "代理配置在检测期间已被修改，本次检测结果未保存，请重新检测。");
    // The record stays untested, so the edited settings need a test of their own before the proxy
    // counts as validated.
    EXPECT_EQ(stored(proxy.proxy_id).status, "待检测");
}

}  // namespace
}  // namespace qv
