#pragma once
// Cooperative cancellation of DevTools calls. C++ cannot stop a thread from outside, so a caller that gives up
// on a page automation (its time-out wrapper, a stop) cancels the token; every DevTools call checks it before it
// sends anything and while it waits, and then fails with DevToolsError of kind Cancelled.
#include <atomic>
#include <memory>

namespace qv {

class CancellationToken {
public:
    CancellationToken() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
    void cancel() const { flag_->store(true); }
    bool cancelled() const { return flag_->load(); }

private:
    std::shared_ptr<std::atomic<bool>> flag_;  // copies share one flag
};

}  // namespace qv
