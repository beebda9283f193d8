#pragma once
// Imitation of the managed-proxy whitelist service: POST /api/client/whitelist/check. By default it whitelists
// every request with a fixed provider, expiry and location; `reply` scripts any status and body, and the
// requests it received are kept for inspection.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/imitations/fault_mode.h"
#include "tests/imitations/local_server.h"

namespace qv::testing {

struct WhitelistReply {
    int status = 200;
    std::string body;  // sent as is (may be empty or not JSON)
};

class WhitelistService {
public:
    WhitelistService();
    ~WhitelistService();
    std::string base_url() const { return local_.url(); }
    void set_reply(std::function<WhitelistReply(const nlohmann::json& request)> reply);
    std::vector<nlohmann::json> requests();
    std::atomic<FaultMode> mode{FaultMode::None};

private:
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::function<WhitelistReply(const nlohmann::json&)> reply_;
    std::vector<nlohmann::json> requests_;
    LocalServer local_;
};

}  // namespace qv::testing
