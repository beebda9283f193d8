#pragma once
// Imitation of the managed-proxy whitelist service: POST /api/client/whitelist/check. By default it whitelists
// every request with a fixed provider, expiry and location; `reply` scripts any status and body, and the
// requests it received are kept for inspection. It also answers the proxy vendor's whitelist entry,
// GET /white-ip/add?appkey=…&isdel=1&ips=AUTO, as that API does (JSON with a code and a message); `add_reply`
// scripts it, and each request's query, in order, is kept.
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

    // The vendor entry: the reply to each GET /white-ip/add (called on the server's thread; it may block).
    void set_add_reply(std::function<WhitelistReply(const httplib::Request& request)> reply);
    // The query of every entry request, as (name, value) pairs in the order sent.
    std::vector<std::vector<std::pair<std::string, std::string>>> add_requests();

private:
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::function<WhitelistReply(const nlohmann::json&)> reply_;
    std::vector<nlohmann::json> requests_;
    std::function<WhitelistReply(const httplib::Request&)> add_reply_;
    std::vector<std::vector<std::pair<std::string, std::string>>> add_requests_;
    LocalServer local_;
};

}  // namespace qv::testing
