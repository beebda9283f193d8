#pragma once
// Client of the managed-proxy whitelist service: puts the machine's public IP on a managed proxy's whitelist,
// and reads that public IP from the public-IP echo. Both calls leave from the machine's own connection, never
// through a proxy (neither the system's nor the tested one).
#include <optional>
#include <string>

#include "core/net/http_client.h"
#include "core/base/records.h"

namespace qv {

class ProxyAuthorizationClient {
public:
    // Throws ProxyInputError for an empty URL, or one that is not https (plain http only on 127.0.0.1, ::1 or
    // localhost). `timeout_seconds` is the whitelist call's read time-out, at least 3.
    explicit ProxyAuthorizationClient(const std::string& base_url, const HttpClient* http = nullptr,
                                      double timeout_seconds = 15);

    const std::string& base_url() const { return base_url_; }

    // The machine's public IP: the dual-stack echo first, then the IPv4 one.
    std::string detect_public_ip() const;

    // Whitelists `public_ip` (detected when absent) for the proxy; returns a copy of it updated from the answer.
    ProxyEndpoint authorize(const std::string& account_label, const std::optional<std::string>& public_ip,
                            const ProxyEndpoint& requested_proxy) const;

    // The URL rules, also applied when the setting is saved; throws ProxyInputError.
    static std::string checked_service_url(const std::string& url);

private:
    std::string base_url_;
    HttpClient own_http_;
    const HttpClient* http_;
    double timeout_;
};

}  // namespace qv
