/*
 * Reads the creator centre's page text to find out whether a submitted post has appeared. Polling
 * fetches the body text, checks for a login page first, then derives a marker of date and title
 * for the newest unpinned work, or recognises an empty list. The recency check parses the date
 * back out of that marker and compares it with the submission time. The helpers first reduce
 * blanks and line breaks to ASCII, which the byte-based patterns depend on.
 */
#include "core/browser/creator_page_checks.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <ctime>
#include <regex>
#include <thread>
#include <vector>

#include "core/base/platform_config.h"
#include "core/base/service_constants.h"
#include "core/base/unicode_text.h"

namespace qv {
namespace {

// std::regex works on bytes: multi-byte separators are alternatives, never members of a bracket.
const std::string DATE_PATTERN =
    R"(20(\d{2})(?:年|\.|/|-)(\d{1,2})(?:月|\.|/|-)(\d{1,2})(?:日)?(?:\s*(\d{1,2}):(\d{2})(?::(\d{2}))?)?)";
// Group 1 is the number: "共 12 个作品" gives 12.
const std::string COUNT_PATTERN = R"(共\s*(\d+)\s*个作品)";

// Compiled on first use and then shared, because building a std::regex is costly and the patterns
// run on many lines per poll.
const std::regex& date_re() {
    static const std::regex re(DATE_PATTERN);
    return re;
}
const std::regex& count_re() {
    static const std::regex re(COUNT_PATTERN);
    return re;
}

// Page text carries no-break, thin and ideographic spaces and Unicode line separators: every line break becomes
// "\n" and every other blank an ASCII space, so the byte rules below see the page as a reader does.
bool is_line_break(char32_t c) {
    return c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || (c >= 0x1C && c <= 0x1E) || c == 0x85 || c == 0x2028 ||
           c == 0x2029;
}

std::string ascii_blanks(const std::string& text) {
    auto points = utf8_code_points(text);
    for (std::size_t i = 0; i < points.size(); ++i) {
        char32_t& c = points[i];
        if (c == '\r' && i + 1 < points.size() && points[i + 1] == '\n') {
            c = ' ';  // the "\n" that follows ends the line
        } else if (is_line_break(c)) {
            c = '\n';
        } else if (is_unicode_space(c)) {
            c = ' ';
        }
    }
    return utf8_from_code_points(points);
}

// Splits the body into lines, squeezes runs of blanks to one and drops empty lines. The line
// distances used in creator_latest_work_marker therefore count visible lines.
std::vector<std::string> clean_lines(const std::string& body) {
    std::vector<std::string> lines;
    std::string text = ascii_blanks(body);
    std::size_t start = 0;
    // The "<=" lets a last line without a line break through; when the text ends in one, the extra
    // empty slice is dropped.
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line;
        bool blank = false;
        for (std::size_t i = start; i < end; ++i) {
            unsigned char c = text[i];
            if (c == ' ') {
                blank = true;
            } else {
                if (blank && !line.empty()) line += ' ';
                blank = false;
                line += static_cast<char>(c);
            }
        }
        if (!line.empty()) lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

// Compares the whole line, so a title that merely contains one of these words does not mark a work
// as pinned.
bool is_pin_label(const std::string& line) { return line == "置顶" || line == "已置顶" || line == "取消置顶"; }

// Button and status texts of the list that must not be taken for a title when the search walks
// upwards from a date.
bool is_ignored_label(const std::string& line) {
    static const std::array<const char*, 13> labels = {"审核中",   "已发布",   "未通过",   "作品管理", "作品置顶",
                                                       "全部作品", "删除作品", "查看详情", "编辑作品", "设置权限",
                                                       "置顶",     "已置顶",   "取消置顶"};
    return std::any_of(labels.begin(), labels.end(), [&](const char* l) { return line == l; });
}

bool valid(const WorkDateTime& t) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month is checked first because it indexes the table below.
    if (t.month < 1 || t.month > 12 || t.day < 1) return false;
    bool leap = (t.year % 4 == 0 && t.year % 100 != 0) || t.year % 400 == 0;
    // 2024-02-29 passes with a limit of 29; 2023-02-29 fails with 28.
    int limit = days[t.month - 1] + (t.month == 2 && leap ? 1 : 0);
    return t.day <= limit && t.hour >= 0 && t.hour < 24 && t.minute >= 0 && t.minute < 60 && t.second >= 0 &&
           t.second < 60;
}

// Seconds of a calendar date-time counted as if it were UTC: only for comparing and shifting naive values.
std::int64_t naive_seconds(const WorkDateTime& t) {
    std::tm tm{};
    tm.tm_year = t.year - 1900;
    tm.tm_mon = t.month - 1;
    tm.tm_mday = t.day;
    tm.tm_hour = t.hour;
    tm.tm_min = t.minute;
    tm.tm_sec = t.second;
    return static_cast<std::int64_t>(timegm(&tm));
}

}  // namespace

bool creator_login_required(const std::string& url, const std::string& body) {
    std::string lower = url;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower.find("/login") != std::string::npos) return true;
    // One marker anywhere in the body is enough, whatever the address is.
    return std::any_of(LOGIN_PAGE_MARKERS.begin(), LOGIN_PAGE_MARKERS.end(),
                       [&](std::string_view m) { return body.find(m) != std::string::npos; });
}

// Three outcomes: the number shown, 0 for a page that says the list is empty, and no value when
// the text tells neither, as on a page still loading.
std::optional<int> creator_work_count(const std::string& body) {
    std::smatch m;
    auto text = ascii_blanks(body);
    if (std::regex_search(text, m, count_re())) {
        try {
            return std::stoi(m[1].str());
        } catch (const std::out_of_range&) {
            // A number too large for int counts as unknown, not as an empty list.
            return std::nullopt;
        }
    }
    for (const char* empty : {"暂无作品", "还没有发布过作品", "暂未发布作品"})
        if (body.find(empty) != std::string::npos) return 0;
    return std::nullopt;
}

// Returns "<date>|<title>", the date alone when no title is found, or "" when no unpinned date is
// in reach. The first date that qualifies wins, so the result relies on the page listing newer
// works first.
std::string creator_latest_work_marker(const std::string& body) {
    auto lines = clean_lines(body);
    if (lines.empty()) return {};
    std::size_t start = 0;
    // Text above the count line is page furniture whose dates must not match. Without a count line
    // the search starts at the top.
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (std::regex_search(lines[i], count_re())) {
            start = i + 1;
            break;
        }
    auto end = std::min(lines.size(), start + 80);
    for (std::size_t i = start; i < end; ++i) {
        std::smatch m;
        if (!std::regex_search(lines[i], m, date_re())) continue;
        auto from = i >= start + 5 ? i - 5 : start;
        auto to = std::min(lines.size() - 1, i + 11);
        bool pinned = false;
        for (auto k = from; k <= to; ++k) pinned = pinned || is_pin_label(lines[k]);
        if (pinned) continue;
        std::string title;
        // Takes the nearest usable line among the seven above the date. The second condition stops
        // at start and keeps the unsigned index from wrapping.
        for (std::size_t up = 1; up <= 7 && i >= start + up; ++up) {
            const auto& line = lines[i - up];
            // regex_match needs the entire line to fit, so a title that contains a date or a count
            // among other words still qualifies.
            if (is_ignored_label(line) || std::regex_match(line, count_re()) || std::regex_match(line, date_re()))
                continue;
            title = line;
            break;
        }
        auto date = m[0].str();
        while (!date.empty() && date.back() == ' ') date.pop_back();
        return title.empty() ? date : date + "|" + title;
    }
    return {};
}

std::optional<WorkDateTime> creator_marker_datetime(const std::string& marker) {
    std::smatch m;
    auto text = ascii_blanks(marker);
    if (!std::regex_search(text, m, date_re())) return std::nullopt;
    // Groups that did not take part count as 0, so a date without a time means midnight. At most
    // two digits are captured per group, so stoi cannot overflow.
    auto num = [&](int i) { return m[i].matched ? std::stoi(m[i].str()) : 0; };
    WorkDateTime t{2000 + num(1), num(2), num(3), num(4), num(5), num(6)};
    // The pattern accepts impossible dates such as 2024/2/30; they are refused here.
    if (!valid(t)) return std::nullopt;
    return t;
}

bool creator_snapshot_is_recent(const CreatorWorkSnapshot& snapshot, double submitted_after,
                                const std::string& previous_marker) {
    // An unread page, an empty list and the same marker as before the submission can none of them
    // prove a new post.
    if (snapshot.marker.empty() || snapshot.marker == "__EMPTY__" || snapshot.marker == previous_marker) return false;
    auto when = creator_marker_datetime(snapshot.label.empty() ? snapshot.marker : snapshot.label);
    if (!when) return false;
    std::time_t seconds = static_cast<std::time_t>(std::floor(submitted_after));
    std::tm local{};
    localtime_r(&seconds, &local);
    // Seconds are cut off because the page may show minutes only, and one more minute of tolerance
    // follows. A submission at 12:30:45 gives 12:30:00, so a work dated 12:29 passes and one dated
    // 12:28 does not. A date without a time reads as midnight and usually falls short.
    WorkDateTime threshold{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, 0};
    return naive_seconds(*when) >= naive_seconds(threshold) - 60;
}

// True when the message contains one of these location-search failures; any other text gives
// false.
bool retryable_pre_submit_failure(const std::string& detail) {
    for (const char* t : {"没有位置搜索结果", "未返回候选", "候选列表中没有", "位置搜索框已经消失"})
        if (detail.find(t) != std::string::npos) return true;
    return false;
}

CreatorWorkSnapshot load_creator_work_snapshot(const Page& page, double timeout_s,
                                               const std::function<bool()>& stopped) {
    page.get(CREATOR_MANAGE_URL(), 0, std::chrono::seconds(20));
    // The clock starts after the navigation returns, so loading time is not taken from the polling
    // time. A steady clock keeps the wait right when the system time is changed.
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(static_cast<std::int64_t>(std::max(8.0, timeout_s) * 1000));
    CreatorWorkSnapshot remembered;
    // An empty function is allowed and means the polling runs to its deadline.
    auto is_stopped = [&] { return stopped && stopped(); };
    while (std::chrono::steady_clock::now() < deadline && !is_stopped()) {
        try {
            auto value = page.run_js("return document.body ? document.body.innerText : ''");
            // Any other result reads as an empty body, which ends up as "still loading" unless the
            // address itself shows a login page.
            std::string body = value.is_string() ? value.get<std::string>() : "";
            if (creator_login_required(page.url(), body)) throw CreatorLoginRequired(CREATOR_LOGIN_EXPIRED_MANAGE);
            auto marker = creator_latest_work_marker(body);
            if (!marker.empty()) return {marker, marker};
            // Asked after the marker, so a listed work outweighs an empty-list phrase elsewhere in
            // the text. An unknown count does not equal 0 and leads to another round.
            if (creator_work_count(body) == 0) return {"__EMPTY__", "暂无作品"};
            remembered = {"", "页面仍在加载"};
        } catch (const CreatorLoginRequired&) {
            // CreatorLoginRequired is itself a std::exception; without this handler the next one
            // would turn it into a label and polling would go on.
            throw;
        } catch (const std::exception& e) {
            remembered = {"", e.what()};
        }
        // The pause is cut into 50 ms slices so that a stop request is noticed quickly.
        auto wake = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (std::chrono::steady_clock::now() < wake && !is_stopped())
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // After a timeout or stop the marker is empty and the label tells the last state read; both
    // are empty if no round ran. creator_snapshot_is_recent refuses such a snapshot.
    return remembered;
}

std::pair<bool, CreatorWorkSnapshot> verify_recent_creator_work(const Page& page, double submitted_after,
                                                                 const std::string& previous_marker,
                                                                 double timeout_s,
                                                                 const std::function<bool()>& stopped) {
    // The snapshot is returned along with a negative answer too, so the caller can report its
    // label. A login or navigation error passes through as an exception.
    auto snapshot = load_creator_work_snapshot(page, timeout_s, stopped);
    return {creator_snapshot_is_recent(snapshot, submitted_after, previous_marker), snapshot};
}

}  // namespace qv
