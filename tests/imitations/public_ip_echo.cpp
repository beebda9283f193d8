/*
 * Replies with the connection's peer address, or with the text given to force_ip, as JSON when
 * format=json is asked for and as plain text otherwise.
 */
#include "tests/imitations/public_ip_echo.h"

#include <nlohmann/json.hpp>

namespace qv::testing {

PublicIpEcho::PublicIpEcho() {
    local_.server().Get("/", [this](const httplib::Request& req, httplib::Response& res) {
        ++hits;
        if (apply_fault(mode, stopping_, res)) return;
        std::string ip;
        {
            std::lock_guard lock(mutex_);
            // An empty override counts as none, so forcing empty text brings the peer address
            // back.
            ip = forced_.empty() ? req.remote_addr : forced_;
        }
        if (req.get_param_value("format") != "json") {
            res.set_content(ip, "text/plain");
            return;
        }
        res.set_content(nlohmann::json{{"ip", ip}}.dump(), "application/json");
    });
    local_.start();
}

PublicIpEcho::~PublicIpEcho() {
    stopping_ = true;
    local_.stop();
}

void PublicIpEcho::force_ip(const std::string& text) {
    std::lock_guard lock(mutex_);
    forced_ = text;
}

}  // namespace qv::testing
