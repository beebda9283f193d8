#pragma once
// Imitation of the creator centre's home page as the proxy test sees it: GET /profile answers `status` (403 by
// default: a refusal still shows that the platform is reachable), or fails as `mode` says. `on_request` runs
// inside the request, before the answer, so a test can act while a proxy test is under way.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "tests/imitations/fault_mode.h"
#include "tests/imitations/local_server.h"

namespace qv::testing {

class CreatorHomeService {
public:
    CreatorHomeService();
    ~CreatorHomeService();
    // The origin to put in the endpoints' creator_centre.
    std::string origin() const { return local_.url(); }
    void on_request(std::function<void()> hook);

    std::atomic<int> status{403};
    std::atomic<FaultMode> mode{FaultMode::None};
    std::atomic<int> hits{0};

private:
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::function<void()> hook_;
    LocalServer local_;
};

}  // namespace qv::testing
