/*
 * Saves proxies, runs the full proxy test and decides from the stored result whether an account
 * may start behind its proxy. Saving wipes earlier results; test_proxy then goes through public
 * IP, whitelist, exit IP, creator platform, Chrome and location, and stores a pass together with a
 * fingerprint of the tested configuration. require_validated_proxy later recomputes that
 * fingerprint, so an edited proxy or changed service setting invalidates the pass. Writes to
 * stored records happen under store_.lock, while the cached public IP has its own mutex. Network
 * steps run outside both locks, which is why write_back must check that the record is still the
 * tested one.
 */
#include "core/proxy/proxy_validation.h"

#include <algorithm>
#include <chrono>

#include "core/base/endpoints.h"
#include "core/net/http_client.h"
#include "core/store/json_store.h"
#include "core/base/json_values.h"
#include "core/base/local_secret.h"
#include "core/base/platform_config.h"
#include "core/proxy/proxy_chrome.h"
#include "core/proxy/proxy_chrome_probe.h"
#include "core/proxy/proxy_identity.h"
#include "core/proxy/proxy_location.h"
#include "core/proxy/proxy_relay.h"
#include "core/proxy/proxy_text.h"
#include "core/base/service_constants.h"

namespace qv {

namespace {

using namespace std::chrono_literals;

const char* EXIT_TIMEOUT = "代理服务器连接超时，未能获取实际出口IP；请稍后重试或更换IP。";
const char* EXIT_FAILED = "代理服务器连接失败，未能获取实际出口IP；请检查IP、端口、账号和密码。";
const char* TEST_DROPPED = "代理配置在检测期间已被修改，本次检测结果未保存，请重新检测。";

// The fields a test writes; everything else of the stored record stays as the operator left it.
void copy_result_fields(const ProxyEndpoint& from, ProxyEndpoint& to) {
    to.status = from.status;
    to.status_detail = from.status_detail;
    to.public_ip = from.public_ip;
    to.whitelist_status = from.whitelist_status;
    to.last_ip = from.last_ip;
    to.platform_status = from.platform_status;
    to.chrome_status = from.chrome_status;
    to.latency_ms = from.latency_ms;
    to.detected_country = from.detected_country;
    to.detected_region = from.detected_region;
    to.detected_city = from.detected_city;
    to.region = from.region;
    to.expires_at = from.expires_at;
    to.last_checked = from.last_checked;
    to.validation_revision = from.validation_revision;
    to.config_fingerprint = from.config_fingerprint;
}

// Returns a copy, so a change takes effect only after upsert_proxy. An empty id matches nothing.
std::optional<ProxyEndpoint> find_proxy(JsonStore& store, const std::string& proxy_id) {
    if (proxy_id.empty()) return std::nullopt;
    for (auto& p : store.proxies())
        if (p.proxy_id == proxy_id) return p;
    return std::nullopt;
}

// Thrown inside the test with its final message.
struct TestFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A test ended by its caller: nothing is stored, the record keeps its earlier result.
struct TestStopped : std::runtime_error {
    TestStopped() : std::runtime_error("代理检测已停止，本次结果未保存。") {}
};

// A passed result that could not be stored because the record changed meanwhile.
struct ResultDropped : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace

nlohmann::ordered_json ProxyTestResult::to_json() const {
    return {{"public_ip", public_ip},   {"whitelist_status", whitelist_status}, {"exit_ip", exit_ip},
            {"latency_ms", latency_ms}, {"creator_status", creator_status},     {"platform_status", platform_status},
            {"chrome_status", chrome_status}, {"expires_at", expires_at},       {"country", country},
            {"region", region},         {"city", city}};
}

ProxyValidation::ProxyValidation(JsonStore& store, AuthorizationClientFactory authorization_client_factory)
    : store_(store), factory_(std::move(authorization_client_factory)) {}

// Text is normalised before it is checked, so the validated values are exactly the stored ones.
// The protocol falls back to "http" and the authentication mode to "ip_whitelist" when left empty.
void ProxyValidation::save_proxy(ProxyEndpoint proxy, const std::optional<std::string>& password) {
    proxy.name = trimmed(proxy.name);
    proxy.host = trimmed(proxy.host);
    // Records hold IPv6 hosts without brackets, and the host check would refuse "[::1]" but
    // accepts "::1".
    if (proxy.host.size() >= 2 && proxy.host.front() == '[' && proxy.host.back() == ']')
        proxy.host = proxy.host.substr(1, proxy.host.size() - 2);
    proxy.protocol = lower_ascii(trimmed(proxy.protocol));
    if (proxy.protocol.empty()) proxy.protocol = "http";
    proxy.auth_mode = lower_ascii(trimmed(proxy.auth_mode));
    if (proxy.auth_mode.empty()) proxy.auth_mode = "ip_whitelist";

    if (proxy.name.empty()) throw ProxyInputError("请填写代理名称。");
    if (proxy.host.empty() || proxy.port < 1 || proxy.port > 65535 || !is_valid_proxy_host(proxy.host))
        throw ProxyInputError("请填写有效的代理IP/域名和端口。");
    if (proxy.protocol != "http" && proxy.protocol != "https" && proxy.protocol != "socks5")
        throw ProxyInputError("代理协议只支持 HTTP、HTTPS 或 SOCKS5。");
    if (proxy.auth_mode != "ip_whitelist" && proxy.auth_mode != "username_password")
        throw ProxyInputError("代理认证方式无效。");
    if (proxy.auth_mode == "username_password") {
        // An empty password yields an empty secret, which the next check refuses; with no password
        // given, the secret already in the passed record is kept.
        if (password) proxy.password_secret = password->empty() ? std::string() : protect_local_secret(*password);
        if (trimmed(proxy.username).empty() || proxy.password_secret.empty())
            throw ProxyInputError("请填写代理认证用户名和密码。");
    } else {
        // Credentials are dropped in whitelist mode, including a password given with this call, so
        // none linger in a record that does not use them.
        proxy.username.clear();
        proxy.password_secret.clear();
    }

    // The name check and the write share one lock, so two simultaneous saves cannot both take the
    // same name. A record's own id is skipped, which lets it be saved again under its name.
    std::lock_guard guard(store_.lock);
    for (const auto& other : store_.proxies())
        if (other.proxy_id != proxy.proxy_id && other.name == proxy.name)
            throw ProxyInputError("已经存在同名代理IP，请换一个名称。");
    // Even an unchanged save needs a new test: the status alone makes _proxy_validation_error
    // refuse the record, and the cleared fingerprint and revision would do so as well.
    proxy.status = "待检测";
    proxy.status_detail = "配置已修改，请重新检测。";
    for (std::string* field : {&proxy.last_ip, &proxy.region, &proxy.detected_country, &proxy.detected_region,
                               &proxy.detected_city, &proxy.expires_at, &proxy.public_ip, &proxy.whitelist_status,
                               &proxy.platform_status, &proxy.chrome_status, &proxy.config_fingerprint})
        field->clear();
    proxy.latency_ms = 0;
    proxy.last_checked = 0;
    proxy.validation_revision = 0;
    store_.upsert_proxy(proxy);
}

bool ProxyValidation::proxy_service_enabled() { return store_.proxy_service_config().enabled; }

void ProxyValidation::clear_proxy_service_cache() {
    std::lock_guard guard(cache_mutex_);
    public_ip_cache_.reset();
}

// The address is read from the settings on each call, so a change applies to the next test. A
// factory, when one was given, replaces the real client.
std::unique_ptr<ProxyAuthorizationClient> ProxyValidation::_proxy_authorization_client() {
    const std::string url = store_.proxy_service_config().url;
    if (factory_) return factory_(url);
    return std::make_unique<ProxyAuthorizationClient>(url);
}

std::string ProxyValidation::_cached_public_ip(const ProxyAuthorizationClient& client, bool force) {
    // An entry serves for under 60 seconds: one aged 59 is returned, one aged 60 is fetched again.
    // With force the cache is not read but still refreshed; if detection throws, the older entry
    // stays.
    if (!force) {
        std::lock_guard guard(cache_mutex_);
        if (public_ip_cache_ && now_seconds() - public_ip_cache_->first < 60) return public_ip_cache_->second;
    }
    std::string ip = client.detect_public_ip();  // outside the lock: a slow echo must not hold other tests up
    std::lock_guard guard(cache_mutex_);
    public_ip_cache_ = std::make_pair(now_seconds(), ip);
    return ip;
}

// Uses the service settings of this moment, so the same proxy record can get another fingerprint
// once the address or managed username has changed.
std::string ProxyValidation::_proxy_fingerprint(const ProxyEndpoint& proxy) {
    const auto config = store_.proxy_service_config();
    return proxy_config_fingerprint(proxy, config.url, config.managed_username);
}

// The order decides which reason the operator sees. An untested or failed record gives its own
// status_detail first, before the more technical mismatches below it.
std::string ProxyValidation::_proxy_validation_error(const ProxyEndpoint& proxy) {
    if (!proxy.enabled) return "代理已停用";
    if (proxy.status != "连接正常" || proxy.last_checked == 0)
        return proxy.status_detail.empty() ? "代理尚未检测或检测未通过" : proxy.status_detail;
    if (proxy.validation_revision != PROXY_VALIDATION_REVISION) return "代理验证记录版本已过期";
    if (proxy.config_fingerprint.empty()) return "代理缺少配置校验记录";
    if (proxy.config_fingerprint != _proxy_fingerprint(proxy)) return "代理配置或白名单服务设置已修改";
    if (proxy.last_ip.empty()) return "代理检测记录缺少真实出口IP";
    if (proxy.platform_status != "可访问") return "代理尚未通过快手平台可访问性检测";
    if (proxy.chrome_status != "出口一致") return "代理尚未通过真实Chrome出口检测";
    const auto config = store_.proxy_service_config();
    // The on/off switch is not handed to the fingerprint, so switching the whitelist service off
    // after a passed test has to be caught separately here.
    if (is_managed_proxy(proxy, config.managed_username)) {
        if (!config.enabled) return "本软件代理自动白名单已关闭";
        if (proxy.whitelist_status != "已同步" || proxy.public_ip.empty())
            return "本软件代理尚未完成公网IP读取与白名单同步";
    }
    // Expiry blocks only when expires_at yields a timestamp; the moment of expiry itself already
    // counts as expired.
    if (auto expiry = proxy_expiry_timestamp(proxy.expires_at); expiry && *expiry <= now_seconds())
        return "代理已明确过期（" + proxy.expires_at + "）";
    return {};
}

ProxyEndpoint ProxyValidation::require_validated_proxy(const ProxyEndpoint& proxy) {
    const std::string reason = _proxy_validation_error(proxy);
    if (reason.empty()) return proxy;
    // Expiry is recognised by the opening words of the reason, so they must match the text built
    // in _proxy_validation_error. A test that failed on expiry stores the same opening words as
    // its detail and is marked here too. Once the status is "已过期", the check keeps later calls
    // from writing again.
    if (reason.rfind("代理已明确过期", 0) == 0 && proxy.status != "已过期") {
        std::lock_guard guard(store_.lock);
        // Marked only on the stored record that is still the one judged.
        if (auto stored = find_proxy(store_, proxy.proxy_id);
            stored && stored->config_fingerprint == proxy.config_fingerprint && stored->status != "已过期") {
            stored->status = "已过期";
            stored->status_detail = reason;
            store_.upsert_proxy(*stored);
        }
    }
    // The full stop "。" takes three bytes in UTF-8. Stored details such as "配置已修改，请重新检测。" already
    // end with it and must not get a second one.
    const bool ends = reason.size() >= 3 && reason.compare(reason.size() - 3, 3, "。") == 0;
    throw ProxyInputError("请先重新检测代理：" + reason + (ends ? "" : "。"));
}

// A plain lookup without judgement: an untested proxy is returned too, and a vanished one looks
// the same as none. Starting an account needs resolve_proxy instead.
std::optional<ProxyEndpoint> ProxyValidation::proxy_for(const Account& account) {
    return find_proxy(store_, store_.effective_proxy_id(account));
}

std::optional<ProxyEndpoint> ProxyValidation::resolve_proxy(const Account& account) {
    const std::string id = store_.effective_proxy_id(account);
    if (id.empty()) return std::nullopt;
    auto proxy = find_proxy(store_, id);
    // Returning none here would mean "no proxy assigned" and let the account start on the
    // machine's own connection, so a dangling id has to throw.
    if (!proxy) throw ProxyInputError("账号分组绑定的代理IP已经不存在，已阻止使用本机直连启动。");
    return require_validated_proxy(*proxy);
}

std::vector<std::string> ProxyValidation::proxy_args(const Account& account) {
    return chrome_proxy_arguments(resolve_proxy(account), account.profile_dir);
}

// Withdraws the passes of managed proxies and returns how many were changed. Last exit IP,
// location and latency stay visible, but the reset status blocks use until a new test.
int ProxyValidation::invalidate_managed_proxy_validations() {
    std::lock_guard guard(store_.lock);
    const std::string managed = store_.proxy_service_config().managed_username;
    int count = 0;
    for (auto proxy : store_.proxies()) {
        if (!is_managed_proxy(proxy, managed)) continue;
        proxy.status = "待检测";
        proxy.status_detail = "白名单服务设置已修改，请重新检测。";
        proxy.config_fingerprint.clear();
        proxy.validation_revision = 0;
        proxy.whitelist_status.clear();
        proxy.platform_status.clear();
        proxy.chrome_status.clear();
        store_.upsert_proxy(proxy);
        ++count;
    }
    return count;
}

bool ProxyValidation::write_back(const ProxyEndpoint& result, const std::string& tested_fingerprint) {
    std::lock_guard guard(store_.lock);
    auto stored = find_proxy(store_, result.proxy_id);
    // The fingerprint is recomputed from the stored configuration, because the saved field is
    // empty after an edit and before a first pass. Comparing and writing under one lock leaves no
    // gap for a save in between.
    if (!stored || _proxy_fingerprint(*stored) != tested_fingerprint) return false;
    copy_result_fields(result, *stored);
    store_.upsert_proxy(*stored);
    return true;
}

ProxyTestResult ProxyValidation::test_proxy(const ProxyEndpoint& proxy, const std::function<bool()>& cancelled) {
    // An absent callback means the test cannot be stopped. Stopping throws TestStopped, which
    // skips the failure handler and so leaves the stored result alone.
    const auto stop_point = [&] {
        if (cancelled && cancelled()) throw TestStopped();
    };
    // Thrown before the try block, so a disabled proxy is refused without its stored result
    // turning into a failure.
    if (!proxy.enabled) throw ProxyInputError("该代理已停用，请先启用后再检测。");
    const auto config = store_.proxy_service_config();
    // Taken before any network step: this is the identity write_back compares with, however much
    // the authorization changes the working copy.
    const std::string tested_fingerprint = proxy_config_fingerprint(proxy, config.url, config.managed_username);
    const HttpClient http;
    const auto started = std::chrono::steady_clock::now();
    ProxyEndpoint record = proxy;
    ProxyTestResult result;
    try {
        // Built for unmanaged proxies as well, since this client also reads the public IP. An
        // error here is stored as a failed test like those of later steps.
        auto authorization = _proxy_authorization_client();
        record.public_ip = _cached_public_ip(*authorization, true);
        result.public_ip = record.public_ip;
        stop_point();

        if (is_managed_proxy(record, config.managed_username)) {
            if (!config.enabled) throw TestFailure("本软件代理自动白名单已关闭，无法完成白名单核验。");
            const std::string label =
                trimmed(proxy.name).empty() ? proxy.host + ":" + std::to_string(proxy.port) : proxy.name;
            ProxyEndpoint synced = authorization->authorize(label, record.public_ip, record);
            // Identity and public IP are set again from the tested proxy and the detection,
            // whatever the client returned. write_back finds the record by this id.
            synced.proxy_id = proxy.proxy_id;
            synced.name = proxy.name;
            synced.enabled = proxy.enabled;
            synced.public_ip = record.public_ip;
            record = synced;
            record.whitelist_status = "已同步";
        } else {
            record.whitelist_status = "无需同步";
        }
        result.whitelist_status = record.whitelist_status;
        stop_point();

        // SOCKS5 proxies and those with credentials are reached through the relay; a plain HTTP or
        // HTTPS proxy is addressed directly. Both requests below use the address chosen here.
        const bool use_relay = record.protocol == "socks5" || record.auth_mode == "username_password";
        const std::string proxy_address = use_relay ? proxy_bridges().endpoint(record) : proxy_request_url(record);

        std::string exit_ip;
        try {
            HttpRequest request;
            request.url = endpoints().public_ip_echo;
            request.query = {{"format", "json"}};
            request.connect_timeout = 8s;
            request.read_timeout = 12s;
            request.proxy = HttpProxy::via(proxy_address);
            request.cancelled = cancelled;
            auto doc = http.get_json(request);
            exit_ip = doc.is_object() ? trimmed(json_member_text(doc, "ip")) : std::string();
        } catch (const HttpError& e) {
            // A request broken off by cancellation can surface as an HttpError, so this check
            // comes first; otherwise a stopped test would be stored as a connection failure.
            stop_point();
            throw TestFailure(e.kind() == HttpErrorKind::Timeout ? EXIT_TIMEOUT : EXIT_FAILED);
        }
        if (exit_ip.empty()) throw TestFailure("出口IP检测接口没有返回IP地址。");
        result.exit_ip = exit_ip;

        const std::string expected = trimmed(record.expected_ip);
        if (!expected.empty() && expected != exit_ip)
            throw TestFailure("实际出口IP为 " + exit_ip + "，与期望IP " + expected + " 不一致。");

        try {
            HttpRequest request;
            request.url = CREATOR_HOME_URL();
            request.connect_timeout = 10s;
            request.read_timeout = 20s;
            request.proxy = HttpProxy::via(proxy_address);
            request.cancelled = cancelled;
            // The page body is discarded, as only the status matters. An answer below 500, such as
            // 403, still shows that the platform can be reached through the proxy.
            auto response = http.stream(request, [](std::string_view) { return true; });
            result.creator_status = response.status;
        } catch (const HttpError& e) {
            stop_point();
            if (e.kind() == HttpErrorKind::Timeout)
                throw TestFailure("代理出口IP " + exit_ip +
                                  " 已连通，但访问快手创作者服务平台超时；该代理当前不适合快手任务，请稍后重试或更换IP。");
            throw TestFailure("代理出口IP " + exit_ip +
                              " 已连通，但无法访问快手创作者服务平台；请检查代理线路是否限制快手。");
        }
        if (result.creator_status >= 500)
            throw TestFailure("快手创作者服务平台返回 HTTP " + std::to_string(result.creator_status) + "。");
        record.platform_status = "可访问";
        stop_point();

        // Has no result to inspect: returning without an exception is taken as proof that Chrome
        // leaves through exit_ip.
        run_chrome_proxy_probe(record, exit_ip, chrome_probe_timeout);
        record.chrome_status = "出口一致";
        stop_point();

        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        // Covers the chain from the public IP up to the Chrome probe, not one round trip. The
        // minimum of 1 keeps a passed test apart from the 0 that saving writes.
        record.latency_ms = std::max<int>(1, static_cast<int>(elapsed.count()));

        IpLocation location = lookup_ip_location(exit_ip);
        record.detected_country = location.country;
        record.detected_region = location.region;
        record.detected_city = location.city;
        const std::string label = format_ip_location(location);
        // With no usable location the earlier region text stays, possibly one the whitelist
        // service supplied.
        if (!label.empty()) record.region = label;

        // Checked on the working record because authorization may have brought a new expiry date.
        // It precedes the success status, so an expired proxy cannot be stored as passed.
        if (auto expiry = proxy_expiry_timestamp(record.expires_at); expiry && *expiry <= now_seconds())
            throw TestFailure("代理已明确过期（" + record.expires_at + "）");

        record.status = "连接正常";
        record.status_detail = "公网IP读取、白名单核验、代理出口、快手平台和真实Chrome均检测通过；实际地区：" +
                               (label.empty() ? std::string("未识别") : label) + "。";
        record.last_ip = exit_ip;
        record.last_checked = now_seconds();
        record.validation_revision = PROXY_VALIDATION_REVISION;
        record.config_fingerprint = _proxy_fingerprint(record);
        // An edit during the test changes the stored fingerprint, so the pass is discarded and
        // reported instead of being attached to a configuration that was not tested.
        if (!write_back(record, tested_fingerprint)) throw ResultDropped(TEST_DROPPED);

        result.latency_ms = record.latency_ms;
        result.platform_status = record.platform_status;
        result.chrome_status = record.chrome_status;
        result.expires_at = record.expires_at;
        result.country = location.country;
        result.region = location.region;
        result.city = location.city;
        return result;
    } catch (const ResultDropped& dropped) {
        // This handler and the next must stand before the general one, which would otherwise catch
        // both types and store a failure. They rethrow plain runtime_errors because the private
        // types cannot be named outside this file.
        throw std::runtime_error(dropped.what());
    } catch (const TestStopped& stopped) {
        throw std::runtime_error(stopped.what());
    } catch (const std::exception& failure) {
        // Values gathered before the failure, such as public IP and whitelist status, are stored
        // with it. Clearing the fingerprint and revision withdraws any earlier pass.
        record.status = "检测失败";
        record.status_detail = failure.what();
        record.last_checked = now_seconds();
        record.platform_status.clear();
        record.chrome_status.clear();
        record.config_fingerprint.clear();
        record.validation_revision = 0;
        write_back(record, tested_fingerprint);  // dropped when the record changed meanwhile
        throw std::runtime_error(failure.what());
    }
}

}  // namespace qv
