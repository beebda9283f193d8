#pragma once
// Helper threads the state file writer keeps from one save to the next: starting threads afresh for every save
// cost about as much as the time they saved.
#include <cstddef>
#include <functional>

namespace qv {

// Runs job(false) on this thread and job(true) on up to `helpers` parked helper threads at once, and returns when
// every helper that joined in has left it, throwing the first failure of any. A helper may join late, twice or not
// at all (none to be had, another save using them, a forked child), so `job` must share out its work itself (an
// atomic counter) and this thread's call must return only when all of it is done. The first call's count is the
// number of helpers kept.
void run_with_helpers(std::size_t helpers, const std::function<void(bool helper)>& job);

}  // namespace qv
