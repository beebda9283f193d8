#pragma once
// A small RFC 3986 splitter, so that address checks do not depend on a library's normalisation.
// It splits the way the rest of the system expects: scheme, then "//authority", then path, "?query", "#fragment";
// an authority's user information ends at its last "@"; an IPv6 host sits in brackets.
#include <optional>
#include <string>
#include <string_view>

namespace qv {

struct UrlParts {
    std::string scheme;  // as written (callers lower-case it)
    bool has_authority = false;
    bool has_userinfo = false;  // any "@" in the authority, even with empty user information
    std::string userinfo;
    std::string host;  // as written, IPv6 brackets removed
    bool ipv6 = false;
    std::string port;  // digits only when has_port
    bool has_port = false;
    std::string path;
    std::string query;
    bool has_query = false;
    std::string fragment;
    bool has_fragment = false;

    // host in its URL form: IPv6 literals in brackets.
    std::string url_host() const { return ipv6 ? "[" + host + "]" : host; }
};

// No value when the text cannot be split: an unbalanced bracket, an invalid bracketed IPv6 literal, text after
// "]" that is no port, or a port that is not made of decimal digits. The port's range is the caller's check.
std::optional<UrlParts> split_url(std::string_view text);

// https with a host, or http on a local host ("localhost", "127.0.0.1", "::1"). Service addresses that carry
// keys or whitelist requests must pass this.
bool is_https_or_local_address(std::string_view url);

}  // namespace qv
