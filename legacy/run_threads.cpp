/*
 * Keeps a list of threads, each paired with a shared flag that the wrapper around its work raises
 * at the end. Both start() and join_all() sweep that list under the mutex and join only entries
 * whose flag is up, so a sweep hardly waits.
 */
#include "legacy/run_threads.h"

#include <chrono>
#include <cstdio>
#include <exception>

namespace qv::legacy {

RunThreads::~RunThreads() {
    join_all([] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); });
}

void RunThreads::start(const std::string& name, std::function<void()> work) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([name, work = std::move(work), done] {
        try {
            work();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s: %s\n", name.c_str(), e.what());
        } catch (...) {
            std::fprintf(stderr, "%s: unknown error\n", name.c_str());
        }
        // Reached after a normal return and after either catch, so failed work counts as ended
        // too; otherwise join_all() would loop for ever.
        done->store(true);
    });
    std::lock_guard lock(mutex_);
    reap_finished_locked();
    threads_.push_back({std::move(thread), std::move(done)});
}

int RunThreads::running() const {
    std::lock_guard lock(mutex_);
    int count = 0;
    for (const auto& e : threads_) count += e.done->load() ? 0 : 1;
    return count;
}

void RunThreads::reap_finished_locked() {
    for (auto it = threads_.begin(); it != threads_.end();) {
        if (it->done->load()) {
            it->thread.join();
            it = threads_.erase(it);
        } else {
            ++it;
        }
    }
}

void RunThreads::join_all(const std::function<void()>& pump) {
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            reap_finished_locked();
            if (threads_.empty()) return;
        }
        // Called with the mutex released, so start() and running() stay usable meanwhile.
        pump();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace qv::legacy
