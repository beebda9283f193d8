#pragma once
// When the console's 30 s idle tick starts an idle violation scan: idle scanning on, no publishing job queued or
// running, no scan under way, the idle delay passed since the last activity and the frequency since the last
// idle scan. A pure decision so it can be checked against a hand-moved clock.
#include <optional>
#include <string>

namespace qv {

enum class IdleScanDecision {
    Off,            // idle scanning is switched off
    Busy,           // a publishing job is queued or running: counts as activity
    Scanning,       // a scan is already under way
    WaitIdle,       // the idle delay has not passed since the last activity
    WaitFrequency,  // the last idle scan is more recent than the frequency allows
    Start,
};

struct IdleScanInput {
    bool enabled = false;
    bool publishing_busy = false;
    bool scan_running = false;
    double now = 0;               // seconds since the epoch
    double last_activity_at = 0;  // seconds since the epoch
    int delay_minutes = 10;
    int frequency_hours = 24;
    std::string last_idle_scan_at;  // local "%Y-%m-%d %H:%M:%S", or anything else for "never"
};

IdleScanDecision decide_idle_violation_scan(const IdleScanInput& input);

// Seconds since the epoch of a local "%Y-%m-%d %H:%M:%S" text; none when the text is not such a time.
std::optional<double> parse_local_time_text(const std::string& text);
// The local "%Y-%m-%d %H:%M:%S" of seconds since the epoch.
std::string local_time_text(double seconds_since_epoch);

// The hours an idle frequency choice stands for: "每12小时最多1次" 12, "每6小时最多1次" 6, anything else 24.
int idle_frequency_hours(const std::string& choice_text);
// The choice text for stored hours (anything but 12 or 6 shows the daily choice).
std::string idle_frequency_text(int hours);

}  // namespace qv
