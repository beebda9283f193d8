/*
 * Reports from callers are merged into one pending batch under mutex_, and a single thread takes
 * the whole batch, unlocks and saves it. Callers therefore never wait for a save unless they ask
 * to through flush(). The add and put methods wake the thread through wake_, and it answers
 * through idle_ once a round is stored. A failed save does not stop the round: its reason joins
 * errors_ and the remaining entries are still written.
 */
#include "tasks/queue/state_writer.h"

#include <algorithm>

#include "core/store/json_store.h"

namespace qv {

// thread_ is declared last in the class, so the mutex, the conditions and the batch exist before
// run() first touches them.
StateWriter::StateWriter(JsonStore& store) : store_(store), thread_([this] { run(); }) {}

StateWriter::~StateWriter() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void StateWriter::add_progress(const std::string& task_name, const std::set<std::int64_t>& ids, std::int64_t total) {
    {
        std::lock_guard lock(mutex_);
        Progress& p = pending_.progress[task_name];
        p.ids.insert(ids.begin(), ids.end());
        // The total only grows within a batch: reports of 10 and then 8 rows leave 10.
        p.total = std::max(p.total, total);
    }
    wake_.notify_all();
}

void StateWriter::add_daily(const std::string& task_name, const std::string& account_name, std::int64_t increment) {
    if (increment <= 0) return;
    {
        std::lock_guard lock(mutex_);
        pending_.daily[{task_name, account_name}] += increment;
    }
    wake_.notify_all();
}

void StateWriter::put_account(const Account& account) {
    {
        std::lock_guard lock(mutex_);
        // Only the latest report of an account matters; the store matches rows by their profile folder.
        auto& list = pending_.accounts;
        std::erase_if(list, [&](const Account& a) { return a.profile_dir == account.profile_dir; });
        list.push_back(account);
    }
    wake_.notify_all();
}

void StateWriter::flush() {
    std::unique_lock lock(mutex_);
    // An empty batch alone proves nothing, because run() empties pending_ before it saves;
    // writing_ covers that gap.
    idle_.wait(lock, [this] { return pending_.empty() && !writing_; });
}

std::vector<std::string> StateWriter::take_errors() {
    std::lock_guard lock(mutex_);
    return std::exchange(errors_, {});
}

std::uint64_t StateWriter::rounds() const {
    std::lock_guard lock(mutex_);
    return rounds_;
}

void StateWriter::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return closing_ || !pending_.empty(); });
        if (pending_.empty()) return;  // closing, and everything is written
        Batch batch = std::exchange(pending_, {});
        writing_ = true;
        // Unlocked during the save, so new reports collect in the fresh pending_ and go out in the
        // next round.
        lock.unlock();
        write(batch);
        lock.lock();
        writing_ = false;
        ++rounds_;
        idle_.notify_all();
    }
}

void StateWriter::write(Batch& batch) {
    std::vector<std::string> failures;
    for (const auto& [task_name, p] : batch.progress) {
        try {
            // Held across the read and the write, so a change made meanwhile by another thread is not lost.
            std::lock_guard guard(store_.lock);
            const auto stored = store_.task_progress_snapshot(task_name);
            std::set<std::int64_t> ids = p.ids;
            for (const auto& v : stored["completed"])
                if (v.is_number_integer()) ids.insert(v.get<std::int64_t>());
            const std::int64_t total = std::max(p.total, stored.value("total", std::int64_t{0}));
            // Row ids count from 0, so only those below the total stay: with a total of 3, {0, 2,
            // 3} becomes {0, 2}. A negative total counts as 0 and leaves none.
            ids.erase(ids.lower_bound(std::max<std::int64_t>(total, 0)), ids.end());
            store_.set_task_progress(task_name, ids, total);
        } catch (const std::exception& e) {
            failures.push_back(e.what());
        }
    }
    for (const auto& [key, increment] : batch.daily) {
        try {
            store_.add_task_daily_published(key.first, increment, key.second);
        } catch (const std::exception& e) {
            failures.push_back(e.what());
        }
    }
    for (const auto& account : batch.accounts) {
        try {
            store_.upsert_account(account);
        } catch (const std::exception& e) {
            failures.push_back(std::string("账号状态回传失败：") + e.what());
        }
    }
    if (failures.empty()) return;
    // Posted before run() clears writing_, so whoever returns from flush() finds the reasons of
    // that round.
    std::lock_guard lock(mutex_);
    errors_.insert(errors_.end(), failures.begin(), failures.end());
}

}  // namespace qv
