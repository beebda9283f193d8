/*
 * Answers the two whitelist endpoints from a local HTTP server with replies that a test can swap
 * at any time. Each handler first lets apply_fault() step in, then records the request and copies
 * the current reply function under the mutex, and finally calls that copy without the lock. The
 * setters and the getters for recorded requests take the same mutex, so they can be used while the
 * server is running.
 */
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
        // When a fault takes over the response the handler ends here, so such requests do not
        // appear in requests().
        if (apply_fault(mode, stopping_, res)) return;
        // With `false` as the last argument a malformed body gives a discarded JSON value instead
        // of an exception; it is recorded and handed to the reply like any other.
        nlohmann::json request = nlohmann::json::parse(req.body, nullptr, false);
        std::function<WhitelistReply(const nlohmann::json&)> reply;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
            // Copied so that the call below runs without the lock. A reply may then block, or call
            // requests() or set_reply() itself, without a deadlock.
            reply = reply_;
        }
        WhitelistReply r = reply(request);
        res.status = r.status;
        res.set_content(r.body, "application/json");
    });
    add_reply_ = [](const httplib::Request&) {
        return WhitelistReply{200, nlohmann::json{{"code", 0}, {"msg", "success"}}.dump()};
    };
    local_.server().Get("/white-ip/add", [this](const httplib::Request& req, httplib::Response& res) {
        if (apply_fault(mode, stopping_, res)) return;
        std::vector<std::pair<std::string, std::string>> query;
        // The raw target keeps the order in which the client wrote the parameters.
        const std::string target = req.target;
        const auto mark = target.find('?');
        if (mark != std::string::npos) {
            std::string rest = target.substr(mark + 1);
            size_t start = 0;
            // `<=` keeps an empty last part: "a=1&b" gives (a, 1) and (b, ""), while "a=1&" gives
            // (a, 1) and ("", ""). The step past the end of the text ends the loop.
            while (start <= rest.size()) {
                size_t end = rest.find('&', start);
                if (end == std::string::npos) end = rest.size();
                const std::string part = rest.substr(start, end - start);
                // Split at the first '=', so "a=b=c" gives (a, b=c). Decoding comes after the
                // splitting, so an encoded "%26" or "%3D" stays inside its value.
                const auto eq = part.find('=');
                query.emplace_back(httplib::detail::decode_url(part.substr(0, eq), true),
                                   eq == std::string::npos ? "" : httplib::detail::decode_url(part.substr(eq + 1), true));
                start = end + 1;
            }
        }
        std::function<WhitelistReply(const httplib::Request&)> reply;
        {
            std::lock_guard lock(mutex_);
            add_requests_.push_back(std::move(query));
            reply = add_reply_;
        }
        WhitelistReply r = reply(req);
        res.status = r.status;
        res.set_content(r.body, "application/json");
    });
    // Started last, when both routes and both default replies are in place.
    local_.start();
}

WhitelistService::~WhitelistService() {
    // Set before the server stops, so that it already holds for requests still in apply_fault()
    // during the shutdown.
    stopping_ = true;
    local_.stop();
}

void WhitelistService::set_reply(std::function<WhitelistReply(const nlohmann::json&)> reply) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(reply);
}

void WhitelistService::set_add_reply(std::function<WhitelistReply(const httplib::Request&)> reply) {
    std::lock_guard lock(mutex_);
    add_reply_ = std::move(reply);
}

std::vector<std::vector<std::pair<std::string, std::string>>> WhitelistService::add_requests() {
    std::lock_guard lock(mutex_);
    return add_requests_;
}

std::vector<nlohmann::json> WhitelistService::requests() {
    std::lock_guard lock(mutex_);
    return requests_;
}

}  // namespace qv::testing
