/*
 * Decides whether an idle scan may start and converts between local time texts and epoch seconds.
 * The decision reads the last scan's text through the parser here, and the two frequency functions
 * map the choice text to hours and back, with the daily choice as the fallback both ways.
 */
#include "violations/engine/idle_violation_scan.h"

#include <cmath>
#include <ctime>

namespace qv {

std::optional<double> parse_local_time_text(const std::string& text) {
    std::tm tm{};
    const char* end = strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
    if (!end || *end != '\0') return std::nullopt;
    // Lets mktime work out whether daylight saving applies; the zero left by tm{} would claim
    // standard time and shift summer texts.
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1)) return std::nullopt;
    return static_cast<double>(t);
}

std::string local_time_text(double seconds) {
    const std::time_t t = static_cast<std::time_t>(std::floor(seconds));
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

IdleScanDecision decide_idle_violation_scan(const IdleScanInput& in) {
    if (!in.enabled) return IdleScanDecision::Off;
    if (in.publishing_busy) return IdleScanDecision::Busy;
    if (in.scan_running) return IdleScanDecision::Scanning;
    if (in.now - in.last_activity_at < in.delay_minutes * 60.0) return IdleScanDecision::WaitIdle;
    // A text that does not parse counts as no earlier scan, so the frequency check is skipped.
    if (auto last = parse_local_time_text(in.last_idle_scan_at)) {
        if (in.now - *last < in.frequency_hours * 3600.0) return IdleScanDecision::WaitFrequency;
    }
    return IdleScanDecision::Start;
}

int idle_frequency_hours(const std::string& text) {
    if (text == "每12小时最多1次") return 12;
    if (text == "每6小时最多1次") return 6;
    return 24;
}

std::string idle_frequency_text(int hours) {
    if (hours == 12) return "每12小时最多1次";
    if (hours == 6) return "每6小时最多1次";
    return "每天最多1次";
}

}  // namespace qv
