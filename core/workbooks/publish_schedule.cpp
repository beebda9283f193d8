/*
 * Turns a per-hour plan of post counts into concrete publish times and writes them, or a plain
 * mode text, into the rows of one account. The plan is reduced to 24 counts, each count becomes
 * minutes within its hour, and the builder walks days, hours and minutes in ascending order,
 * keeping candidates inside the allowed window until it has the number asked for. It returns
 * exactly that many slots or throws, and the row update depends on this when it indexes the slots
 * by row position.
 */
#include "core/workbooks/publish_schedule.h"

#include <algorithm>
#include <cmath>
#include <ctime>

#include "core/base/platform_config.h"
#include "core/base/unicode_text.h"

namespace qv {

namespace {

using namespace std::chrono;
using json = nlohmann::ordered_json;

const std::string TIMED = "定时发布";
const std::string MONITORED = "监控发布";
const std::string IMMEDIATE = "立即发布";

std::string two(long long v) {
    return (v < 10 ? "0" : "") + std::to_string(v);
}

std::string format_date(year_month_day d) {
    return std::to_string(static_cast<int>(d.year())) + "-" + two(static_cast<unsigned>(d.month())) + "-" +
           two(static_cast<unsigned>(d.day()));
}

// Reads 1-2 digit month/day as the date parser accepts them: "1".."9", "01".."09", "10".."12" (or .."31").
bool read_part(std::string_view s, size_t& i, int max, bool allow_space_pad, int& out) {
    auto digit = [&](size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
    // A blank may stand in for the leading zero, so " 5" reads as 5, while " 0" falls through and
    // is refused.
    if (allow_space_pad && i < s.size() && s[i] == ' ' && digit(i + 1) && s[i + 1] != '0') {
        out = s[i + 1] - '0';
        i += 2;
        return true;
    }
    if (!digit(i)) return false;
    if (digit(i + 1)) {
        int two_digits = (s[i] - '0') * 10 + (s[i + 1] - '0');
        // Two digits out of range fall back to the first digit alone: with max 12, "13" reads as 1
        // and leaves "3", which the caller then refuses because it expects a "-" or the end of the
        // text.
        if (two_digits >= 1 && two_digits <= max) {
            out = two_digits;
            i += 2;
            return true;
        }
    }
    if (s[i] == '0') return false;
    out = s[i] - '0';
    i += 1;
    return true;
}

bool parse_start_date(const std::string& text, year_month_day& out) {
    auto pts = utf8_code_points(text);
    // Only the first ten characters count, so "2026-08-05 10:00" is accepted as its date, whereas
    // "2026-8-5 10:00" is cut to "2026-8-5 1" and refused for the text left after the day.
    if (pts.size() > 10) pts.resize(10);
    std::string s = utf8_from_code_points(pts);
    if (s.size() < 8) return false;
    for (int k = 0; k < 4; ++k) {
        if (!(s[k] >= '0' && s[k] <= '9')) return false;
    }
    int y = std::stoi(s.substr(0, 4)), m = 0, d = 0;
    size_t i = 4;
    if (i >= s.size() || s[i++] != '-') return false;
    if (!read_part(s, i, 12, false, m)) return false;
    if (i >= s.size() || s[i++] != '-') return false;
    if (!read_part(s, i, 31, true, d)) return false;
    if (i != s.size()) return false;
    out = year_month_day{year{y}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}};
    return out.ok();
}

// Four digits, "-", two, "-", two, white space, two, ":", two, at the start of the text.
bool holds_time(const std::string& text) {
    auto p = utf8_code_points(text);
    size_t i = 0;
    auto digits = [&](int n) {
        for (int k = 0; k < n; ++k, ++i) {
            if (i >= p.size() || decimal_digit_value(p[i]) < 0) return false;
        }
        return true;
    };
    auto lit = [&](char32_t c) { return i < p.size() && p[i++] == c; };
    if (!(digits(4) && lit('-') && digits(2) && lit('-') && digits(2))) return false;
    size_t spaces = 0;
    while (i < p.size() && is_unicode_space(p[i])) ++i, ++spaces;
    // Whatever follows the minutes is ignored, so a value with seconds also counts as a time; the
    // digits are not checked against the calendar or the clock.
    return spaces > 0 && digits(2) && lit(':') && digits(2);
}

}  // namespace

LocalTime current_local_time() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    // The local calendar fields are put back together as a zone-free time, so later additions of
    // hours and days move the wall-clock reading and ignore clock changes.
    auto d = local_days{year{tm.tm_year + 1900} / month{static_cast<unsigned>(tm.tm_mon + 1)} /
                        day{static_cast<unsigned>(tm.tm_mday)}};
    return d + hours{tm.tm_hour} + minutes{tm.tm_min} + seconds{tm.tm_sec};
}

std::string format_slot(LocalTime t) {
    auto d = floor<days>(t);
    hh_mm_ss<seconds> tod{t - d};
    return format_date(year_month_day{d}) + " " + two(tod.hours().count()) + ":" + two(tod.minutes().count());
}

// Accepts one number or two joined by "-", "~", "～" or "至": "30" gives {30, 30} and "50 - 30"
// gives {30, 50}. Anything else, including trailing text, returns the fallback as passed, without
// clamping.
std::pair<int, int> parse_publish_interval(const json& value, std::pair<int, int> fallback) {
    std::string text = value.is_null() ? std::string() : trim(cell_text(value));
    auto p = utf8_code_points(text);
    size_t i = 0;
    auto number = [&](long long& out) {
        size_t start = i;
        long long n = 0;
        while (i < p.size() && decimal_digit_value(p[i]) >= 0) {
            // Capped at every digit, so a very long number cannot overflow; the clamp below brings
            // it down to 86400 anyway.
            n = std::min<long long>(n * 10 + decimal_digit_value(p[i]), 10'000'000'000LL);
            ++i;
        }
        out = n;
        return i > start;
    };
    long long lower = 0, upper = 0;
    if (!number(lower)) return fallback;
    upper = lower;
    if (i < p.size()) {
        while (i < p.size() && is_unicode_space(p[i])) ++i;
        if (i >= p.size()) return fallback;
        char32_t sep = p[i++];
        if (sep != U'-' && sep != U'~' && sep != U'～' && sep != U'至') return fallback;
        while (i < p.size() && is_unicode_space(p[i])) ++i;
        if (!number(upper) || i != p.size()) return fallback;
    }
    auto clamp = [](long long v) { return static_cast<int>(std::clamp<long long>(v, 0, 86400)); };
    int a = clamp(lower), b = clamp(upper);
    return {std::min(a, b), std::max(a, b)};
}

// The plan is either an array indexed by hour or an object keyed by hour text such as "9" or "09".
// Hours outside 0 to 23 and counts that are not whole numbers are passed over, and negative counts
// become 0. Two keys for one hour do not add up: the later valid one wins.
std::array<long long, 24> normalize_timed_hour_counts(const json& value) {
    std::array<long long, 24> counts{};
    auto take = [&](long long hour, const json& count_value) {
        long long count = 0;
        if (!whole_number(count_value, count)) return;
        if (hour < 0 || hour > 23) return;
        counts[hour] = std::max(0LL, count);
    };
    if (value.is_array()) {
        for (size_t h = 0; h < value.size() && h < 24; ++h) take(static_cast<long long>(h), value[h]);
    } else if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            long long hour = 0;
            if (!whole_number(json(it.key()), hour)) continue;
            take(hour, it.value());
        }
    }
    return counts;
}

// The first post goes out at minute 1 and the others at 60 * i / count: a count of 3 gives 1, 20
// and 40. At 30 the second minute is 2, still apart from the first; at 31 it would be 1 again,
// hence the limit.
std::vector<int> timed_minutes_for_hour(long long count) {
    count = std::max(0LL, count);
    if (count == 0) return {};
    if (count > 30) throw ScheduleError("同一时刻最多设置 30 条，避免生成重复分钟。");
    std::vector<int> minutes{1};
    for (long long i = 1; i < count; ++i) minutes.push_back(static_cast<int>(60 * i / count));
    return minutes;
}

std::vector<std::string> build_timed_publish_schedule(const json& hour_plan, long long item_count,
                                                      std::optional<LocalTime> now_arg, const json& start_date,
                                                      long long minimum_delay_hours, long long maximum_days,
                                                      long long safety_minutes) {
    item_count = std::max(0LL, item_count);
    // Returned before the plan is looked at, so an account without items needs no valid plan or
    // start date.
    if (item_count == 0) return {};
    auto counts = normalize_timed_hour_counts(hour_plan);
    bool any = false;
    for (auto c : counts) any = any || c > 0;
    if (!any) throw ScheduleError("定时发布至少要在一个时刻填写发送数量。");

    LocalTime now = now_arg ? *now_arg : current_local_time();
    // With the default arguments and now at 10:00, slots from 12:05 today up to 10:00 fourteen
    // days later qualify, both ends included.
    LocalTime earliest = now + hours{std::max(0LL, minimum_delay_hours)} + minutes{std::max(0LL, safety_minutes)};
    LocalTime latest = now + days{std::max(1LL, maximum_days)};
    year_month_day today{floor<days>(now)};
    year_month_day last_day{floor<days>(latest)};

    year_month_day first = today;
    std::string start_text = start_date.is_null() ? std::string() : trim(cell_text(start_date));
    if (!start_text.empty() && !parse_start_date(start_text, first)) {
        throw ScheduleError("定时发布起始日期格式无效，应为 YYYY-MM-DD。");
    }
    if (local_days{first} < local_days{today}) throw ScheduleError("定时发布起始日期不能早于今天。");
    if (local_days{first} > local_days{last_day}) {
        throw ScheduleError("定时发布起始日期不能晚于 " + format_date(last_day) + "。");
    }

    std::vector<std::string> slots;
    // Each day repeats the same plan. With now at 10:00 and 2 posts in hour 12, the first day
    // skips 12:01 and takes 12:30, and the next slots are 12:01 and 12:30 of the following day.
    for (local_days d{first}; d <= local_days{last_day} && static_cast<long long>(slots.size()) < item_count;
         d += days{1}) {
        for (int h = 0; h < 24 && static_cast<long long>(slots.size()) < item_count; ++h) {
            for (int m : timed_minutes_for_hour(counts[h])) {
                LocalTime candidate = d + hours{h} + minutes{m};
                if (candidate >= earliest && candidate <= latest) {
                    slots.push_back(format_slot(candidate));
                    if (static_cast<long long>(slots.size()) == item_count) break;
                }
            }
        }
    }
    if (static_cast<long long>(slots.size()) < item_count) {
        throw ScheduleError("当前时刻数量在未来 " + std::to_string(maximum_days) + " 天只能安排 " +
                            std::to_string(slots.size()) + " 条，少于待发布的 " + std::to_string(item_count) +
                            " 条；请增加时刻发送数量。");
    }
    return slots;
}

std::vector<TaskRow> apply_task_publish_timing(const std::vector<TaskRow>& rows, const std::string& account_name,
                                               const json& task_settings, const std::set<long long>& completed,
                                               std::optional<LocalTime> now) {
    std::vector<TaskRow> out = rows;
    std::string mode;
    if (task_settings.is_object() && task_settings.contains("publish_mode")) {
        mode = trim(cell_text(task_settings["publish_mode"]));
    }
    if (mode != TIMED && mode != MONITORED && mode != IMMEDIATE) return out;
    const std::string account = trim(account_name);
    const std::string name_key(ACCOUNT_NAME_HEADER), time_key(PUBLISH_TIME_HEADER);

    std::vector<size_t> own;  // list positions of the account's rows
    std::vector<bool> pending;
    for (size_t i = 0; i < out.size(); ++i) {
        if (!out[i].is_object() || trimmed_field(out[i], name_key) != account) continue;
        // Completed rows stay in the account's list and are only marked, so that each row keeps
        // the slot of its position.
        own.push_back(i);
        pending.push_back(!completed.count(task_row_index(out[i], static_cast<long long>(i))));
    }
    if (mode != TIMED) {
        for (size_t k = 0; k < own.size(); ++k) {
            if (pending[k]) out[own[k]][time_key] = mode;
        }
        return out;
    }
    std::vector<size_t> placeholders;
    for (size_t k = 0; k < own.size(); ++k) {
        // A time already in the cell is kept; a mode text or an empty cell counts as still open.
        if (pending[k] && !holds_time(trimmed_field(out[own[k]], time_key))) placeholders.push_back(k);
    }
    if (placeholders.empty()) return out;
    json plan = task_settings.contains("timed_hour_counts") ? task_settings["timed_hour_counts"] : json();
    json start = task_settings.contains("timed_start_date") ? task_settings["timed_start_date"] : json();
    // Slots are made for all rows of the account, done ones included, and picked by position: with
    // the first two of five rows completed, the third takes slots[2]. This line is reached only
    // when an open row exists, so a plan that cannot be fulfilled throws only when times are
    // needed.
    auto slots = build_timed_publish_schedule(plan, static_cast<long long>(own.size()), now, start);
    for (size_t k : placeholders) out[own[k]][time_key] = slots[k];
    return out;
}

}  // namespace qv
