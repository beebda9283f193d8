/*
 * Looks up the address in the request path in the table that set_answer fills; a mutex guards the
 * table between test and server threads.
 */
#include "tests/imitations/geolocation_service.h"

#include <nlohmann/json.hpp>

namespace qv::testing {

GeolocationService::GeolocationService() {
    local_.server().Get(R"(/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
        ++hits;
        // Runs before the lock is taken, so a stalled reply does not block set_answer.
        if (apply_fault(mode, stopping_, res)) return;
        const std::string ip = req.matches[1];
        nlohmann::ordered_json doc;
        std::lock_guard lock(mutex_);
        auto it = answers_.find(ip);
        // A lang other than zh is refused like an unknown address, so a caller that forgets the
        // parameter is noticed.
        if (it == answers_.end() || req.get_param_value("lang") != "zh") {
            doc["success"] = false;
            doc["message"] = "reserved range";
        } else {
            doc["success"] = true;
            doc["ip"] = ip;
            doc["country"] = it->second.country;
            doc["region"] = it->second.region;
            doc["city"] = it->second.city;
        }
        res.set_content(doc.dump(), "application/json");
    });
    local_.start();
}

GeolocationService::~GeolocationService() {
    stopping_ = true;
    local_.stop();
}

void GeolocationService::set_answer(const std::string& ip, GeoAnswer answer) {
    std::lock_guard lock(mutex_);
    answers_[ip] = std::move(answer);
}

}  // namespace qv::testing
