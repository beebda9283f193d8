#pragma once
// Imitation of the IP geolocation service: GET /{ip}?lang=zh answers
// {"success":true,"ip":…,"country":…,"region":…,"city":…}; unknown addresses answer success false.
#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "tests/imitations/fault_mode.h"
#include "tests/imitations/local_server.h"

namespace qv::testing {

struct GeoAnswer {
    std::string country;
    std::string region;
    std::string city;
};

class GeolocationService {
public:
    GeolocationService();
    ~GeolocationService();
    std::string base_url() const { return local_.url(); }
    void set_answer(const std::string& ip, GeoAnswer answer);
    std::atomic<FaultMode> mode{FaultMode::None};
    std::atomic<int> hits{0};

private:
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::map<std::string, GeoAnswer> answers_;
    LocalServer local_;
};

}  // namespace qv::testing
