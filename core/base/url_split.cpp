/*
 * Cuts a URL into its parts from left to right and decides from them whether an address is https
 * or points to the local machine. split_url takes off the scheme, then the authority, then works
 * backwards from the fragment to the query, leaving the path. Parts are copied as written, without
 * percent-decoding or case changes. The address check relies on this split and treats an
 * unsplittable text as a refusal.
 */
#include "core/base/url_split.h"

#include <arpa/inet.h>

#include <cctype>

#include "core/base/json_values.h"

namespace qv {

namespace {

bool is_scheme(std::string_view s) {
    if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
    for (char c : s)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
    return true;
}

}  // namespace

std::optional<UrlParts> split_url(std::string_view text) {
    UrlParts out;
    std::string_view rest = text;
    if (auto colon = rest.find(':'); colon != std::string_view::npos && is_scheme(rest.substr(0, colon))) {
        out.scheme = std::string(rest.substr(0, colon));
        rest.remove_prefix(colon + 1);
    }
    if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
        size_t end = rest.find_first_of("/?#");
        std::string_view authority = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
        out.has_authority = true;

        bool open = authority.find('[') != std::string_view::npos;
        bool close = authority.find(']') != std::string_view::npos;
        // Compares presence, not number or order; the branches below check where the brackets
        // stand.
        if (open != close) return std::nullopt;
        std::string_view hostinfo = authority;
        // The last "@" separates, so "a@b@host" has user information "a@b" and host "host".
        if (auto at = authority.rfind('@'); at != std::string_view::npos) {
            out.has_userinfo = true;
            out.userinfo = std::string(authority.substr(0, at));
            hostinfo = authority.substr(at + 1);
        }
        std::string_view port;
        bool port_sep = false;
        if (!hostinfo.empty() && hostinfo[0] == '[') {
            auto rb = hostinfo.find(']');
            if (rb == std::string_view::npos) return std::nullopt;
            out.host = std::string(hostinfo.substr(1, rb - 1));
            out.ipv6 = true;
            std::string_view after = hostinfo.substr(rb + 1);
            if (!after.empty()) {
                if (after[0] != ':') return std::nullopt;
                port_sep = true;
                port = after.substr(1);
            }
            unsigned char buf[16];
            // The call serves purely as a syntax check; the binary address in buf is dropped and
            // the host keeps its written form.
            if (inet_pton(AF_INET6, out.host.c_str(), buf) != 1) return std::nullopt;
        } else {
            if (hostinfo.find_first_of("[]") != std::string_view::npos) return std::nullopt;
            // An IPv6 address without brackets fails here: "::1" gives an empty host and the port
            // text ":1", which the digit check refuses.
            auto colon = hostinfo.find(':');
            out.host = std::string(hostinfo.substr(0, colon));
            if (colon != std::string_view::npos) {
                port_sep = true;
                port = hostinfo.substr(colon + 1);
            }
        }
        // An empty port, as in "host:", is accepted and leaves has_port false.
        if (port_sep && !port.empty()) {
            if (port.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
            out.port = std::string(port);
            out.has_port = true;
        }
    }
    // The fragment must come off before the query is sought, since it may hold a "?" itself:
    // "/a#b?c" has fragment "b?c" and no query.
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        out.fragment = std::string(rest.substr(hash + 1));
        out.has_fragment = true;
        rest = rest.substr(0, hash);
    }
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        out.query = std::string(rest.substr(q + 1));
        out.has_query = true;
        rest = rest.substr(0, q);
    }
    out.path = std::string(rest);
    return out;
}

bool is_https_or_local_address(std::string_view url) {
    auto parts = split_url(url);
    // Relative references and forms such as "https:/x" carry no host and are refused before the
    // scheme is considered.
    if (!parts || parts->host.empty()) return false;
    std::string scheme = lower_ascii(parts->scheme);
    if (scheme == "https") return true;
    if (scheme != "http") return false;
    std::string host = lower_ascii(parts->host);
    return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

}  // namespace qv
