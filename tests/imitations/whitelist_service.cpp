#include "tests/imitations/whitelist_service.h"

namespace qv::testing {

WhitelistService::WhitelistService() {
    reply_ = [](const nlohmann::json& request) {
        nlohmann::json answer = {{"authorized", true},
                                 {"provider", "测试代理商"},
                                 {"expiresAt", "2099-12-31 23:59:59"},
                                 {"country", "China"},
                                 {"region", "Chongqing"},
                                 {"city", "Yuzhong"}};
        return WhitelistReply{200, answer.dump()};
    };
    local_.server().Post("/api/client/whitelist/check", [this](const httplib::Request& req, httplib::Response& res) {
        if (apply_fault(mode, stopping_, res)) return;
        nlohmann::json request = nlohmann::json::parse(req.body, nullptr, false);
        std::function<WhitelistReply(const nlohmann::json&)> reply;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
            reply = reply_;
        }
        WhitelistReply r = reply(request);
        res.status = r.status;
        res.set_content(r.body, "application/json");
    });
    local_.start();
}

WhitelistService::~WhitelistService() {
    stopping_ = true;
    local_.stop();
}

void WhitelistService::set_reply(std::function<WhitelistReply(const nlohmann::json&)> reply) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(reply);
}

std::vector<nlohmann::json> WhitelistService::requests() {
    std::lock_guard lock(mutex_);
    return requests_;
}

}  // namespace qv::testing
