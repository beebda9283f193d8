/*
 * Gives a saved proxy a stable identity and reads its provider's expiry text. The fingerprint is a
 * hash over a canonical JSON text, in which spelling differences that do not matter are levelled
 * out first. Expiry parsing tries one format after another and returns at the first that matches
 * in full with a valid date; texts without a zone are read in this machine's local time.
 */
#include "core/proxy/proxy_identity.h"

#include <cmath>
#include <ctime>
#include <regex>

#include <nlohmann/json.hpp>

#include "core/base/json_values.h"
#include "core/base/records.h"

namespace qv {

namespace {

// Both sides of the comparison in is_managed_proxy are trimmed and lower-cased, and a blank name
// stands for the built-in one.
std::string managed_name(std::string_view username) {
    std::string name = lower_ascii(trimmed(username));
    return name.empty() ? lower_ascii(trimmed(MANAGED_PROXY_USERNAME)) : name;
}

bool leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Checked here because mktime and timegm accept impossible dates and shift them: February 30 would
// silently become a day in March. The leap-day term allows February 29 in 2000 and 2024 but not in
// 1900.
bool valid_date(int y, int m, int d) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (y < 1 || m < 1 || m > 12 || d < 1) return false;
    return d <= days[m - 1] + (m == 2 && leap(y) ? 1 : 0);
}

bool valid_time(int h, int mi, int s) { return h >= 0 && h < 24 && mi >= 0 && mi < 60 && s >= 0 && s < 60; }

std::tm calendar(int y, int m, int d, int h, int mi, int s) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = m - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // Lets mktime decide whether daylight saving time applies on that date.
    tm.tm_isdst = -1;
    return tm;
}

// mktime also carries a day past the month's end forward, which end_of_local_day needs: December
// 32 becomes January 1.
double local_seconds(int y, int m, int d, int h, int mi, int s) {
    std::tm tm = calendar(y, m, d, h, mi, s);
    return static_cast<double>(std::mktime(&tm));
}

// The following local midnight minus one millisecond.
double end_of_local_day(int y, int m, int d) { return local_seconds(y, m, d + 1, 0, 0, 0) - 0.001; }

// The patterns pass at most four digits, so stoi cannot overflow or meet an empty match; optional
// groups are tested before the call.
int to_int(const std::ssub_match& m) { return std::stoi(m.str()); }

}  // namespace

bool is_managed_proxy(const ProxyEndpoint* proxy, std::string_view username) {
    return proxy && lower_ascii(trimmed(proxy->username)) == managed_name(username);
}

bool is_managed_proxy(const ProxyEndpoint& proxy, std::string_view username) { return is_managed_proxy(&proxy, username); }

std::string proxy_fingerprint_text(const ProxyEndpoint& proxy, std::string_view service_url,
                                   std::string_view managed_username) {
    const bool managed = is_managed_proxy(proxy, managed_username);
    std::string url = trimmed(service_url);
    while (!url.empty() && url.back() == '/') url.pop_back();
    std::string auth_mode = lower_ascii(trimmed(proxy.auth_mode));
    std::string protocol = lower_ascii(trimmed(proxy.protocol));
    // Members in ascending key order, compact, non-ASCII as itself: the bytes must be reproducible for ever.
    nlohmann::ordered_json doc;
    // Empty means the default, so a record without a mode and one that says "ip_whitelist" share a
    // fingerprint. The same holds for "http" below.
    doc["auth_mode"] = auth_mode.empty() ? "ip_whitelist" : auth_mode;
    doc["enabled"] = proxy.enabled;
    doc["expected_ip"] = trimmed(proxy.expected_ip);
    doc["host"] = lower_ascii(trimmed(proxy.host));
    doc["managed"] = managed;
    // The managed name and service address count only for managed proxies, so changing the service
    // does not invalidate the saved tests of the others.
    doc["managed_username"] = managed ? managed_name(managed_username) : "";
    // Taken exactly as stored, without trimming or decrypting: a different stored text gives a
    // different fingerprint.
    doc["password_secret"] = proxy.password_secret;
    doc["port"] = proxy.port;
    doc["protocol"] = protocol.empty() ? "http" : protocol;
    doc["service_url"] = managed ? url : "";
    doc["username"] = trimmed(proxy.username);
    // Invalid UTF-8 is replaced by U+FFFD, where the default handler would throw.
    return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string proxy_config_fingerprint(const ProxyEndpoint& proxy, std::string_view service_url,
                                     std::string_view managed_username) {
    return sha256_hex(proxy_fingerprint_text(proxy, service_url, managed_username));
}

std::optional<double> proxy_expiry_timestamp(std::string_view value) {
    std::string text = trimmed(value);
    if (text.empty()) return std::nullopt;
    static const std::regex number(R"(\d+(\.\d+)?)");
    if (std::regex_match(text, number)) {
        double n = std::strtod(text.c_str(), nullptr);
        // Above ten thousand million the number is read as milliseconds: 1714521600000 gives
        // 1714521600, while 1714521600 itself stays.
        return n > 10000000000.0 ? n / 1000.0 : n;
    }
    for (size_t at; (at = text.find('Z')) != std::string::npos;) text.replace(at, 1, "+00:00");
    std::smatch m;
    // Exactly YYYY-MM-DD: "2024-5-1" is no form a provider writes with dashes, so it gives no expiry.
    static const std::regex date_only(R"((\d{4})-(\d{2})-(\d{2}))");
    if (std::regex_match(text, m, date_only) && valid_date(to_int(m[1]), to_int(m[2]), to_int(m[3])))
        return end_of_local_day(to_int(m[1]), to_int(m[2]), to_int(m[3]));
    static const std::regex iso(
        R"((\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2})(?::(\d{2})(?:[.,](\d{1,6}))?)?(?:([+-])(\d{2}):?(\d{2}))?)");
    if (std::regex_match(text, m, iso)) {
        int y = to_int(m[1]), mo = to_int(m[2]), d = to_int(m[3]), h = to_int(m[4]), mi = to_int(m[5]);
        int s = m[6].matched ? to_int(m[6]) : 0;
        if (valid_date(y, mo, d) && valid_time(h, mi, s)) {
            double fraction = m[7].matched ? std::strtod(("0." + m[7].str()).c_str(), nullptr) : 0.0;
            if (!m[8].matched) return local_seconds(y, mo, d, h, mi, s) + fraction;
            // Local time minus offset is UTC: 2024-05-01T08:00:00+08:00 gives 1714550400 - 28800 =
            // 1714521600. timegm is used because mktime would apply this machine's zone as well.
            int offset = (to_int(m[9]) * 60 + to_int(m[10])) * 60 * (m[8].str() == "-" ? -1 : 1);
            std::tm tm = calendar(y, mo, d, h, mi, s);
            return static_cast<double>(timegm(&tm)) - offset + fraction;
        }
    }
    static const std::regex slash_time(R"((\d{4})/(\d{1,2})/(\d{1,2}) (\d{1,2}):(\d{1,2}):(\d{1,2}))");
    if (std::regex_match(text, m, slash_time)) {
        int y = to_int(m[1]), mo = to_int(m[2]), d = to_int(m[3]), h = to_int(m[4]), mi = to_int(m[5]),
            s = to_int(m[6]);
        if (valid_date(y, mo, d) && valid_time(h, mi, s)) return local_seconds(y, mo, d, h, mi, s);
    }
    static const std::regex slash_date(R"((\d{4})/(\d{1,2})/(\d{1,2}))");
    // "2024/5/1" lasts until 1 ms before local midnight of May 2.
    if (std::regex_match(text, m, slash_date) && valid_date(to_int(m[1]), to_int(m[2]), to_int(m[3])))
        return end_of_local_day(to_int(m[1]), to_int(m[2]), to_int(m[3]));
    return std::nullopt;
}

}  // namespace qv
