#pragma once
// A clock a test moves by hand, for code that takes the clock seam of core/base/clock.h.
#include <chrono>
#include <mutex>

#include "core/base/clock.h"

namespace qv::testing {

class FakeClock {
public:
    explicit FakeClock(std::chrono::system_clock::time_point start = std::chrono::system_clock::time_point{
                           std::chrono::hours(24 * 20000)})
        : wall_(start) {}

    std::chrono::system_clock::time_point wall_now() const {
        std::lock_guard guard(mutex_);
        return wall_;
    }
    std::chrono::steady_clock::time_point steady_now() const {
        std::lock_guard guard(mutex_);
        return steady_;
    }
    // Both clocks move together.
    void advance(std::chrono::nanoseconds by) {
        std::lock_guard guard(mutex_);
        wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
        steady_ += by;
    }
    // Only the wall clock jumps (the operator or the network changed the time).
    void set_wall(std::chrono::system_clock::time_point to) {
        std::lock_guard guard(mutex_);
        wall_ = to;
    }

    // The seams to hand to the code under test; they read this clock for as long as it lives.
    WallClock wall() const {
        return [this] { return wall_now(); };
    }
    SteadyClock steady() const {
        return [this] { return steady_now(); };
    }

private:
    mutable std::mutex mutex_;
    std::chrono::system_clock::time_point wall_;
    std::chrono::steady_clock::time_point steady_{};
};

}  // namespace qv::testing
