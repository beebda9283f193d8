#pragma once
// A worker without a process: the test puts the events it "sends" and decides when it ends; every call the
// console makes on it is written to a shared journal.
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/store/json_store.h"
#include "tasks/queue/job_board.h"

namespace qv::testing {

struct Journal {
    std::mutex mutex;
    std::vector<std::string> lines;
    void add(std::string line) {
        std::lock_guard lock(mutex);
        lines.push_back(std::move(line));
    }
    std::vector<std::string> copy() {
        std::lock_guard lock(mutex);
        return lines;
    }
};

class FakeWorkerJob : public WorkerJob {
public:
    FakeWorkerJob(std::string name, std::shared_ptr<Journal> journal) : name(std::move(name)), journal_(std::move(journal)) {}

    void stop() override { journal_->add("stop:" + name); }
    void pause() override { journal_->add("pause:" + name); }
    void resume() override { journal_->add("resume:" + name); }
    void close_browser() override { journal_->add("close_browser:" + name); }
    void close(bool terminate) override {
        while (hold_close.load()) std::this_thread::yield();
        journal_->add("close:" + name + (terminate ? " terminate" : ""));
        if (!exit) exit = terminate ? -9 : 0;
    }
    std::vector<nlohmann::ordered_json> take_events() override {
        std::vector<nlohmann::ordered_json> out(events.begin(), events.end());
        events.clear();
        // Lines that "arrive late": handed out only on the next look.
        events.swap(late_events);
        return out;
    }
    bool alive() override { return !exit.has_value(); }
    std::optional<int> exit_code() override { return exit; }

    void put(nlohmann::ordered_json event) { events.push_back(std::move(event)); }
    void finish(nlohmann::ordered_json result = nlohmann::ordered_json::array()) {
        put({{"type", "finished"}, {"result", std::move(result)}});
    }

    std::string name;
    std::deque<nlohmann::ordered_json> events;
    std::deque<nlohmann::ordered_json> late_events;
    std::optional<int> exit;
    std::atomic<bool> hold_close{false};

private:
    std::shared_ptr<Journal> journal_;
};

// Stores an account named `name` with its profile below `folder`/账号文件夹 and its own port.
inline Account add_stored_account(JsonStore& store, const std::filesystem::path& folder, const std::string& name,
                                  const std::string& status = "等待登录") {
    Account a;
    a.name = name;
    a.group = "未分组";
    a.profile_dir = (folder / "账号文件夹" / name).string();
    a.port = 9600 + static_cast<int>(store.accounts().size());
    a.status = status;
    store.upsert_account(a);
    return a;
}

}  // namespace qv::testing
