#pragma once
// Writes what the workers report (row progress, today's counts, account updates) into the state store on a
// thread of its own, so a whole-file save never holds up the GUI thread's tick. Whatever arrives while a save
// runs is merged and goes out in the next round: a burst of events from many workers costs a few saves, not one
// each, and nothing handed over is dropped.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/records.h"

namespace qv {

class JsonStore;

class StateWriter {
public:
    explicit StateWriter(JsonStore& store);
    // Writes what is still waiting, then ends the thread.
    ~StateWriter();
    StateWriter(const StateWriter&) = delete;
    StateWriter& operator=(const StateWriter&) = delete;

    // Published row ids of a task. They join the stored ones over the larger of the two totals: rows emptied
    // after publishing shorten a worker's span, and their ids must not be dropped with them.
    void add_progress(const std::string& task_name, const std::set<std::int64_t>& ids, std::int64_t total);
    void add_daily(const std::string& task_name, const std::string& account_name, std::int64_t increment);
    void put_account(const Account& account);

    // Returns once everything handed over so far is in the store (or its failure is waiting in take_errors()).
    void flush();
    // The reasons of writes that failed since the last call.
    std::vector<std::string> take_errors();
    // Rounds written so far; a change tells the windows that the stored state moved.
    std::uint64_t rounds() const;

private:
    struct Progress {
        std::set<std::int64_t> ids;
        std::int64_t total = 0;
    };
    struct Batch {
        std::map<std::string, Progress> progress;
        std::map<std::pair<std::string, std::string>, std::int64_t> daily;
        std::vector<Account> accounts;
        bool empty() const { return progress.empty() && daily.empty() && accounts.empty(); }
    };
    void run();
    void write(Batch& batch);

    JsonStore& store_;
    mutable std::mutex mutex_;
    std::condition_variable wake_, idle_;
    Batch pending_;
    bool writing_ = false;
    bool closing_ = false;
    std::uint64_t rounds_ = 0;
    std::vector<std::string> errors_;
    std::thread thread_;
};

}  // namespace qv
