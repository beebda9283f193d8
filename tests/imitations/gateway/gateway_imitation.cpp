/*
 * Answers GET and POST requests on any path: each one is recorded, then gets the oldest pushed
 * reply or, when the queue is empty, a default chosen by path and method. Handlers run on server
 * threads while tests push and read, so one mutex covers the record, the queue and the stop flag.
 */
#include "tests/imitations/gateway/gateway_imitation.h"

namespace qv::testing {

using json = nlohmann::ordered_json;

GatewayImitation::GatewayImitation() {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
        GatewayRequest request{req.method, req.path, {}, req.get_header_value("Content-Type"), req.body};
        // A repeated parameter keeps the value met last, since the map holds one per name.
        for (const auto& [name, value] : req.params) request.query[name] = value;
        GatewayReply reply;
        {
            std::unique_lock lock(lock_);
            requests_.push_back(request);
            if (!pushed_.empty()) {
                reply = std::move(pushed_.front());
                pushed_.pop_front();
            } else {
                reply = default_reply(request);
            }
            // Waits out the reply's delay but wakes early once stopping_ is set. The wait releases
            // the lock, so other requests and push_reply go on during a stall.
            stopping_cv_.wait_for(lock, reply.delay, [this] { return stopping_; });
        }
        res.status = reply.status;
        res.set_content(reply.body, "application/json");
    };
    server_.server().Get(R"(/.*)", handle);
    server_.server().Post(R"(/.*)", handle);
    server_.start();
}

GatewayImitation::~GatewayImitation() {
    {
        // Changed under the lock so that a handler about to wait cannot miss the notification.
        std::lock_guard lock(lock_);
        stopping_ = true;
    }
    stopping_cv_.notify_all();
    server_.stop();
}

std::string GatewayImitation::base_url() const {
    return server_.url("/gw/");
}

void GatewayImitation::push_reply(GatewayReply reply) {
    std::lock_guard lock(lock_);
    pushed_.push_back(std::move(reply));
}

std::vector<GatewayRequest> GatewayImitation::requests() const {
    std::lock_guard lock(lock_);
    return requests_;
}

GatewayReply GatewayImitation::default_reply(const GatewayRequest& request) {
    // With exceptions off, a GET's empty body gives a discarded value instead of a throw; the GET
    // branches read only the query.
    const json body = json::parse(request.body, nullptr, false);
    auto query = [&](const std::string& name) {
        auto it = request.query.find(name);
        return it == request.query.end() ? std::string() : it->second;
    };
    json data;
    if (request.path == "/gw/api/client/kuaishou/oauth/url" && request.method == "POST") {
        data = {{"url", "https://open.example.test/oauth2/authorize?state=" + body.value("state", "")}};
    } else if (request.path == "/gw/api/client/kuaishou/account" && request.method == "GET") {
        data = {{"account_key", query("account_key")}, {"nickname", "小店主"}, {"fans", 1024}};
    } else if (request.path == "/gw/api/client/kuaishou/video/publish" && request.method == "POST") {
        // An account_key of "k1" gives photo_id "ph-k1"; task is echoed, or null when absent.
        data = {{"photo_id", "ph-" + body.value("account_key", "")}, {"task", body.value("task", json())}};
    } else if (request.path == "/gw/api/client/kuaishou/video/status" && request.method == "GET") {
        data = {{"photo_id", query("photo_id")}, {"status", "published"}};
    } else {
        return {404, json({{"success", false}, {"message", "not found"}}).dump()};
    }
    return {200, json({{"success", true}, {"data", data}}).dump()};
}

}  // namespace qv::testing
