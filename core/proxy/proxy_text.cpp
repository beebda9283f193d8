/*
 * Turns pasted proxy text into a ParsedProxy and holds the host rules that saving and authorizing
 * a proxy also use. parse_proxy_text trims the text, picks one of three parsers by the separator
 * it finds, then applies the checks they share: protocol, host, port range and paired credentials.
 * The parsers may therefore hand back a port of 0, -1 or far above 65535, and only that last step
 * turns it into an error. No state is kept, and unusable input ends in a ProxyInputError whose
 * text can be shown as it is.
 */
#include "core/proxy/proxy_text.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "core/base/json_values.h"
#include "core/base/records.h"

namespace qv {

namespace {

const char* MSG_EMPTY = "请粘贴代理地址。";
const char* MSG_PORT_NOT_NUMBER = "代理端口必须是数字。";
const char* MSG_BAD_HOST_OR_PORT = "代理 IP/域名或端口无效。";
const char* MSG_BAR_FORM = "竖线格式应为：IP|端口|用户名|密码。";
const char* MSG_UNRECOGNISED = "无法识别代理格式。请粘贴 HTTP/SOCKS5 地址、IP|端口|用户名|密码，或 IP:端口。";
const char* MSG_PROTOCOL = "代理协议只支持 HTTP、HTTPS 或 SOCKS5。";
const char* MSG_CREDENTIAL_PAIR = "代理用户名和密码必须同时存在。";

// Empty text is not a number, so a missing port fails here instead of being read as 0.
bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
}

// Whole numbers of any length: what does not fit an int is out of range anyway.
long long to_number(std::string_view digits) {
    long long n = 0;
    for (char c : digits) {
        n = n * 10 + (c - '0');
        // Stopping above one million keeps the result at 10,000,009 or less, so it fits an int:
        // "99999999999" returns 9999999, which is still far out of port range.
        if (n > 1000000) return n;
    }
    return n;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Malformed escapes stay as typed, the way pasted credentials are most likely meant.
std::string percent_decode(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // Both hex digits must exist and be valid: "%41" becomes "A", while "50%", "%4" and "%zz"
        // pass through unchanged. A "+" is not turned into a blank.
        if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

bool is_blank(unsigned char c) { return std::isspace(c) != 0; }

std::string strip_brackets(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return std::string(host.substr(1, host.size() - 2));
    return std::string(host);
}

// Needs "://" in the text, which parse_proxy_text has checked; without it the offset sep + 3 would
// be meaningless. A missing port is left at 0 for the caller to reject.
ParsedProxy parse_url_form(std::string_view text) {
    ParsedProxy p;
    auto sep = text.find("://");
    p.protocol = lower_ascii(trimmed(text.substr(0, sep)));
    if (p.protocol.empty()) p.protocol = "http";
    std::string_view rest = text.substr(sep + 3);
    // The path is cut off before "@" is searched, so an "@" in a path cannot be taken for
    // credentials. A "/", "?" or "#" inside a password must therefore arrive percent-encoded.
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    std::string_view hostport = authority;
    // The last "@" and the first ":" are the borders, so "u:p@s:s@host:80" gives user "u" and
    // password "p@s:s". Splitting comes before decoding, which lets an encoded colon stay inside
    // the username.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        std::string_view userinfo = authority.substr(0, at);
        hostport = authority.substr(at + 1);
        auto colon = userinfo.find(':');
        p.username = percent_decode(userinfo.substr(0, colon));
        if (colon != std::string_view::npos) p.password = percent_decode(userinfo.substr(colon + 1));
    }
    std::string_view host;
    std::string_view port;
    bool has_port = false;
    // Brackets are what separate an IPv6 address from its port. Without them the first colon ends
    // the host, so "fe80::1" leaves ":1" as the port and is refused as not numeric.
    if (!hostport.empty() && hostport.front() == '[') {
        auto close = hostport.find(']');
        if (close == std::string_view::npos) throw ProxyInputError(MSG_BAD_HOST_OR_PORT);
        host = hostport.substr(1, close - 1);
        std::string_view after = hostport.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') throw ProxyInputError(MSG_BAD_HOST_OR_PORT);
            port = after.substr(1);
            has_port = true;
        }
    } else {
        auto colon = hostport.find(':');
        host = hostport.substr(0, colon);
        if (colon != std::string_view::npos) {
            port = hostport.substr(colon + 1);
            has_port = true;
        }
    }
    p.host = lower_ascii(host);
    if (has_port && !port.empty()) {
        if (!all_digits(port)) throw ProxyInputError(MSG_PORT_NOT_NUMBER);
        long long n = to_number(port);
        if (n > 65535) throw ProxyInputError(MSG_BAD_HOST_OR_PORT);
        p.port = static_cast<int>(n);
    }
    return p;
}

ParsedProxy parse_bar_form(std::string_view text) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        auto bar = text.find('|', start);
        parts.push_back(trimmed(text.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start)));
        if (bar == std::string_view::npos) break;
        start = bar + 1;
    }
    if (parts.size() != 4) throw ProxyInputError(MSG_BAR_FORM);
    ParsedProxy p;
    p.protocol = "http";
    p.host = strip_brackets(parts[0]);
    std::string_view port = parts[1];
    bool negative = false;
    // A sign is accepted so that "-80" is reported as an invalid port and not as a non-number: it
    // becomes -1, which fails the caller's range check. "+80" is simply 80.
    if (!port.empty() && (port.front() == '+' || port.front() == '-')) {
        negative = port.front() == '-';
        port.remove_prefix(1);
    }
    if (!all_digits(port)) throw ProxyInputError(MSG_PORT_NOT_NUMBER);
    long long n = to_number(port);
    p.port = negative ? -1 : static_cast<int>(std::min<long long>(n, 1000000));
    p.username = parts[2];
    p.password = parts[3];
    return p;
}

ParsedProxy parse_host_port_form(std::string_view text) {
    auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) throw ProxyInputError(MSG_UNRECOGNISED);
    std::string_view host = text.substr(0, colon);
    std::string_view port = text.substr(colon + 1);
    // The port is all that follows the first colon, so "host:80:user:pass" is unrecognised. Five
    // digits may still be too many: 99999 passes here and fails the caller's range check.
    if (std::any_of(host.begin(), host.end(), [](unsigned char c) { return is_blank(c); }) || !all_digits(port) ||
        port.size() > 5)
        throw ProxyInputError(MSG_UNRECOGNISED);
    ParsedProxy p;
    p.protocol = "http";
    p.host = std::string(host);
    p.port = static_cast<int>(to_number(port));
    return p;
}

}  // namespace

bool is_ip_literal(std::string_view text) {
    std::string s(text);
    // Sixteen bytes hold the binary form of either family: four for IPv4, sixteen for IPv6.
    unsigned char buffer[16];
    return inet_pton(AF_INET, s.c_str(), buffer) == 1 || inet_pton(AF_INET6, s.c_str(), buffer) == 1;
}

bool is_valid_proxy_host(std::string_view host) {
    if (host.empty() || host.size() > 253) return false;
    // Literals are accepted first because the colons of an IPv6 address would fail the label check
    // below.
    if (is_ip_literal(host)) return true;
    size_t start = 0;
    // The "<=" allows one more round after a final dot. "a.b." ends with an empty label and
    // passes, while "a..b" and "." meet an empty label that still has a dot after it and fail.
    while (start <= host.size()) {
        auto dot = host.find('.', start);
        std::string_view label = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.empty()) return dot == std::string_view::npos && start > 0;  // one trailing dot is fine
        if (label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (unsigned char c : label)
            if (!std::isalnum(c) && c != '-' && c != '_') return false;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return true;
}

std::string proxy_request_url(const ProxyEndpoint& proxy) {
    std::string server = proxy.server();
    if (server.empty() || !is_valid_proxy_host(trimmed(proxy.host))) throw ProxyInputError("代理IP或端口不完整。");
    return server;
}

ParsedProxy parse_proxy_text(std::string_view value) {
    const std::string text = trimmed(value);
    if (text.empty()) throw ProxyInputError(MSG_EMPTY);
    ParsedProxy p;
    // "://" is looked for first, so a URL with a "|" in its password still goes to the URL parser.
    if (text.find("://") != std::string::npos)
        p = parse_url_form(text);
    else if (text.find('|') != std::string::npos)
        p = parse_bar_form(text);
    else
        p = parse_host_port_form(text);

    if (p.protocol != "http" && p.protocol != "https" && p.protocol != "socks5") throw ProxyInputError(MSG_PROTOCOL);
    if (p.host.empty() || p.port < 1 || p.port > 65535 || !is_valid_proxy_host(p.host))
        throw ProxyInputError(MSG_BAD_HOST_OR_PORT);
    // Both set or both empty; the next line then derives the mode from the username alone.
    if (p.username.empty() != p.password.empty()) throw ProxyInputError(MSG_CREDENTIAL_PAIR);
    p.auth_mode = p.username.empty() ? "ip_whitelist" : "username_password";
    return p;
}

}  // namespace qv
