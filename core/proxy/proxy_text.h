#pragma once
// Proxy addresses as operators paste them, and the host rules every proxy address obeys.
#include <stdexcept>
#include <string>
#include <string_view>

namespace qv {

// An operator's input could not be used; the text is the finished message.
class ProxyInputError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ParsedProxy {
    std::string protocol;  // "http", "https" or "socks5"
    std::string host;      // IPv6 literals without brackets
    int port = 0;
    std::string username;
    std::string password;  // clear text: never stored as is
    std::string auth_mode;  // "username_password" or "ip_whitelist"
};

// Recognises "scheme://[user[:pass]@]host:port", "IP|端口|用户名|密码" and "host:port"; throws ProxyInputError.
ParsedProxy parse_proxy_text(std::string_view value);

struct ProxyEndpoint;

// The proxy's own address "{protocol}://{host}:{port}" (for proxies without credentials; those with credentials
// are reached through the relay). Throws ProxyInputError("代理IP或端口不完整。") when the address is unusable.
std::string proxy_request_url(const ProxyEndpoint& proxy);

// An IPv4 or IPv6 address in text form (IPv6 without brackets).
bool is_ip_literal(std::string_view text);
// A DNS name (letters, digits, "-", "_" in dot-separated labels) or an IP literal. Everything that is put into a
// URL, a CONNECT line or a Chrome switch has passed this, so no host can smuggle in a path, a user part or a blank.
bool is_valid_proxy_host(std::string_view host);

}  // namespace qv
