#pragma once
// How a saved proxy is recognised: managed or not, the fingerprint of everything that affects its use, and the
// expiry its provider gave.
#include <optional>
#include <string>
#include <string_view>

#include "core/base/service_constants.h"
#include "platform/file_digest.h"  // sha256_hex

namespace qv {

struct ProxyEndpoint;

// True when the proxy's user name, trimmed and case-folded, is the managed-pool user name (the built-in one when
// `username` is empty).
bool is_managed_proxy(const ProxyEndpoint* proxy, std::string_view username = MANAGED_PROXY_USERNAME);
bool is_managed_proxy(const ProxyEndpoint& proxy, std::string_view username = MANAGED_PROXY_USERNAME);

// The canonical text that the fingerprint hashes (exposed so that tests can show the exact bytes).
std::string proxy_fingerprint_text(const ProxyEndpoint& proxy, std::string_view service_url = "",
                                   std::string_view managed_username = MANAGED_PROXY_USERNAME);
// SHA-256 of that text as 64 lower-case hexadecimal digits; saved by a passed test and compared before each use.
std::string proxy_config_fingerprint(const ProxyEndpoint& proxy, std::string_view service_url = "",
                                     std::string_view managed_username = MANAGED_PROXY_USERNAME);

// Seconds since the epoch, from the forms providers write (epoch seconds or milliseconds, dates, ISO times,
// "YYYY/M/D H:M:S"); no value when unknown. Dates alone mean the last moment of that local day.
std::optional<double> proxy_expiry_timestamp(std::string_view value);

}  // namespace qv
