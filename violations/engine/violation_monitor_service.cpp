/*
 * Scans one account's work list in a headless browser for works with a violation status, stores
 * what it finds and deletes works where the rules ask for it. scan_account drives the run: claim
 * the account, open the browser, collect cards, read review details, drop disabled types, then
 * store and act on each record. The Scan object carries the account and its page through these
 * steps. A stop request ends the loops early, and the errors it provokes in page calls are
 * reported as a stopped scan, not a failed one.
 */
#include "violations/engine/violation_monitor_service.h"

#include <ctime>
#include <map>

#include "core/base/endpoints.h"
#include "core/base/platform_config.h"
#include "core/base/unicode_text.h"
#include "core/browser/chrome_lookup.h"
#include "core/browser/creator_page_checks.h"
#include "core/browser/profile_browser.h"
#include "core/devtools/devtools_error.h"
#include "core/proxy/proxy_validation.h"
#include "violations/engine/work_list_scripts.h"

namespace qv {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// ---- accounts under scan ----

bool ActiveViolationScans::add(const std::string& name) {
    // insert answers true only for a name not yet held, so checking and claiming happen under one
    // lock and two scans cannot both win the same account.
    std::lock_guard lock(mutex_);
    return names_.insert(name).second;
}
void ActiveViolationScans::remove(const std::string& name) {
    std::lock_guard lock(mutex_);
    names_.erase(name);
}
bool ActiveViolationScans::contains(const std::string& name) const {
    std::lock_guard lock(mutex_);
    return names_.count(name) > 0;
}
std::set<std::string> ActiveViolationScans::names() const {
    // The caller gets a copy made under the lock, so it can walk the names while scans start and
    // end.
    std::lock_guard lock(mutex_);
    return names_;
}
ActiveViolationScans& active_violation_scans() {
    static ActiveViolationScans scans;
    return scans;
}

namespace {

const char* CARD_LOCATOR = "@class^video-card-content";

// A field that is missing or not a string reads as empty, so callers can compare and search
// without checking types.
std::string text_of(const Json& record, const char* key) {
    auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int int_setting(const ViolationSettings& s, const char* key, int fallback) {
    auto it = s.find(key);
    if (it == s.end()) return fallback;
    if (it->is_number()) return it->get<int>();
    if (it->is_string()) try {
            // Text that holds no number or overflows makes stoi throw, and the fallback below is
            // used instead.
            return std::stoi(it->get<std::string>());
        } catch (...) {
        }
    return fallback;
}

bool bool_setting(const ViolationSettings& s, const char* key, bool fallback) {
    auto it = s.find(key);
    if (it == s.end()) return fallback;
    if (it->is_boolean()) return it->get<bool>();
    if (it->is_number()) return it->get<double>() != 0;
    // A value of another type counts as true unless it is null.
    return !it->is_null();
}

std::string local_now(const char* format) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, format, &tm);
    return buf;
}

// Tells an element that is simply absent from a real page or connection error, which callers pass
// on.
bool is_not_found(const std::exception& e) {
    auto* d = dynamic_cast<const DevToolsError*>(&e);
    return d && d->kind() == DevToolsError::Kind::NotFound;
}

// What the store keeps: the record without the card text it carried while being classified.
Json stored_form(const Json& record) {
    Json out = record;
    out.erase("_card_text");
    return out;
}

// Releases the account for the task queue when the scan ends, however it ends.
struct ScanClaim {
    std::string name;
    bool held = false;
    ~ScanClaim() {
        // Only the scan that made the claim removes it; a refused second scan must not release the
        // account the first one still uses.
        if (held) active_violation_scans().remove(name);
    }
};

}  // namespace

// Makes an account name usable as one path component by replacing control characters and reserved
// punctuation: "a/b:c" becomes "a_b_c". It works on code points, so names outside ASCII stay
// intact. The names "." and ".." would point at other folders and become "_" and "__"; an empty
// name becomes "_".
std::string evidence_folder_name(std::string_view account_name) {
    std::string out;
    for (char32_t c : utf8_code_points(account_name)) {
        bool bad = c < 0x20 || c == 0x7f || c == U'<' || c == U'>' || c == U':' || c == U'"' || c == U'/' ||
                   c == U'\\' || c == U'|' || c == U'?' || c == U'*';
        out += bad ? std::string("_") : utf8_from_code_points({c});
    }
    if (out.empty() || out == "." || out == "..") return std::string(std::max<size_t>(1, out.size()), '_');
    return out;
}

// State of one run. The account is held by reference and must outlive the scan; page is empty
// until open_browser has succeeded and again after close_browser.
struct ViolationMonitorService::Scan {
    const Account& account;
    ScanAccount who;
    std::optional<Page> page;
};

ViolationMonitorService::ViolationMonitorService(std::filesystem::path app_dir, JsonStore& config_store,
                                                 ViolationRecordStore& record_store, LogFn log, BusyFn publishing_busy)
    : app_dir_(std::move(app_dir)),
      config_store_(config_store),
      record_store_(record_store),
      log_(std::move(log)),
      publishing_busy_(std::move(publishing_busy)) {}

void ViolationMonitorService::stop() {
    // Set before the cancel, so that a page call failing because of the cancel meets an event that
    // is already set and its handler can tell a stop from a real error.
    stop_event_.set();
    // Every page call of the scan fails at once from now on; the scan's own last step closes the browser.
    std::lock_guard lock(token_mutex_);
    token_.cancel();
}

std::string ViolationMonitorService::manage_url() const {
    return endpoints().creator_centre + std::string(CREATOR_MANAGE_PATH);
}

void ViolationMonitorService::log_line(const Scan& scan, const std::string& text) const {
    if (log_) log_("【" + scan.account.name + "】" + text);
}

// Waits on the stop event instead of sleeping, so a stop need not sit out the full duration; the
// polling loops leave on a true answer.
bool ViolationMonitorService::pause(std::chrono::milliseconds duration) const { return stop_event_.wait_for(duration); }

ViolationScanResult ViolationMonitorService::scan_account(const Account& account, const Json& raw_settings) {
    auto settings = merged_violation_settings(raw_settings);
    Scan scan{account, {account.name, account.kuaishou_id, account.group}, std::nullopt};
    ViolationScanResult result{account.name, 0, 0, "", ""};

    // A scan closes the profile's browser: never while a publishing job owns it, and never two scans at once.
    ScanClaim claim{account.name, active_violation_scans().add(account.name)};
    std::string refusal;
    if (!claim.held) refusal = "账号“" + account.name + "”正在被另一个巡检使用，已跳过本次巡检";
    else if (publishing_busy_ && publishing_busy_(account.name))
        refusal = "账号“" + account.name + "”有排队或执行中的发布任务，已跳过本次巡检，以免关闭发布中的浏览器";
    // A refusal returns before the try block: no browser is opened or closed and no scan is
    // recorded. If publishing was the reason, the claim is held and its destructor gives it back.
    if (!refusal.empty()) {
        log_line(scan, refusal);
        result.result = SCAN_FAILED;
        result.error = "RuntimeError: " + refusal;
        return result;
    }

    // Both counts live outside the try block so that the handler can still report what was reached
    // before an error.
    int risk_count = 0;
    int deleted = 0;
    try {
        log_line(scan, "开始违规巡检，正在连接独立账号浏览器");
        scan.page = open_browser(scan);
        auto range = settings.find("scan_range");
        int limit = scan_limit(range != settings.end() && range->is_string() ? range->get<std::string>() : "");
        std::vector<Record> records;
        // Up to three loads, each retry in a fresh browser after a growing pause of one and then
        // two times retry_pause. Only transient page errors and load timeouts are retried.
        for (int attempt = 1; attempt <= 3; ++attempt) {
            try {
                open_manage_page(scan);
                log_line(scan, "作品管理页已稳定加载，最多排查 " + std::to_string(limit) + " 条作品");
                records = collect_cards(scan, limit);
                break;
            } catch (const std::exception& e) {
                // Leaves with an empty list; the steps below then have nothing to do and the
                // result becomes stopped.
                if (stopped()) break;
                std::string message = e.what();
                // Another attempt cannot restore a login. This check and the timeout check below
                // recognise the messages thrown by wait_manage_page_ready by their wording, so the
                // texts must change together.
                if (message.find("登录已失效") != std::string::npos) throw;
                bool retry = is_transient_page_error(e) || message.find("加载超时") != std::string::npos;
                if (!retry || attempt == 3) throw;
                log_line(scan, "第 " + std::to_string(attempt) + " 次加载被刷新或网络响应超时，正在重建独立浏览器会话后继续重试");
                // The old browser must be gone first, because the new one starts on the same
                // profile directory and port.
                close_browser(scan);
                pause(timings.retry_pause * attempt);
                scan.page = open_browser(scan);
            }
        }
        enrich_review_details(scan, records);
        std::vector<Record> kept;
        for (auto& r : records)
            if (violation_type_enabled(settings, text_of(r, "risk_type"))) kept.push_back(std::move(r));
        // Counts only works whose type is enabled in the settings, not every abnormal card that
        // was read.
        risk_count = static_cast<int>(kept.size());
        // deleted is passed by reference, so deletions made before an exception still reach the
        // handler below.
        handle_records(scan, kept, settings, deleted);
        result.result = std::string(stopped() ? SCAN_STOPPED : SCAN_DONE);
        record_store_.record_scan(account.name, result.result, risk_count);
        close_browser(scan);
        result.risk_count = risk_count;
        result.auto_deleted = deleted;
        return result;
    } catch (const std::exception& e) {
        close_browser(scan);
        result.risk_count = risk_count;
        if (stopped()) {
            // A stop cuts page calls short; what was handled until then stays stored and counted.
            result.result = SCAN_STOPPED;
            result.auto_deleted = deleted;
            record_store_.record_scan(account.name, result.result, risk_count);
            return result;
        }
        result.result = SCAN_FAILED;
        result.error = error_text(e);
        record_store_.record_scan(account.name, result.result, risk_count, result.error);
        log_line(scan, "巡检异常：" + result.error);
        return result;
    }
}

Page ViolationMonitorService::open_browser(Scan& scan) {
    // Like a publishing run: the account's proxy must have passed its saved check, else no browser at all
    // (never a direct connection).
    ProxyValidation proxies(config_store_);
    ProfileLaunch launch;
    launch.name = scan.account.name;
    launch.profile_dir = scan.account.profile_dir;
    launch.port = scan.account.port;
    launch.headless = true;
    launch.devtools_pipe = true;  // only this scan drives it: no port that another local user could reach
    launch.proxy_args = proxies.proxy_args(scan.account);
    launch.chrome = chrome_path();
    Page page = open_profile_browser(launch, log_);
    {
        // The same mutex guards the cancel in stop(), so handing over the token and cancelling it
        // cannot overlap.
        std::lock_guard lock(token_mutex_);
        page.set_cancellation(token_);
    }
    page.set_auto_handle_alert(true, true);
    return page;
}

// Swallows every error because it also runs inside scan_account's handler, where a new exception
// would hide the first. The profile's Chrome is closed even when there is no page, which covers an
// open_browser that failed halfway.
void ViolationMonitorService::close_browser(Scan& scan) {
    if (scan.page) {
        try {
            scan.page->quit();
        } catch (...) {
        }
        scan.page.reset();
    }
    try {
        close_profile_chrome(scan.account.profile_dir);
    } catch (...) {
    }
}

std::string ViolationMonitorService::open_manage_page(Scan& scan) {
    scan.page->get(manage_url(), 0, timings.navigation);
    return wait_manage_page_ready(scan, timings.page_ready);
}

// Polls until the page looks usable in two polls running, then returns its text. Usable means the
// document is at least interactive and shows either a card or one of the known list captions, so
// an account without works also passes.
std::string ViolationMonitorService::wait_manage_page_ready(Scan& scan, std::chrono::seconds timeout) {
    auto& page = *scan.page;
    // A timeout below five seconds is raised to five.
    auto deadline = std::chrono::steady_clock::now() + std::max<std::chrono::seconds>(5s, timeout);
    int stable = 0;
    std::string body;
    std::exception_ptr last_error;
    while (std::chrono::steady_clock::now() < deadline && !stopped()) {
        bool login = false;
        try {
            auto state = page.run_js_with(work_list_js::PAGE_STATE, nlohmann::json::array());
            std::string ready = state.value("ready", "");
            body = state.value("body", "");
            login = creator_login_required(page.url(), body);
            if (!login) {
                bool cards = false;
                try {
                    page.ele(CARD_LOCATOR, 1s);
                    cards = true;
                } catch (const DevToolsError& e) {
                    if (e.kind() != DevToolsError::Kind::NotFound) throw;
                }
                bool has_result = cards || body.find("暂无作品") != std::string::npos ||
                                  body.find("全部作品") != std::string::npos || body.find("作品管理") != std::string::npos;
                if ((ready == "interactive" || ready == "complete") && has_result) {
                    // One good poll is not enough, as the page may still reload itself; a poor
                    // poll or a transient error in between starts the count again.
                    if (++stable >= 2) return body;
                } else {
                    stable = 0;
                }
            }
        } catch (const std::exception& e) {
            stable = 0;
            // Kept so that, once the deadline has passed, the caller gets the real transient error
            // and can decide to retry.
            last_error = std::current_exception();
            if (!is_transient_page_error(e)) throw;
        }
        // Thrown outside the try block so that the handler above cannot take it for a transient
        // error and go on polling.
        if (login) throw ScanError("账号登录已失效，请在账号中心重新扫码登录");
        if (pause(timings.poll_pause)) break;
    }
    // A stop is not an error here: the text read so far is returned and the caller checks for the
    // stop itself.
    if (stopped()) return body;
    if (last_error) std::rethrow_exception(last_error);
    throw ScanError(scan.account.name + " 的作品管理页加载超时");
}

// Reads the cards now on the page, scrolls a step and reads again, merging the passes by work_key,
// since neighbouring passes can show the same cards. Ends at the limit, after 100 passes, on a
// stop or when the list stops growing.
std::vector<ViolationMonitorService::Record> ViolationMonitorService::collect_cards(Scan& scan, int limit) {
    auto& page = *scan.page;
    std::set<std::string> keys;
    std::vector<Record> risky;
    std::map<std::string, size_t> index;
    int stagnant = 0, passes = 0;
    size_t previous = 0;
    // Counts every distinct card examined, harmless ones included. A limit of 0 is full from the
    // start, so nothing is read.
    auto full = [&] { return static_cast<int>(keys.size()) >= limit; };
    while (!full() && stagnant < 3 && passes < 100 && !stopped()) {
        ++passes;
        auto payloads = page.run_js_with(work_list_js::CARD_PAYLOADS, nlohmann::json::array());
        for (auto& item : payloads.is_array() ? payloads : nlohmann::json::array()) {
            auto payload = CardPayload::from_json(item);
            if (!payload) continue;
            auto record = card_record(*payload, scan.who);
            auto key = text_of(record, "work_key");
            keys.insert(key);
            if (auto match = classify_risk(text_of(record, "raw_status") + "\n" + payload->text)) {
                record["risk_type"] = match->risk_type;
                record["reason"] = match->reason;
                record.erase("_card_text");
                auto it = index.find(key);
                if (it == index.end()) {
                    index[key] = risky.size();
                    risky.push_back(record);
                } else {
                    // A later reading of the same work replaces the earlier one but keeps its
                    // place in the list.
                    risky[it->second] = record;
                }
            }
            if (full()) break;
        }
        if (keys.size() == previous) {
            // Three passes running without a new card mean the end of the list: totals of 20, 40,
            // 40, 40, 40 stop after the fifth pass.
            ++stagnant;
        } else {
            stagnant = 0;
            previous = keys.size();
        }
        if (full() || stagnant >= 3) break;
        try {
            page.run_js_with(work_list_js::SCROLL_STEP, nlohmann::json::array());
        } catch (const std::exception&) {
            break;  // the list cannot be scrolled further: keep what was read
        }
        if (pause(timings.pass_pause)) break;
    }
    log_line(scan, "已排查 " + std::to_string(std::min<size_t>(keys.size(), static_cast<size_t>(limit))) +
                       " 条作品，识别到 " + std::to_string(risky.size()) + " 条异常状态");
    return risky;
}

// Searches the list again from the top for the card of a stored record, because elements from the
// collecting passes are not kept. Returns the first match of the pass that finds one, with the
// number of matches in that pass, or an empty result when the list ends or 50 passes are used up.
ViolationMonitorService::FoundCard ViolationMonitorService::find_card(Scan& scan, const Record& record) {
    auto& page = *scan.page;
    try {
        page.run_js_with(work_list_js::SCROLL_TOP, nlohmann::json::array());
    } catch (const std::exception&) {
    }
    pause(400ms);
    auto key = text_of(record, "work_key");
    // Without a URL the key alone may not find the work again, so an equal title and publish time
    // also count as a match.
    bool by_content = text_of(record, "work_url").empty();
    std::string previous_answer;
    int repeats = 0;
    for (int pass = 0; pass < 50; ++pass) {
        try {
            page.ele(CARD_LOCATOR, 2s);
        } catch (const std::exception& e) {
            // No card within the wait is acceptable: the pass finds nothing and scrolls on.
            if (!is_not_found(e)) throw;
        }
        FoundCard found;
        for (auto& element : page.eles(CARD_LOCATOR)) {
            auto payload = CardPayload::from_json(element.run_js(work_list_js::CARD_PAYLOAD_OF_THIS));
            if (!payload) continue;
            auto seen = card_record(*payload, scan.who);
            bool match = text_of(seen, "work_key") == key ||
                         (by_content && text_of(seen, "work_title") == text_of(record, "work_title") &&
                          text_of(seen, "publish_time") == text_of(record, "publish_time"));
            if (!match) continue;
            if (!found.element) {
                found.element = element;
                found.payload = *payload;
            }
            // Counting goes on after the first match so that delete_work can refuse an ambiguous
            // one.
            ++found.matches;
        }
        if (found.element) return found;
        auto answer = page.run_js_with(work_list_js::SCROLL_STEP, nlohmann::json::array());
        std::string text = answer.is_string() ? answer.get<std::string>() : answer.dump();
        pause(timings.pass_pause);
        // An unchanged scroll answer means the list no longer moves. Answers A, B, B, B stop at
        // the third B; the first pass is left out because it has no earlier answer to compare
        // with.
        if (pass > 0 && text == previous_answer) {
            if (++repeats >= 2) break;
        } else {
            repeats = 0;
        }
        previous_answer = text;
    }
    return {};
}

void ViolationMonitorService::enrich_review_details(Scan& scan, std::vector<Record>& records) {
    size_t n = 0;
    for (auto& record : records) {
        ++n;
        if (stopped()) break;
        // Only cards offering the details link have a dialog to read; the others keep the reason
        // found during classification.
        if (text_of(record, "raw_status").find("查看详情") == std::string::npos) continue;
        log_line(scan, "正在读取第 " + std::to_string(n) + "/" + std::to_string(records.size()) + " 条异常作品的审核详情");
        record["reason"] = read_review_detail(scan, record);
    }
}

// Finds the card again, opens its review dialog and takes the reason from the dialog's text. When
// that does not work, the reason already in the record is returned, so a missing dialog does not
// cost the record.
std::string ViolationMonitorService::read_review_detail(Scan& scan, Record& record) {
    auto fallback = text_of(record, "reason");
    // Ignores errors, since it also runs while another exception is being handled.
    auto close = [&] {
        try {
            scan.page->run_js_with(work_list_js::CLOSE_REVIEW_DIALOG, nlohmann::json::array());
        } catch (...) {
        }
    };
    for (int attempt = 1; attempt <= 2; ++attempt) {
        try {
            auto found = find_card(scan, record);
            if (!found.element) {
                log_line(scan, "没有重新定位到异常作品，暂时保留卡片状态说明");
                return fallback;
            }
            // The page's texts reach the script as arguments only.
            auto args = nlohmann::json::array(
                {text_of(record, "publish_time"), text_of(record, "work_title"), text_of(record, "risk_type")});
            auto clicked = scan.page->run_js_with(work_list_js::CLICK_REVIEW_DETAIL, args);
            if (!(clicked.is_boolean() && clicked.get<bool>())) {
                log_line(scan, "异常作品没有可用的查看详情入口，暂时保留卡片状态说明");
                return fallback;
            }
            std::string text;
            auto deadline = std::chrono::steady_clock::now() + 8s;
            while (!stopped()) {
                auto value = scan.page->run_js_with(work_list_js::REVIEW_DIALOG_TEXT, nlohmann::json::array());
                text = value.is_string() ? value.get<std::string>() : "";
                // Both captions must be there before the dialog counts as loaded. At the deadline,
                // whatever text has arrived is used.
                if (text.find("审核结果") != std::string::npos && text.find("违规原因") != std::string::npos) break;
                if (std::chrono::steady_clock::now() >= deadline || pause(400ms)) break;
            }
            auto summary = extract_review_summary(text, fallback);
            if (!trim(text).empty())
                record["raw_status"] = trim(text_of(record, "raw_status") + "\n" + text);
            else
                log_line(scan, "审核通知弹窗未在限定时间内加载，暂时保留卡片状态说明");
            close();
            pause(350ms);
            return summary;
        } catch (const std::exception& e) {
            close();
            if (attempt == 2 || !is_transient_page_error(e) || stopped()) {
                log_line(scan, "读取作品审核详情失败，保留卡片状态：" + error_text(e));
                return fallback;
            }
            log_line(scan, "详情页发生自动刷新，正在重新加载后重试");
            // The reload puts the list back for the second attempt. An error in it is not caught
            // here and goes on to scan_account.
            open_manage_page(scan);
        }
    }
    return fallback;
}

// Stores every record before acting on it, so a find is kept even if its deletion fails. Deletion
// is then held back by the surge guard, the limit per scan and the daily limit, in that order, and
// each refusal is written to the record as its state.
int ViolationMonitorService::handle_records(Scan& scan, std::vector<Record>& records,
                                            const ViolationSettings& settings, int& deleted) {
    int once_limit = int_setting(settings, "once_limit", 5);
    int daily_limit = int_setting(settings, "daily_limit", 20);
    bool save = bool_setting(settings, "save_evidence", true);
    // Looks at all records, not only those due for deletion. With the default limit of 5, five
    // records go ahead and six block every deletion of this scan.
    bool surge = bool_setting(settings, "surge_pause", true) && static_cast<int>(records.size()) > once_limit;
    if (surge)
        log_line(scan, "一次发现 " + std::to_string(records.size()) +
                           " 条异常，超过单次处置上限；已触发激增保护，本次只留记录不自动删除");
    // Read once before the loop, so this scan's own deletions are added below. With 18 earlier
    // actions and a limit of 20, two deletions go through and the third is refused, as 18 + 2
    // reaches 20.
    int today = record_store_.daily_auto_actions(scan.account.name);
    for (auto& record : records) {
        if (stopped()) break;
        auto risk = text_of(record, "risk_type");
        auto title = text_of(record, "work_title");
        auto action = violation_action(settings, risk);
        record["rule_action"] = action;
        record["handling_status"] = std::string(action == ACTION_DELETE   ? HANDLING_PENDING
                                                : action == ACTION_REVIEW ? HANDLING_REVIEW
                                                                          : HANDLING_RECORDED);
        record["action_result"] = "";
        auto id = record_store_.upsert_record(stored_form(record));
        log_line(scan, "发现异常：" + risk + " / " + title + "；规则动作：" + action);
        if (action != ACTION_DELETE) continue;
        if (surge) {
            record_store_.update_action(id, std::string(HANDLING_SURGE), std::string(RESULT_SURGE));
            continue;
        }
        // Takes effect only with surge_pause off; with it on, a list long enough to get here has
        // already set surge.
        if (deleted >= once_limit) {
            record_store_.update_action(id, std::string(HANDLING_ONCE_LIMIT), std::string(RESULT_ONCE_LIMIT));
            continue;
        }
        if (today + deleted >= daily_limit) {
            record_store_.update_action(id, std::string(HANDLING_DAILY_LIMIT), std::string(RESULT_DAILY_LIMIT));
            continue;
        }
        // Must come before the deletion, after which the card can no longer be shown. An empty
        // path, when evidence is off or the screenshot failed, does not stop the deletion.
        std::string evidence = save ? save_evidence(scan, record) : "";
        auto [ok, outcome] = delete_work(scan, record);
        if (ok) {
            // Only a deletion confirmed after a reload uses up the limits.
            ++deleted;
            record_store_.update_action(id, std::string(HANDLING_DELETED), outcome, evidence);
            log_line(scan, "已删除异常作品：" + title);
        } else {
            record_store_.update_action(id, std::string(HANDLING_FAILED), outcome, evidence);
            log_line(scan, "作品未删除：" + outcome);
        }
    }
    return deleted;
}

std::string ViolationMonitorService::save_evidence(Scan& scan, const Record& record) {
    auto root = app_dir_ / "assets" / "违规监控证据";
    auto folder = root / local_now("%Y-%m-%d") / evidence_folder_name(scan.account.name);
    // Outside the try block: unlike a failed screenshot, a folder that cannot be created raises an
    // error, and the deletion that would follow does not run.
    std::filesystem::create_directories(folder);
    auto file = folder / (local_now("%H%M%S") + "_" + text_of(record, "work_key").substr(0, 10) + ".png");
    try {
        scan.page->screenshot_full_page(file);
    } catch (const std::exception& e) {
        log_line(scan, std::string("留证截图失败，不影响记录保存：") + e.what());
        return "";
    }
    std::error_code ec;
    return std::filesystem::exists(file, ec) ? file.string() : "";
}

// Deletes one work and answers whether that was confirmed, with the text to store. The card must
// be found, be the only match and still show the recorded risk type before anything is clicked;
// afterwards the list is reloaded and searched again.
std::pair<bool, std::string> ViolationMonitorService::delete_work(Scan& scan, const Record& record) {
    auto& page = *scan.page;
    // Errors while locating the card leave this function: nothing has been clicked.
    auto found = find_card(scan, record);
    if (!found.element) return {false, "没有重新定位到对应作品，未执行删除"};
    if (found.matches > 1)
        return {false, "页面上有 " + std::to_string(found.matches) + " 个作品与该记录相同，无法确认要删除哪一个，未执行删除"};
    auto risk = text_of(record, "risk_type");
    // Classifies the card as it reads now, since its status may have changed since it was
    // collected.
    auto again = classify_risk(found.payload.status + "\n" + found.payload.text);
    if (!again || again->risk_type != risk)
        return {false, "重新定位到的作品没有显示“" + risk + "”状态，未执行删除"};
    try {
        std::optional<Element> button;
        try {
            // Looked up inside the card, so that another work's button cannot be hit; the
            // confirmation is looked up on the whole page.
            button = found.element->ele("text=删除作品", 2s);
        } catch (const std::exception& e) {
            if (!is_not_found(e)) throw;
            return {false, "作品卡片没有删除作品按钮"};
        }
        button->click();
        pause(500ms);
        std::optional<Element> confirm;
        try {
            confirm = page.ele("text=确定", 3s);
        } catch (const std::exception& e) {
            if (!is_not_found(e)) throw;
            return {false, "删除确认框未出现"};
        }
        confirm->click();
        pause(2s);
        // The confirmation was clicked but the result has not been checked, so the work is not
        // reported as deleted.
        if (stopped()) return {false, "收到停止请求"};
    } catch (const std::exception& e) {
        if (stopped()) return {false, "收到停止请求"};
        return {false, "删除操作失败：" + error_text(e)};
    }
    try {
        page.reload();
        pause(2s);
        // Success means that the work is missing from the reloaded list; a click that went through
        // proves nothing by itself.
        if (find_card(scan, record).element) return {false, "已确认删除，但刷新后作品仍在列表中，未计为删除成功"};
    } catch (const std::exception& e) {
        if (stopped()) return {false, "收到停止请求"};
        return {false, std::string("删除后复核失败，未计为删除成功：") + e.what()};
    }
    // A search cut short by a stop also finds no card, so its empty result must not count as proof
    // of deletion.
    if (stopped()) return {false, "收到停止请求"};
    return {true, "已删除并通过刷新复核"};
}

}  // namespace qv
