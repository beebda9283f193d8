#pragma once
// The ways an imitated outside service misbehaves; each imitation switches between them at run time.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace qv::testing {

enum class FaultMode {
    None,     // answer as the real service does
    Error,    // HTTP 500 with an empty body
    Stall,    // accept, then say nothing until the imitation stops (or a minute passes)
    NotJson,  // 200 with an HTML page
    Drop,     // close the connection without an answer
};

// Applies `mode` to a reply; true when the reply is done (the caller answers normally otherwise).
inline bool apply_fault(FaultMode mode, const std::atomic<bool>& stopping, httplib::Response& res) {
    switch (mode) {
        case FaultMode::None:
            return false;
        case FaultMode::Error:
            res.status = 500;
            return true;
        case FaultMode::Stall:
            for (int i = 0; i < 3000 && !stopping; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            res.status = 504;
            return true;
        case FaultMode::NotJson:
            res.set_content("<html><body>gateway</body></html>", "text/html");
            return true;
        case FaultMode::Drop:
            res.set_content_provider(10, "text/plain", [](size_t, size_t, httplib::DataSink&) { return false; });
            return true;
    }
    return false;
}

}  // namespace qv::testing
