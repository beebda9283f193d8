#pragma once
// A local open-platform gateway under a path prefix ("/gw"). By default it answers its four calls with
// success and a `data` object; tests push other answers (status, body, stall) and read back what it received.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/imitations/local_server.h"

namespace qv::testing {

struct GatewayRequest {
    std::string method;
    std::string path;
    std::map<std::string, std::string> query;
    std::string content_type;
    std::string body;
};

struct GatewayReply {
    int status = 200;
    std::string body;
    std::chrono::milliseconds delay{0};
};

class GatewayImitation {
public:
    GatewayImitation();
    ~GatewayImitation();

    // "http://127.0.0.1:{port}/gw/"; the trailing "/" is deliberate.
    std::string base_url() const;
    // Used in order before the default answers, each once.
    void push_reply(GatewayReply reply);
    std::vector<GatewayRequest> requests() const;

private:
    static GatewayReply default_reply(const GatewayRequest& request);

    LocalServer server_;
    mutable std::mutex lock_;
    std::condition_variable stopping_cv_;
    bool stopping_ = false;
    std::deque<GatewayReply> pushed_;
    std::vector<GatewayRequest> requests_;
};

}  // namespace qv::testing
