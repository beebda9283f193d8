#pragma once
// The one clock seam: code that reads the time takes one of these (defaulting to the real clocks), so tests
// can move time by hand (tests/support/fake_clock.h).
#include <chrono>
#include <functional>

namespace qv {

// Calendar time (dates, stored stamps, daily counters).
using WallClock = std::function<std::chrono::system_clock::time_point()>;
// Elapsed time (timeouts, retries, waits); never jumps.
using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

inline WallClock system_wall_clock() {
    return [] { return std::chrono::system_clock::now(); };
}
inline SteadyClock system_steady_clock() {
    return [] { return std::chrono::steady_clock::now(); };
}

}  // namespace qv
