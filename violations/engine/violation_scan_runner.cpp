/*
 * Scans a list of accounts, one after another or on several threads, and gathers a result for each
 * finished one. run picks the mode; both go through scan_one, which makes a service per account
 * and keeps it in services_ while it works, so that stop can reach it from another thread. In the
 * pool, the calling thread starts scans, collects results and calls account_finished, while free
 * memory and processor count set how many scans may run at once. stop_event_ ends either mode and
 * is not reset here.
 */
#include "violations/engine/violation_scan_runner.h"

#include <pthread.h>
#include <sys/sysinfo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <fstream>
#include <sstream>
#include <thread>

#include "violations/engine/work_card.h"

namespace qv {

// Reads the kB figure after "MemAvailable:", so 8388608 kB gives 8.0. An unreadable figure gives
// 0.0, which adaptive_violation_workers turns into one worker. The sysinfo fallback applies just
// to the real /proc/meminfo; a different path without the line also gives 0.0.
double available_memory_gb(const std::filesystem::path& meminfo) {
    constexpr double GIB = 1073741824.0;
    std::ifstream in(meminfo);
    std::string line;
    while (in && std::getline(in, line)) {
        if (line.rfind("MemAvailable:", 0) != 0) continue;
        std::istringstream fields(line.substr(13));
        double kb = 0;
        std::string unit;
        if (fields >> kb && kb >= 0) return kb * 1024.0 / GIB;
        return 0.0;
    }
    if (meminfo != "/proc/meminfo") return 0.0;
    struct sysinfo info {};
    if (sysinfo(&info) != 0) return 0.0;
    return (static_cast<double>(info.freeram) + static_cast<double>(info.bufferram)) * info.mem_unit / GIB;
}

// Takes the smallest of four limits, never below 1. Memory keeps 2.5 GB in reserve and allows 2 GB
// per scan; processors are halved. With 12.5 GB, 8 processors, a limit of 6 and 10 accounts,
// memory allows 5 and processors 4, so 4 run. With 3.0 GB the memory share rounds down to 0 and is
// raised to 1.
int adaptive_violation_workers(double available_gb, int configured_limit, int account_count,
                               std::optional<int> cpu_count) {
    int configured = std::max(1, configured_limit);
    int accounts = std::max(1, account_count);
    int processors = cpu_count ? *cpu_count : static_cast<int>(std::thread::hardware_concurrency());
    if (processors <= 0) processors = 2;
    int processor_limit = std::max(1, processors / 2);
    int memory_limit = available_gb <= 0 ? 1 : std::max(1, static_cast<int>(std::floor(std::max(0.0, available_gb - 2.5) / 2.0)));
    return std::max(1, std::min({configured, accounts, processor_limit, memory_limit}));
}

ViolationScanResult failed_scan_result(const std::string& account, const std::exception& e) {
    return {account, 0, 0, std::string(SCAN_FAILED), error_text(e)};
}

ViolationScanRunner::ViolationScanRunner(ScannerFactory factory, std::vector<Account> accounts,
                                         ViolationSettings settings, bool adaptive, int max_workers)
    : factory_(std::move(factory)),
      accounts_(std::move(accounts)),
      settings_(std::move(settings)),
      adaptive_(adaptive),
      max_workers_(std::max(1, max_workers)) {}

void ViolationScanRunner::stop() {
    stop_event_.set();
    std::vector<std::shared_ptr<AccountScanner>> copy;
    {
        std::lock_guard lock(services_lock_);
        copy = services_;
    }
    // The copies keep each service alive while it is told to stop, even if its scan ends meanwhile.
    for (auto& s : copy) s->stop();
}

ViolationScanResult ViolationScanRunner::scan_one(const Account& account) {
    std::shared_ptr<AccountScanner> service = factory_([this](const std::string& line) { say(line); });
    {
        std::lock_guard lock(services_lock_);
        services_.push_back(service);
    }
    // Takes the service off the list on return and on an exception alike. It is declared after
    // service, so it runs while that pointer is still held.
    struct Unregister {
        ViolationScanRunner* self;
        AccountScanner* service;
        ~Unregister() {
            std::lock_guard lock(self->services_lock_);
            auto& list = self->services_;
            list.erase(std::remove_if(list.begin(), list.end(), [&](auto& s) { return s.get() == service; }),
                       list.end());
        }
    } guard{this, service.get()};
    // Must come after registration. stop sets the flag before it copies the list, so a service
    // missing from that copy finds the flag set here; in the other order a stop could fall between
    // the two steps and be lost.
    if (stop_event_.is_set()) service->stop();
    return service->scan_account(account, settings_);
}

std::vector<ViolationScanResult> ViolationScanRunner::run() {
    if (!adaptive_ || accounts_.size() <= 1) return run_sequential();
    return run_pool();
}

std::vector<ViolationScanResult> ViolationScanRunner::run_sequential() {
    std::vector<ViolationScanResult> results;
    for (auto& account : accounts_) {
        if (stop_event_.is_set()) break;
        // An exception becomes this account's failed result, so the remaining accounts are still
        // scanned. A stop is tested before each account, and the result of the scan it interrupts
        // is still reported.
        ViolationScanResult r;
        try {
            r = scan_one(account);
        } catch (const std::exception& e) {
            r = failed_scan_result(account.name, e);
        }
        results.push_back(r);
        if (account_finished) account_finished(r);
    }
    return results;
}

std::vector<ViolationScanResult> ViolationScanRunner::run_pool() {
    struct Slot {
        Account account;
        std::thread thread;
        bool done = false;
        bool collected = false;
        ViolationScanResult result;
    };
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Account> queue(accounts_.begin(), accounts_.end());
    // Threads hold raw pointers to their slots. Owning each slot through a pointer keeps its
    // address fixed while the vector grows.
    std::vector<std::unique_ptr<Slot>> slots;
    std::vector<ViolationScanResult> results;
    int total = static_cast<int>(accounts_.size());
    int upper_limit = std::min(max_workers_, total);
    std::optional<int> previous;
    int running = 0;
    int thread_number = 0;

    while ((!queue.empty() || running > 0) && !stop_event_.is_set()) {
        double free_gb = memory_gb ? memory_gb() : 0.0;
        int capacity = adaptive_violation_workers(free_gb, upper_limit, total, cpu_count);
        // An empty previous differs from any number, so the first pass logs the capacity and later
        // passes log just its changes.
        if (capacity != previous) {
            char gb[32];
            std::snprintf(gb, sizeof gb, "%.1f", free_gb);
            say("闲时巡检动态并发已调整为 " + std::to_string(capacity) + "；当前可用内存约 " + gb + " GB；安全上限 " +
                 std::to_string(upper_limit));
            previous = capacity;
        }
        // A lower capacity holds back new scans but does not end running ones.
        while (!queue.empty() && running < capacity) {
            auto slot = std::make_unique<Slot>();
            slot->account = queue.front();
            queue.pop_front();
            auto* s = slot.get();
            // Linux allows 15 characters in a thread name. "violation-idle" has 14, so the number
            // must stay a single digit.
            int number = thread_number++ % 10;
            {
                std::lock_guard lock(mutex);
                ++running;
            }
            s->thread = std::thread([this, s, number, &mutex, &cv] {
                std::string name = "violation-idle" + std::to_string(number);
                pthread_setname_np(pthread_self(), name.c_str());
                ViolationScanResult r;
                try {
                    r = scan_one(s->account);
                } catch (const std::exception& e) {
                    r = failed_scan_result(s->account.name, e);
                }
                std::lock_guard lock(mutex);
                s->result = r;
                s->done = true;
                cv.notify_all();
            });
            slots.push_back(std::move(slot));
        }
        std::vector<ViolationScanResult> finished;
        {
            std::unique_lock lock(mutex);
            // The timeout lets the loop measure memory again and notice a stop, since setting the
            // flag does not notify cv.
            cv.wait_for(lock, pass_wait, [&] {
                return stop_event_.is_set() ||
                       std::any_of(slots.begin(), slots.end(), [](auto& s) { return s->done && !s->collected; });
            });
            // Scans cut short by a stop are not collected: only those completed before it count.
            if (stop_event_.is_set()) break;
            for (auto& s : slots)
                if (s->done && !s->collected) {
                    s->collected = true;
                    // A place is freed on collection, not when the thread finishes, so running
                    // changes on the calling thread alone.
                    --running;
                    finished.push_back(s->result);
                }
        }
        // Runs after the mutex is released, so a slow account_finished does not hold up scans that
        // are storing their results.
        for (auto& r : finished) {
            results.push_back(r);
            if (account_finished) account_finished(r);
        }
    }
    // Tells the services still registered to stop before the joins below, which wait for each scan
    // to end. The joins must come before returning, because the threads use the local mutex, cv
    // and slots.
    if (stop_event_.is_set()) stop();
    for (auto& s : slots)
        if (s->thread.joinable()) s->thread.join();
    return results;
}

}  // namespace qv
