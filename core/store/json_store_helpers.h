#pragma once
// Helper threads the state file writer keeps from one save to the next: starting threads afresh for every save
// cost about as much as the time they saved.
#include <cstddef>
#include <functional>

namespace qv {

// How many helpers are kept: one fewer than the processors, three at most.
std::size_t helper_count();

// Runs job(false) on this thread and job(true) on the helpers at once, and returns when every helper that joined
// in has left it, throwing the first failure of any. A helper may join late, twice or not at all (none to be had,
// another save using them, a forked child), so `job` must share out its work itself (an atomic counter) and this
// thread's call must return only when all of it is done.
void run_with_helpers(const std::function<void(bool helper)>& job);

// Closes the descriptor on a helper thread, soon: closing the last descriptor of a large file that was replaced
// frees its cached pages, which takes longer than writing them did.
void close_later(int fd);

}  // namespace qv
