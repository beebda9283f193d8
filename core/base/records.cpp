/*
 * Converts account and proxy records to and from JSON through field tables, and derives a proxy's
 * address and label. Each table ties a JSON name to a struct member, and two templates walk it:
 * write_record() emits the rows in order, read_record() checks names first and values after.
 * Reading starts from a default-built record, so absent optional fields keep their initialisers.
 * Failures found in the stored object surface as RecordError.
 */
#include "core/base/records.h"

#include <arpa/inet.h>
#include <sodium.h>

#include <climits>
#include <cstdio>
#include <variant>

#include "core/base/json_values.h"
#include "core/base/service_constants.h"

namespace qv {

namespace {

// One field of a record: its member name, where it lives, and whether a stored object must hold it.
template <class R>
struct Field {
    const char* key;
    // The alternative held here selects the conversion in read_record(), so a member of another
    // type needs a new alternative and a new branch there.
    std::variant<std::string R::*, int R::*, double R::*, bool R::*> member;
    bool required = false;
};

// A new struct member needs a row here: without one it is not written, and a stored object that
// holds it is refused as having an unknown field.
const Field<Account> ACCOUNT_FIELDS[] = {
    {"name", &Account::name, true},
    {"group", &Account::group, true},
    {"profile_dir", &Account::profile_dir, true},
    {"port", &Account::port, true},
    {"kuaishou_id", &Account::kuaishou_id},
    {"status", &Account::status},
    {"created_at", &Account::created_at},
    {"status_detail", &Account::status_detail},
    {"proxy_id", &Account::proxy_id},
    {"followers", &Account::followers},
    {"cookie_secret", &Account::cookie_secret},
};

const Field<ProxyEndpoint> PROXY_FIELDS[] = {
    {"name", &ProxyEndpoint::name, true},
    {"protocol", &ProxyEndpoint::protocol, true},
    {"host", &ProxyEndpoint::host, true},
    {"port", &ProxyEndpoint::port, true},
    {"auth_mode", &ProxyEndpoint::auth_mode},
    {"username", &ProxyEndpoint::username},
    {"password_secret", &ProxyEndpoint::password_secret},
    {"expected_ip", &ProxyEndpoint::expected_ip},
    {"region", &ProxyEndpoint::region},
    {"enabled", &ProxyEndpoint::enabled},
    {"status", &ProxyEndpoint::status},
    {"status_detail", &ProxyEndpoint::status_detail},
    {"last_ip", &ProxyEndpoint::last_ip},
    {"detected_city", &ProxyEndpoint::detected_city},
    {"detected_region", &ProxyEndpoint::detected_region},
    {"detected_country", &ProxyEndpoint::detected_country},
    {"expires_at", &ProxyEndpoint::expires_at},
    {"latency_ms", &ProxyEndpoint::latency_ms},
    {"last_checked", &ProxyEndpoint::last_checked},
    {"public_ip", &ProxyEndpoint::public_ip},
    {"whitelist_status", &ProxyEndpoint::whitelist_status},
    {"platform_status", &ProxyEndpoint::platform_status},
    {"chrome_status", &ProxyEndpoint::chrome_status},
    {"config_fingerprint", &ProxyEndpoint::config_fingerprint},
    {"validation_revision", &ProxyEndpoint::validation_revision},
    {"proxy_id", &ProxyEndpoint::proxy_id},
};

template <class R, size_t N>
ordered_json write_record(const R& record, const Field<R> (&fields)[N]) {
    ordered_json out = ordered_json::object();
    for (const auto& f : fields) {
        // The generic lambda is instantiated for each member type, so the value keeps its own JSON
        // kind.
        std::visit([&](auto member) { out[f.key] = record.*member; }, f.member);
    }
    return out;
}

// Text fields take strings, and numbers or booleans in their JSON spelling; whole numbers take integers,
// truncated numbers or integer text; null leaves the default. Anything else names the field in the error.
template <class R, size_t N>
R read_record(const ordered_json& object, const Field<R> (&fields)[N], const char* what) {
    // Only builds the exception; the callers throw it.
    auto fail = [&](const std::string& detail) { return RecordError(std::string(what) + "记录无效：" + detail); };
    if (!object.is_object()) throw fail("不是 JSON 对象。");
    // Names are checked before any value is converted, so a misspelt optional field is reported
    // instead of silently falling back to its default.
    for (const auto& [key, value] : object.items()) {
        bool known = false;
        for (const auto& f : fields) known = known || key == f.key;
        if (!known) throw fail("未知字段“" + key + "”。");
    }
    // The defaults are evaluated now: a missing created_at becomes the time of reading, and a
    // missing proxy_id a new random id that differs on each read until the record is saved.
    R record;
    for (const auto& f : fields) {
        auto it = object.find(f.key);
        // Null counts as absent, so it fails for a required field. An empty string does count as
        // present and satisfies one.
        if (it == object.end() || it->is_null()) {
            if (f.required) throw fail("缺少必填字段“" + std::string(f.key) + "”。");
            continue;
        }
        const ordered_json& v = *it;
        auto wrong = [&] { return fail("字段“" + std::string(f.key) + "”的值类型不正确。"); };
        std::visit(
            [&](auto member) {
                using T = std::remove_reference_t<decltype(record.*member)>;
                if constexpr (std::is_same_v<T, std::string>) {
                    // json_text() would serialise arrays and objects, so they are refused before
                    // it is called.
                    if (v.is_object() || v.is_array()) throw wrong();
                    record.*member = json_text(v);
                } else if constexpr (std::is_same_v<T, int>) {
                    auto n = json_whole_number(v);
                    // The text "9555" and the number 9555.7 both give 9555, while 3000000000
                    // exceeds INT_MAX and is refused. Whether a port is usable is not judged here;
                    // server() does that.
                    if (!n || *n < INT_MIN || *n > INT_MAX) throw wrong();
                    record.*member = static_cast<int>(*n);
                } else if constexpr (std::is_same_v<T, double>) {
                    auto d = v.is_boolean() ? std::nullopt : json_real_number(v);
                    if (!d) throw wrong();
                    record.*member = *d;
                } else {
                    // Flags get no lenient reading: 1 and "true" are both refused.
                    if (!v.is_boolean()) throw wrong();
                    record.*member = v.get<bool>();
                }
            },
            f.member);
    }
    return record;
}

bool is_ipv6_literal(const std::string& host) {
    unsigned char buf[16];
    return inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

std::string new_proxy_id() {
    // sodium_init() returns 1 when the library is already running, so only a negative result is a
    // failure.
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not start");
    unsigned char b[16];
    randombytes_buf(b, sizeof b);
    // The version and variant bits of a UUID are set here: 0xab in byte 6 becomes 0x4b, and 0xff
    // in byte 8 becomes 0xbf.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    char out[33];
    // Each call writes two digits and a NUL that the next call overwrites; the last NUL lands in
    // out[32], hence 33 characters.
    for (int i = 0; i < 16; ++i) std::snprintf(out + 2 * i, 3, "%02x", b[i]);
    return std::string(out, 32);
}

std::string url_host(const std::string& host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host;
    // A zone index ("fe80::1%eth0") is not accepted by inet_pton; any ':' still means an IPv6 form.
    if (host.find(':') != std::string::npos || is_ipv6_literal(host)) return "[" + host + "]";
    return host;
}

ordered_json Account::to_json() const {
    return write_record(*this, ACCOUNT_FIELDS);
}

Account Account::from_json(const ordered_json& object) {
    if (object.is_object() && !object.contains("kuaishou_id") && object.contains(LEGACY_ACCOUNT_ID_KEY)) {
        ordered_json copy = object;
        copy["kuaishou_id"] = copy[std::string(LEGACY_ACCOUNT_ID_KEY)];
        // The old name has to go, since read_record() would refuse it as unknown. For the same
        // reason an object holding both names, which skips this branch, is refused.
        copy.erase(std::string(LEGACY_ACCOUNT_ID_KEY));
        return read_record(copy, ACCOUNT_FIELDS, "账号");
    }
    return read_record(object, ACCOUNT_FIELDS, "账号");
}

ordered_json ProxyEndpoint::to_json() const {
    return write_record(*this, PROXY_FIELDS);
}

ProxyEndpoint ProxyEndpoint::from_json(const ordered_json& object) {
    return read_record(object, PROXY_FIELDS, "代理");
}

std::string ProxyEndpoint::server() const {
    std::string proto = lower_ascii(trimmed(protocol));
    // An unrecognised or blank protocol is treated as http, whereas a bad host or port gives no
    // address at all.
    if (proto != "http" && proto != "https" && proto != "socks5") proto = "http";
    std::string h = trimmed(host);
    if (h.empty() || h == "[]" || port < 1 || port > 65535) return {};
    return proto + "://" + url_host(h) + ":" + std::to_string(port);
}

std::string ProxyEndpoint::display() const {
    // The order sets the priority: a disabled proxy shows as such even if incomplete, and an
    // incomplete one hides its last test result. The stored status comes through only after both
    // checks.
    if (!enabled) return "已停用";
    if (server().empty()) return "配置不完整";
    if (status == "连接正常" && !last_ip.empty()) return "正常 · " + last_ip;
    return status.empty() ? std::string("待检测") : status;
}

}  // namespace qv
