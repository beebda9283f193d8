#pragma once
// Proxy operations of the account service: saving a proxy, the full test chain, and the fail-closed judgement
// (by the stored result only, never a network call) of whether an account may start behind its proxy.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/records.h"
#include "core/proxy/whitelist_client.h"

namespace qv {

class JsonStore;

// What a passed test shows the operator.
struct ProxyTestResult {
    std::string public_ip;
    std::string whitelist_status;
    std::string exit_ip;
    int latency_ms = 0;
    long creator_status = 0;
    std::string platform_status;
    std::string chrome_status;
    std::string expires_at;
    std::string country;
    std::string region;
    std::string city;

    nlohmann::ordered_json to_json() const;
};

using AuthorizationClientFactory = std::function<std::unique_ptr<ProxyAuthorizationClient>(const std::string& url)>;

class ProxyValidation {
public:
    explicit ProxyValidation(JsonStore& store, AuthorizationClientFactory authorization_client_factory = {});

    // Validates and stores the record, withdrawing every earlier test result. For a "username_password" proxy a
    // given password (an empty one too) replaces the stored one; none keeps it. Throws ProxyInputError.
    void save_proxy(ProxyEndpoint proxy, const std::optional<std::string>& password = std::nullopt);

    // The whole chain; stores the outcome (only onto the stored record that still has the configuration that
    // was tested) and returns it, or throws the failure message. `cancelled` is polled between the steps and
    // during their requests; a stopped test stores nothing.
    ProxyTestResult test_proxy(const ProxyEndpoint& proxy, const std::function<bool()>& cancelled = {});

    ProxyEndpoint require_validated_proxy(const ProxyEndpoint& proxy);
    // The account's validated proxy, none when it has none; throws when its proxy vanished or is not usable.
    std::optional<ProxyEndpoint> resolve_proxy(const Account& account);
    std::optional<ProxyEndpoint> proxy_for(const Account& account);
    std::vector<std::string> proxy_args(const Account& account);
    int invalidate_managed_proxy_validations();
    void clear_proxy_service_cache();
    bool proxy_service_enabled();

    std::unique_ptr<ProxyAuthorizationClient> _proxy_authorization_client();
    std::string _cached_public_ip(const ProxyAuthorizationClient& client, bool force);
    std::string _proxy_fingerprint(const ProxyEndpoint& proxy);
    // The first reason why the stored result may not be used, or empty text.
    std::string _proxy_validation_error(const ProxyEndpoint& proxy);

    // Time allowed to the Chrome probe; tests shorten it.
    std::chrono::milliseconds chrome_probe_timeout{std::chrono::seconds(35)};

private:
    JsonStore& store_;
    AuthorizationClientFactory factory_;
    std::mutex cache_mutex_;
    std::optional<std::pair<double, std::string>> public_ip_cache_;

    // Stores `result` onto the saved record with the same id, only when that record still has `tested`'s
    // fingerprint; true when stored.
    bool write_back(const ProxyEndpoint& result, const std::string& tested_fingerprint);
};

}  // namespace qv
