// Saving proxies and judging stored test results: no network here.
#include "core/proxy/proxy_validation.h"

#include <gtest/gtest.h>

#include "core/store/json_store.h"
#include "core/base/json_values.h"
#include "core/proxy/proxy_chrome_probe.h"
#include "core/base/local_secret.h"
#include "core/proxy/proxy_text.h"
#include "core/base/service_constants.h"
#include "tests/support/error_text.h"
#include "tests/support/passed_proxy.h"
#include "tests/support/temp_home.h"

namespace qv {
namespace {

using testing::error_of;

// Each test gets a new fixture, so proxy names such as "p1" or "good" cannot clash between tests.
// The helpers save through ProxyValidation and read back through JsonStore, so assertions look at
// the stored record and not at the object handed in.
class ProxyValidationTest : public ::testing::Test {
protected:
    // The auth mode follows from the username: none means ip_whitelist, otherwise
    // username_password. A null password becomes nullopt, "not given", which save_proxy treats
    // differently from an empty string. The lookup uses p.proxy_id after the save, so by then it
    // must be the id the record is stored under.
    ProxyEndpoint saved(const std::string& name, const std::string& username = "", const char* password = nullptr) {
        ProxyEndpoint p;
        p.name = name;
        p.protocol = "http";
        p.host = "10.0.0.2";
        p.port = 8080;
        p.username = username;
        p.auth_mode = username.empty() ? "ip_whitelist" : "username_password";
        validation.save_proxy(p, password ? std::optional<std::string>(password) : std::nullopt);
        return stored(p.proxy_id);
    }
    // Returns a copy, so a test can alter the result without touching the store. An unknown id
    // throws, which fails the test instead of handing back an empty record.
    ProxyEndpoint stored(const std::string& id) {
        for (auto& p : store.proxies())
            if (p.proxy_id == id) return p;
        throw std::runtime_error("not stored");
    }
    // What a passed test leaves on the record.
    ProxyEndpoint passed(ProxyEndpoint p) { return testing::store_passed_proxy(validation, store, std::move(p)); }

    // Declaration order matters: the store's path comes from home and validation is built from the
    // store, so each member must already exist when the next is constructed. Destruction runs the
    // other way round.
    testing::TempHome home;
    JsonStore store{home.path() / "config.json"};
    ProxyValidation validation{store};
};

// Whitespace, letter case and IPv6 brackets are removed on save. With ip_whitelist the username,
// the old secret and even the password passed along are dropped, and the earlier good status gives
// way to "待检测" with an empty fingerprint, so a saved change needs a new test.
TEST_F(ProxyValidationTest, SaveNormalisesAndWithdrawsResults) {
    ProxyEndpoint p;
    p.name = " 代理 ";
    p.protocol = " SOCKS5 ";
    p.host = " [2001:db8::1] ";
    p.port = 1080;
    p.auth_mode = "ip_whitelist";
    p.username = "left";
    p.password_secret = "dpapi:old";
    p.status = "连接正常";
    p.config_fingerprint = "abc";
    validation.save_proxy(p, std::string("ignored"));
    ProxyEndpoint s = stored(p.proxy_id);
    EXPECT_EQ(s.protocol, "socks5");
    EXPECT_EQ(s.host, "2001:db8::1");
    EXPECT_EQ(s.name, "代理");
    EXPECT_EQ(s.username, "");
    EXPECT_EQ(s.password_secret, "");
    EXPECT_EQ(s.status, "待检测");
    EXPECT_EQ(s.status_detail, "配置已修改，请重新检测。");
    EXPECT_EQ(s.config_fingerprint, "");

    ProxyEndpoint auth = saved("带密码", "user", "pw");
    EXPECT_EQ(unprotect_local_secret(auth.password_secret), "pw");
    validation.save_proxy(auth);  // no password given: the stored one stays
    EXPECT_EQ(unprotect_local_secret(stored(auth.proxy_id).password_secret), "pw");

    struct Case {
        std::function<void(ProxyEndpoint&)> change;
        std::optional<std::string> password;
        const char* message;
    } cases[] = {
        {[](ProxyEndpoint& x) { x.name = " "; }, std::nullopt, "请填写代理名称。"},
        {[](ProxyEndpoint& x) { x.port = 0; }, std::nullopt, "请填写有效的代理IP/域名和端口。"},
        {[](ProxyEndpoint& x) { x.host = "a b"; }, std::nullopt, "请填写有效的代理IP/域名和端口。"},
        {[](ProxyEndpoint& x) { x.host = "h;direct://"; }, std::nullopt, "请填写有效的代理IP/域名和端口。"},
        {[](ProxyEndpoint& x) { x.protocol = "ftp"; }, std::nullopt, "代理协议只支持 HTTP、HTTPS 或 SOCKS5。"},
        {[](ProxyEndpoint& x) { x.auth_mode = "token"; }, std::nullopt, "代理认证方式无效。"},
        {[](ProxyEndpoint& x) { x.auth_mode = "username_password"; }, std::string(""), "请填写代理认证用户名和密码。"},
        {[](ProxyEndpoint& x) { x.name = "带密码"; }, std::nullopt, "已经存在同名代理IP，请换一个名称。"},
    };
    for (const auto& c : cases) {
        // Reread for each case, so one case's change cannot leak into the next.
        ProxyEndpoint x = stored(p.proxy_id);
        c.change(x);
        EXPECT_EQ(error_of([&] { validation.save_proxy(x, c.password); }), c.message);
    }
    EXPECT_EQ(stored(p.proxy_id).name, "代理");  // refusals store nothing
}

// Works on copies of one passed record, with a single field altered each time, so the reason
// returned can only come from that field. The fingerprint is left as it was: altering expected_ip
// is therefore reported as a changed configuration.
TEST_F(ProxyValidationTest, EachCheckHasItsReason) {
    const ProxyEndpoint base = passed(saved("p1"));
    // If the untouched record did not pass, every case below could fail for an unrelated reason,
    // so the test stops here.
    ASSERT_EQ(validation._proxy_validation_error(base), "");
    struct Case {
        const char* reason;
        std::function<void(ProxyEndpoint&)> change;
    } cases[] = {
        {"代理已停用", [](ProxyEndpoint& p) { p.enabled = false; }},
        {"上次失败", [](ProxyEndpoint& p) { p.status = "检测失败", p.status_detail = "上次失败"; }},
        {"代理尚未检测或检测未通过", [](ProxyEndpoint& p) { p.last_checked = 0, p.status_detail = ""; }},
        {"代理验证记录版本已过期", [](ProxyEndpoint& p) { p.validation_revision = 0; }},
        {"代理缺少配置校验记录", [](ProxyEndpoint& p) { p.config_fingerprint = ""; }},
        {"代理配置或白名单服务设置已修改", [](ProxyEndpoint& p) { p.expected_ip = "9.9.9.9"; }},
        {"代理检测记录缺少真实出口IP", [](ProxyEndpoint& p) { p.last_ip = ""; }},
        {"代理尚未通过快手平台可访问性检测", [](ProxyEndpoint& p) { p.platform_status = ""; }},
        {"代理尚未通过真实Chrome出口检测", [](ProxyEndpoint& p) { p.chrome_status = ""; }},
        {"代理已明确过期（2020-01-01）", [](ProxyEndpoint& p) { p.expires_at = "2020-01-01"; }},
    };
    for (const auto& c : cases) {
        ProxyEndpoint p = base;
        c.change(p);
        EXPECT_EQ(validation._proxy_validation_error(p), c.reason);
    }
    // The date is changed without a new fingerprint and the record still passes, so expires_at is
    // not covered by the fingerprint and is judged on its own.
    ProxyEndpoint future = base;
    future.expires_at = "2999-01-01";
    EXPECT_EQ(validation._proxy_validation_error(future), "");
}

// The username MANAGED_PROXY_USERNAME is what sets the first proxy apart. The second has another
// username and must stay valid through every change of the service settings.
TEST_F(ProxyValidationTest, ManagedProxiesDependOnTheWhitelistService) {
    const ProxyEndpoint managed = passed(saved("managed", std::string(MANAGED_PROXY_USERNAME), "pw"));
    const ProxyEndpoint plain = passed(saved("plain", "someone", "pw"));
    ProxyEndpoint unsynced = managed;
    unsynced.whitelist_status = "";
    EXPECT_EQ(validation._proxy_validation_error(unsynced), "本软件代理尚未完成公网IP读取与白名单同步");

    const auto config = store.proxy_service_config();
    store.set_proxy_service_config(false, config.url, config.managed_username);
    EXPECT_EQ(validation._proxy_validation_error(managed), "本软件代理自动白名单已关闭");
    EXPECT_EQ(validation._proxy_validation_error(plain), "");

    // The service is on again but at another address, so the managed record's fingerprint from its
    // test no longer matches.
    store.set_proxy_service_config(true, "https://other.example", config.managed_username);
    EXPECT_EQ(validation._proxy_validation_error(managed), "代理配置或白名单服务设置已修改");
    // Returns how many records were withdrawn: the managed one, not the plain one. The record must
    // be read again afterwards, because the copy taken earlier still carries the old result.
    EXPECT_EQ(validation.invalidate_managed_proxy_validations(), 1);
    EXPECT_EQ(error_of([&] { validation.require_validated_proxy(stored(managed.proxy_id)); }),
              "请先重新检测代理：白名单服务设置已修改，请重新检测。");
    EXPECT_NO_THROW(validation.require_validated_proxy(stored(plain.proxy_id)));
}

// Follows a refusal from the reason text to the launch arguments: require_validated_proxy throws,
// and proxy_args must not turn a bound but unusable proxy into an empty argument list, which would
// mean a direct connection.
TEST_F(ProxyValidationTest, RequireResolveAndTheExpiryMark) {
    ProxyEndpoint fresh = saved("fresh");
    EXPECT_EQ(error_of([&] { validation.require_validated_proxy(fresh); }), "请先重新检测代理：配置已修改，请重新检测。");

    ProxyEndpoint expired = passed(saved("old"));
    expired.expires_at = "2020-01-01";
    expired.config_fingerprint = validation._proxy_fingerprint(expired);
    // Written straight to the store, because save_proxy would reset the status and fingerprint,
    // and the record would be refused as untested instead of expired.
    store.upsert_proxy(expired);
    // The reason itself has no closing "。", so one is added. The detail of the fresh proxy above
    // already ends with one and does not get a second.
    const std::string message = "请先重新检测代理：代理已明确过期（2020-01-01）。";
    EXPECT_EQ(error_of([&] { validation.require_validated_proxy(expired); }), message);
    // The refusal also changed the stored record. Requiring the marked record again must give the
    // same message, with no prefix or full stop added twice.
    ProxyEndpoint marked = stored(expired.proxy_id);
    EXPECT_EQ(marked.status, "已过期");
    EXPECT_EQ(marked.status_detail, "代理已明确过期（2020-01-01）");
    EXPECT_EQ(error_of([&] { validation.require_validated_proxy(marked); }), message);

    Account account;
    account.name = "账号";
    account.group = "没有绑定的组";
    account.profile_dir = "/profiles/a";
    // Neither the account nor its group is bound to a proxy: no value and no arguments, without an
    // error.
    EXPECT_FALSE(validation.resolve_proxy(account).has_value());
    EXPECT_TRUE(validation.proxy_args(account).empty());
    // A bound id that no longer exists is different from no binding: resolve_proxy throws, while
    // proxy_for reports the same id as no value.
    account.proxy_id = "0123456789abcdef0123456789abcdef";
    EXPECT_EQ(error_of([&] { validation.resolve_proxy(account); }), "账号分组绑定的代理IP已经不存在，已阻止使用本机直连启动。");
    EXPECT_FALSE(validation.proxy_for(account).has_value());
    ProxyEndpoint good = passed(saved("good"));
    account.proxy_id = good.proxy_id;
    EXPECT_EQ(validation.resolve_proxy(account)->proxy_id, good.proxy_id);
    EXPECT_EQ(validation.proxy_args(account).at(0), "--proxy-server=http://10.0.0.2:8080");
    // The proxy exists but has not passed a test, so proxy_args throws.
    account.proxy_id = fresh.proxy_id;
    EXPECT_THROW(validation.proxy_args(account), ProxyInputError);
}

// Chrome's dumped page is read as the echo's JSON: an address that merely contains the expected one is another exit.
TEST(ChromeProbeOutput, ExitIpIsComparedExactly) {
    EXPECT_EQ(exit_ip_from_dumped_page(R"(<html><head></head><body><pre>{"ip":"11.2.3.45"}</pre></body></html>)"),
              "11.2.3.45");
    // Entities are decoded before the JSON is read, and the address is trimmed. The next input
    // holds a bare address without JSON and yields nothing.
    EXPECT_EQ(exit_ip_from_dumped_page("<pre>{&quot;ip&quot;:&quot; 2001:db8::1 &quot;}</pre>"), "2001:db8::1");
    EXPECT_EQ(exit_ip_from_dumped_page("<body>1.2.3.4</body>"), "");
    // Repeated codes are listed once and in sorted order: ERR_ABORTED comes last in the input but
    // first in the result.
    EXPECT_EQ(chrome_network_error_detail("ERR_PROXY_CONNECTION_FAILED x ERR_PROXY_CONNECTION_FAILED ERR_ABORTED"),
              "（ERR_ABORTED、ERR_PROXY_CONNECTION_FAILED）");
    EXPECT_EQ(chrome_network_error_detail("fine"), "");
}

}  // namespace
}  // namespace qv
