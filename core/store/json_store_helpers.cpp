#include "core/store/json_store_helpers.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace qv {

namespace {

// Waking a parked thread costs the waker tens of microseconds on a virtual machine, and so does any lock the
// caller and the helpers would take at once: the helpers are woken together once per job and never share a lock
// with the caller while it runs.
class HelperPool {
public:
    explicit HelperPool(std::size_t count) : owner_(::getpid()) {
        for (std::size_t i = 0; i < count; ++i) {
            try {
                std::thread([this] { serve(); }).detach();
                ++threads_;
            } catch (const std::system_error&) {
                break;  // the ones started will do; with none the caller writes alone
            }
        }
    }

    void run(const std::function<void(bool)>& job) {
        // One job at a time: a second save meanwhile (another store) simply writes alone.
        std::unique_lock dispatch(dispatch_, std::try_to_lock);
        if (!dispatch || threads_ == 0) {
            job(false);
            return;
        }
        job_.store(&job);
        generation_.fetch_add(1);
        generation_.notify_all();
        std::exception_ptr failure;
        try {
            job(false);
        } catch (...) {
            failure = std::current_exception();
        }
        // A helper entering from now on finds no job. The ones inside it still use the caller's data, so this
        // waits for them even when the caller's own part failed; they are finishing one piece each at most.
        job_.store(nullptr);
        while (busy_.load() != 0) std::this_thread::yield();
        std::lock_guard guard(failure_lock_);
        if (!failure) failure = failure_;
        failure_ = nullptr;
        if (failure) std::rethrow_exception(failure);
    }

    void close_later(int fd) {
        if (threads_ == 0) {
            ::close(fd);
            return;
        }
        {
            std::lock_guard guard(closing_lock_);
            to_close_.push_back(fd);
        }
        generation_.fetch_add(1);
        generation_.notify_one();
    }

    pid_t owner() const { return owner_; }

private:
    void serve() {
        std::uint32_t seen = 0;  // as at the start, so that a job given before this thread ran is not missed
        for (;;) {
            generation_.wait(seen);
            seen = generation_.load();
            // Counted before looking at the job: either the caller sees this helper busy, or the helper sees the
            // job gone (both sequentially consistent). A helper that is late may enter the next job, or the same
            // one twice; a job shares out its work, so either finds what is left.
            busy_.fetch_add(1);
            if (const auto* job = job_.load()) {
                try {
                    (*job)(true);
                } catch (...) {
                    std::lock_guard guard(failure_lock_);
                    if (!failure_) failure_ = std::current_exception();  // the caller's to throw
                }
            }
            busy_.fetch_sub(1);
            std::vector<int> closing;
            {
                std::lock_guard guard(closing_lock_);
                closing.swap(to_close_);
            }
            for (int fd : closing) ::close(fd);
        }
    }

    const pid_t owner_;
    std::size_t threads_ = 0;
    std::mutex dispatch_;
    std::atomic<const std::function<void(bool)>*> job_{nullptr};
    std::atomic<std::uint32_t> generation_{0};
    std::atomic<std::size_t> busy_{0};  // helpers between counting themselves in and out
    std::mutex failure_lock_;
    std::exception_ptr failure_;  // a helper's, for the caller of the job it failed in
    std::mutex closing_lock_;
    std::vector<int> to_close_;
};

// The pool lives as long as the process, its threads parked at exit. A forked child has none of its parent's
// threads and may hold the parent's locks as they were at the fork, so it starts a pool of its own.
HelperPool& pool() {
    static std::atomic<HelperPool*> current{nullptr};
    HelperPool* pool = current.load(std::memory_order_acquire);
    if (!pool || pool->owner() != ::getpid()) {
        static std::mutex creating;
        std::lock_guard guard(creating);
        pool = current.load(std::memory_order_acquire);
        if (!pool || pool->owner() != ::getpid()) {
            pool = new HelperPool(helper_count());  // a parent's pool is left as it is
            current.store(pool, std::memory_order_release);
        }
    }
    return *pool;
}

}  // namespace

std::size_t helper_count() {
    static const std::size_t count = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4) - 1;
    return count;
}

void run_with_helpers(const std::function<void(bool helper)>& job) {
    pool().run(job);
}

void close_later(int fd) {
    pool().close_later(fd);
}

}  // namespace qv
