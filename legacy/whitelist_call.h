#pragma once
// The proxy vendor's IP-whitelist entry made at every start of the legacy window: GET "/white-ip/add" with the
// vendor key, on a thread of its own so the window opens at once. Each attempt has a bounded wait; while no
// answer arrives the call is repeated every 2 s until it gets one or is stopped. Any answer, whatever its
// status, ends it; only the status is written out, never the raw answer or the key.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace qv::legacy {

// The key kept in "ini/whitelist.key" in the protected "dpapi:" form. No value and a reason when the file is
// missing, unreadable or not protected; the reason never holds the key.
std::optional<std::string> read_whitelist_key(const std::filesystem::path& file, std::string* problem);

struct WhitelistTiming {
    std::chrono::milliseconds retry_pause{std::chrono::seconds(2)};
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(5)};
    std::chrono::milliseconds attempt_timeout{std::chrono::seconds(15)};
};

class WhitelistCall {
public:
    using Line = std::function<void(const std::string&)>;

    // host: the vendor API origin; it must be https, the key never travels in the clear. `out` receives the
    // call's diagnostic lines (standard output in the program).
    WhitelistCall(std::string host, std::string key, Line out, WhitelistTiming timing = {});
    ~WhitelistCall();
    WhitelistCall(const WhitelistCall&) = delete;
    WhitelistCall& operator=(const WhitelistCall&) = delete;

    // Whether the host is one the key may be sent to.
    static bool acceptable_host(const std::string& host);

    void start();
    // Ends the waiting or the attempt under way at once; the thread is joined.
    void stop();
    bool answered() const { return status_.load() != 0; }
    long status() const { return status_.load(); }
    int attempts() const { return attempts_.load(); }

private:
    void run();
    std::string scrub(std::string text) const;

    std::string host_;
    std::string key_;
    Line out_;
    WhitelistTiming timing_;
    std::atomic<bool> stopping_{false};
    std::atomic<long> status_{0};
    std::atomic<int> attempts_{0};
    std::mutex mutex_;
    std::condition_variable wake_;
    std::thread thread_;
};

}  // namespace qv::legacy
