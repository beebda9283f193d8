/*
 * Reduces an address from a JSON record to one normal form, or to empty text, and picks the
 * website to open. safe_web_url is the gate: resolve_oem_context sends the current record's
 * address through it, then the cached one, and falls back to the configured headquarters address.
 * Nothing is remembered between calls.
 */
#include "core/net/official_website.h"

#include <cctype>
#include <string_view>

#include "core/base/endpoints.h"
#include "core/base/json_values.h"
#include "core/base/unicode_text.h"
#include "core/base/url_split.h"

namespace qv {

using json = nlohmann::ordered_json;

namespace {

// Characters a host may hold besides letters, digits and non-ASCII (internationalised names). Anything else,
// a backslash above all, would let a browser read a different host than this check did.
bool plain_host(std::string_view host) {
    for (unsigned char c : host) {
        if (c >= 0x80 || std::isalnum(c)) continue;
        if (std::string_view("-._~%!$&'()*+,;=").find(static_cast<char>(c)) == std::string_view::npos) return false;
    }
    return true;
}

}  // namespace

std::string HEADQUARTERS_WEBSITE() {
    return endpoints().headquarters_website;
}

std::string safe_web_url(const json& value) {
    const std::string text = trimmed(json_text(value));
    if (text.empty()) return {};
    // One token only: blanks and control characters inside an address are refused, not repaired.
    for (unsigned char c : text)
        if (c <= 0x20 || c == 0x7f) return {};
    for (char32_t c : utf8_code_points(text))
        if (is_unicode_space(c)) return {};
    auto parts = split_url(text);
    if (!parts) return {};
    const std::string scheme = lower_ascii(parts->scheme);
    if ((scheme != "http" && scheme != "https") || parts->host.empty()) return {};
    if (parts->has_userinfo) return {};
    // Spellings of one host converge here: "Example.COM." becomes "example.com". A host made of
    // dots alone ends up empty and is refused below.
    std::string host = lower_ascii(parts->host);
    while (!host.empty() && host.back() == '.') host.pop_back();
    if (host.empty() || (!parts->ipv6 && !plain_host(host))) return {};
    std::string port;
    if (parts->has_port) {
        long n = 0;
        // The limit is tested after each digit, so a long run of digits leaves before `n` can
        // overflow. Leading zeros vanish ("0080" gives ":80"), and an empty port or 0 is left out.
        for (char c : parts->port) {
            n = n * 10 + (c - '0');
            if (n > 65535) return {};
        }
        if (n != 0) port = ":" + std::to_string(n);
    }
    // Rebuilt from the checked parts rather than copied from the input, so what was checked is
    // what is returned.
    std::string url = scheme + "://" + (parts->ipv6 ? "[" + host + "]" : host) + port + parts->path;
    if (!parts->query.empty()) url += "?" + parts->query;
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

json extract_oem_context(const json& payload) {
    return {{"oemName", trimmed(json_member_text(payload, "oemName"))},
            {"oemUrl", trimmed(json_member_text(payload, "oemUrl"))}};
}

json resolve_oem_context(const json& payload, const json& cached) {
    const json current = extract_oem_context(payload);
    const json saved = extract_oem_context(cached);
    const std::string current_url = safe_web_url(current["oemUrl"]);
    if (!current_url.empty()) return {{"oemName", current["oemName"]}, {"oemUrl", current_url}};
    // Name and address fall back separately: a current name survives even when its own address was
    // refused and the cached one replaces it.
    std::string name = current["oemName"].get<std::string>();
    if (name.empty()) name = saved["oemName"].get<std::string>();
    std::string url = safe_web_url(saved["oemUrl"]);
    if (url.empty()) url = HEADQUARTERS_WEBSITE();
    return {{"oemName", name}, {"oemUrl", url}};
}

}  // namespace qv
