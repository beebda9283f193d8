#pragma once
// Imitation of the public-IP echo: GET /?format=json answers {"ip":"<the caller's address>"}, so a request
// that left through a proxy sees the proxy's exit address. `forced_ip` makes it answer a fixed text instead.
#include <atomic>
#include <mutex>
#include <string>

#include "tests/imitations/fault_mode.h"
#include "tests/imitations/local_server.h"

namespace qv::testing {

class PublicIpEcho {
public:
    PublicIpEcho();
    ~PublicIpEcho();
    std::string url() const { return local_.url("/"); }
    void force_ip(const std::string& text);
    std::atomic<FaultMode> mode{FaultMode::None};
    std::atomic<int> hits{0};

private:
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::string forced_;
    LocalServer local_;
};

}  // namespace qv::testing
