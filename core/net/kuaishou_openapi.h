#pragma once
// Client of the vendor's server-side gateway that makes the platform's open-API calls for the desktop program.
// It holds no platform credential: only the gateway's address and a time-out. Publishing itself goes through the
// creator centre's pages; nothing else in the system calls this client.
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "core/net/http_client.h"

namespace qv {

struct KuaishouGatewayConfig {
    std::string base_url;  // https, or http only on this machine (localhost, 127.0.0.1, ::1)
    int timeout = 25;      // seconds, for connecting and for each read
};

class KuaishouGatewayError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class KuaishouOpenApiGateway {
public:
    // Refuses an empty address and one that is neither https nor on this machine: the client sends account
    // keys and publishing tasks, which must not travel in clear over the network.
    explicit KuaishouOpenApiGateway(KuaishouGatewayConfig config);

    const KuaishouGatewayConfig& config() const { return config_; }

    // The platform's authorisation page address: the reply's `url`, else `data.url`, else "".
    std::string authorization_url(const std::string& callback_url, const std::string& state) const;
    // The replies' `data` member, an empty object when missing.
    nlohmann::ordered_json account_info(const std::string& account_key) const;
    nlohmann::ordered_json publish_video(const std::string& account_key, const nlohmann::ordered_json& task) const;
    nlohmann::ordered_json video_status(const std::string& account_key, const std::string& photo_id) const;

private:
    nlohmann::ordered_json request(const std::string& method, const std::string& path, HttpFields query,
                                   const nlohmann::ordered_json* body) const;

    const KuaishouGatewayConfig config_;
};

}  // namespace qv
