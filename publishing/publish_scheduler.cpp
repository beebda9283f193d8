/*
 * Publishes the task rows of one or more accounts. run builds an input per account and shares the
 * inputs out over threads; _run_account filters the rows, opens the browser, checks the login and
 * walks the rows; publish_row posts one row and judges the result with decide_attempt. The journal
 * entry must be on disk before the submit click, and a recorded success closes it, so a later run
 * can look for a lost post first. Threads share the stop and pause signals, the stores and the
 * profile sets under active_profiles_lock_.
 */
#include "publishing/publish_scheduler.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <future>
#include <random>
#include <thread>

#include "core/base/platform_config.h"
#include "core/base/service_constants.h"
#include "platform/path_inside.h"
#include "publishing/attempt_decision.h"
#include "publishing/publish_failure.h"
#include "publishing/row_text.h"
#include "core/workbooks/publish_schedule.h"

namespace qv {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {
// Key under which publish_row puts the local file path into the row it hands to the automation.
constexpr std::string_view MEDIA_HEADER = "视频/图片路径(必填)";
// Used wherever a click may have produced a post that was not found: the operator is told to look
// in the creator centre before starting the row again.
constexpr std::string_view NOT_CONFIRMED_ADVICE =
    "请先进入创作者中心确认该视频是否进入审核。若未发布，再切换可视模式重试；若已进入审核，请勿重复启动该行。";

// The wall clock and not a steady one, because the value goes into the journal and is used again
// by later runs, where a steady reading would have no meaning.
double wall_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string file_name_of(const std::string& path) { return fs::path(path).filename().string(); }

// Has to give the same text as resolved_path_text in the records store, or latest_for_task would
// not find what is recorded under this key. A failure in fs::absolute throws; only a failure to
// resolve falls back to the normalised path.
std::string resolved_text(const fs::path& path) {
    std::error_code ec;
    auto r = fs::weakly_canonical(fs::absolute(path), ec);
    return ec ? fs::absolute(path).lexically_normal().string() : r.string();
}

// A copy of the settings' declared list value, or an empty list.
bool setting_true(const json& settings, const char* key) {
    // The flag may be stored as a boolean, a number or text: true, 2, "1" and " True " count as
    // true, while a missing key, null, a list, "yes" and "TRUE" count as false.
    if (!settings.is_object() || !settings.contains(key)) return false;
    const auto& v = settings[key];
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0;
    if (v.is_string()) {
        auto t = trim_text(v.get<std::string>());
        return t == "true" || t == "True" || t == "1";
    }
    return false;
}
}  // namespace

// State that one account run carries from row to row. It lives on the stack of _run_account and is
// used by that thread, so it needs no lock. page and adapter are borrowed from locals there that
// outlive it.
struct PublishScheduler::RowContext {
    std::string name;
    std::string profile;
    fs::path task_path;
    std::string task_path_text;  // absolute, links resolved: the records' and the journal's key
    std::set<int> retry_rows;    // rows the operator asked to post again
    json task_settings;
    // Starts from the stored progress of the whole task, so it can hold row ids of other accounts.
    std::set<int> completed;
    int total = 0;
    // Used for the daily limit, while turn_success is held against the cap per turn;
    // count_published raises both together.
    int success = 0;
    int turn_success = 0;
    // Marker of the newest work confirmed in this run, handed to the next look at the work list;
    // empty until a post is confirmed.
    std::string last_marker;
    PublishPage* page = nullptr;
    LegacyAdapter* adapter = nullptr;
    json task_record;
    // Becomes the error of the account's result when a row fails.
    std::optional<PublishFailureReport> last_failure;
};

// The records store is built from app_dir_, and members are initialised in the order of their
// declaration, so app_dir_ has to be declared before it. Building the store creates the assets
// folder and can throw.
PublishScheduler::PublishScheduler(fs::path app_dir, SchedulerStore& store, LogFn log, std::optional<json> proxy)
    : proxy_override(std::move(proxy)),
      app_dir_(std::move(app_dir)),
      store_(store),
      log_(std::move(log)),
      publish_record_store_(app_dir_ / "assets" / "publish_records.db") {}

void PublishScheduler::log_line(const std::string& name, const std::string& text) {
    if (log_) log_("【" + name + "】" + text);
}

// Called once the browser is open: from then on a stop can find the profile and close it.
void PublishScheduler::add_active(const std::string& profile) {
    std::lock_guard lock(active_profiles_lock_);
    active_profiles_.insert(profile);
}

void PublishScheduler::remove_active(const std::string& profile) {
    std::lock_guard lock(active_profiles_lock_);
    active_profiles_.erase(profile);
}

// Closes every active browser, including one that is still confirming a submitted post;
// request_stop spares those.
void PublishScheduler::stop() {
    // The copy comes first: once the flag is set the run may drop its profile before closing the browser.
    std::vector<std::string> profiles;
    {
        std::lock_guard lock(active_profiles_lock_);
        profiles.assign(active_profiles_.begin(), active_profiles_.end());
    }
    // Stop is set before pause is cleared, so a run released from its pause already sees the stop
    // and does not begin another row.
    stop_event->set();
    pause_event->clear();
    // Done outside the lock, so that a run ending at this moment can still take its profile out of
    // the set.
    for (const auto& p : profiles)
        if (browser) browser->close_profile(p);
}

// Returns on a stop as well as on a resume, so callers have to test stop_event afterwards.
void PublishScheduler::wait_if_paused() {
    while (pause_event->is_set() && !stop_event->is_set()) std::this_thread::sleep_for(200ms);
}

// Returns true after the full wait and false on a stop. Paused time is not counted: with 60 s to
// wait and a pause after 20 s, another 40 s follow the resume.
bool PublishScheduler::_wait_publish_interval(const std::string& name, int seconds, std::pair<int, int> range) {
    if (seconds <= 0) return !stop_event->is_set();
    if (on_idle) on_idle();
    log_line(name, "发布间隔倒计时：等待 " + std::to_string(seconds) + " 秒后开始下一个视频发布（任务设置 " +
                       std::to_string(range.first) + "-" + std::to_string(range.second) + " 秒）");
    using Clock = std::chrono::steady_clock;
    auto remaining = std::chrono::duration<double>(seconds);
    auto mark = Clock::now();
    while (remaining.count() > 0) {
        if (stop_event->is_set()) return false;
        if (pause_event->is_set()) {
            wait_if_paused();
            // Restarting the mark keeps the length of the pause out of the next subtraction.
            mark = Clock::now();
            continue;
        }
        // Short slices let a pause be noticed within about half a second.
        auto slice = std::min<std::chrono::duration<double>>(remaining, 500ms);
        // The cast cuts fractions: a remainder of 0.4 ms would become a wait of 0 ms and the loop
        // would spin, hence the extra millisecond.
        if (stop_event->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(slice) + 1ms)) return false;
        auto now = Clock::now();
        // Subtracts the time that really passed and not the slice, so late wake-ups do not add up
        // to a longer interval.
        remaining -= std::max<std::chrono::duration<double>>(now - mark, 0s);
        mark = now;
    }
    return true;
}

// The override given at construction wins over the binding of the account.
std::optional<ProxyEndpoint> PublishScheduler::launch_proxy(const json& account) {
    if (proxy_override) return ProxyEndpoint::from_json(*proxy_override);
    auto id = store_.effective_proxy_id(account);
    // No bound id means a direct connection. An id that matches no stored proxy is a different
    // case and throws below.
    if (!id || id->empty()) return std::nullopt;
    for (auto& p : store_.proxies())
        if (p.proxy_id == *id) return p;
    // Fail closed: a binding to a proxy that is gone never becomes a direct connection.
    throw std::runtime_error("账号分组绑定的代理IP已经不存在，已阻止使用本机直连发布。");
}

// Progress is keyed by the workbook's file name, the same key _run_account reads it back with.
void PublishScheduler::report_progress(const fs::path& task_path, const std::set<int>& completed, int total) {
    store_.set_task_progress(task_path.filename().string(), completed, total);
}

// An account whose workbook does not exist is logged and skipped, so there can be fewer results
// than accounts.
std::vector<AccountRunResult> PublishScheduler::run(const RunRequest& rq) {
    std::vector<AccountRunInput> inputs;
    for (const auto& account : rq.accounts) {
        std::string name = row_cell_text(account, "name");
        // Without a common task path each account has its own workbook: account A uses A.xlsx in
        // the task folder.
        fs::path workbook = rq.task_path ? *rq.task_path : rq.task_dir / (name + ".xlsx");
        if (!fs::exists(workbook)) {
            log_line(name, "未找到任务表：" + workbook.filename().string());
            continue;
        }
        AccountRunInput in;
        in.account = account;
        in.task_path = workbook;
        in.headless = rq.headless;
        in.dry_run = rq.dry_run;
        in.max_items = rq.max_items_per_account;
        in.daily_limit = rq.daily_limit;
        in.published_today = rq.published_today;
        in.task_rows = rq.task_rows;
        in.task_settings = rq.task_settings.is_object() ? rq.task_settings : json::object();
        inputs.push_back(std::move(in));
    }
    const int max_workers = rq.max_workers;
    std::vector<AccountRunResult> results;
    // A single account runs on the caller's thread, and its exception goes straight to the caller.
    if (inputs.size() == 1) {
        results.push_back(_run_account(inputs.front()));
        return results;
    }
    // Several accounts share this object's signals and stores; results in the order the runs finish.
    std::mutex mutex;
    // After the first error no further account is started, but those already running finish. The
    // error is then rethrown and the collected results are not returned.
    std::exception_ptr first_error;
    size_t next = 0;
    std::vector<std::thread> pool;
    // A worker count of 0 is raised to 1, and there are no more threads than inputs: 8 workers for
    // 3 accounts make 3 threads.
    int width = std::max(1, max_workers);
    for (int w = 0; w < width && w < static_cast<int>(inputs.size()); ++w) {
        pool.emplace_back([&] {
            for (;;) {
                size_t mine;
                {
                    std::lock_guard lock(mutex);
                    // Tested under the lock that also guards next, so two threads cannot take the
                    // same account.
                    if (next >= inputs.size() || first_error) return;
                    mine = next++;
                }
                try {
                    // Runs without the lock; holding it here would make the accounts run one after
                    // another.
                    auto r = _run_account(inputs[mine]);
                    std::lock_guard lock(mutex);
                    results.push_back(std::move(r));
                } catch (...) {
                    std::lock_guard lock(mutex);
                    if (!first_error) first_error = std::current_exception();
                }
            }
        });
    }
    // The threads use this function's locals by reference, so they must all end before it returns
    // or throws.
    for (auto& t : pool) t.join();
    if (first_error) std::rethrow_exception(first_error);
    return results;
}

// The checks that can end a run early come before the browser is opened, so an account with
// nothing to do starts none. A dry run leaves out the completion and daily limit checks and posts
// nothing.
AccountRunResult PublishScheduler::_run_account(const AccountRunInput& in) {
    const std::string name = row_cell_text(in.account, "name");
    const std::string profile = row_cell_text(in.account, "profile_dir");
    AccountRunResult result;
    result.account = name;

    std::vector<json> rows;
    // Rows given with the request win over reading the workbook; with neither rows nor a reader
    // the run throws.
    if (in.task_rows) rows = *in.task_rows;
    else if (read_task) rows = read_task(in.task_path);
    else throw std::runtime_error("任务表读取功能不可用：" + in.task_path.filename().string());
    json settings = in.task_settings.is_object() ? in.task_settings : json::object();
    // In this mode the rows get publish times from the settings, and the daily limit is not
    // applied.
    const bool timed = trim_text(row_cell_text(settings, "publish_mode")) == "定时发布";
    const auto range = parse_publish_interval(settings.contains("interval") ? settings["interval"] : json(nullptr));
    // A limit of 0 or below counts as 1.
    const int daily_limit = std::max(1, in.daily_limit);
    const std::string task_name = in.task_path.filename().string();

    if (rows.empty()) return result;

    // Progress, records, journal and retries all use the id from task_row_index, not the position
    // in the loop.
    std::vector<int> ids;
    for (size_t i = 0; i < rows.size(); ++i)
        if (TaskRowView(rows[i]).trimmed_account() == name)
            ids.push_back(static_cast<int>(task_row_index(rows[i], static_cast<long long>(i))));
    // A list in the settings narrows the run to the rows it names: ids 0, 1, 2 with the list "1",
    // "x" leave only 1. Entries that name no row are ignored, an empty list leaves nothing to do,
    // and a missing list filters nothing.
    std::set<int> retry_rows;
    if (settings.contains("retry_row_indices") && settings["retry_row_indices"].is_array()) {
        for (const auto& v : settings["retry_row_indices"])
            if (auto id = retry_row_index(v)) retry_rows.insert(*id);
        std::erase_if(ids, [&](int id) { return !retry_rows.count(id); });
    }
    if (ids.empty()) {
        log_line(name, "任务表中没有分配给该账号的内容");
        result.no_assigned_rows = true;
        return result;
    }
    const std::set<int> own(ids.begin(), ids.end());
    // Counted over the whole table, because progress is stored for the task and not for each
    // account.
    const int total = static_cast<int>(task_rows_total(rows));
    auto progress = store_.task_progress(task_name, total);
    std::set<int> completed(progress.completed.begin(), progress.completed.end());
    // Goes through the account's own ids, as completed may contain ids of other accounts and its
    // size would say nothing here.
    auto remaining_count = [&] {
        return static_cast<int>(std::count_if(own.begin(), own.end(), [&](int id) { return !completed.count(id); }));
    };

    if (!in.dry_run) {
        // Stored before any post, so the progress carries the current total even if this run ends
        // at once.
        report_progress(in.task_path, completed, total);
        if (remaining_count() == 0) {
            log_line(name, "任务已全部发布，无未发内容");
            result.already_completed = true;
            return result;
        }
        if (!timed && in.published_today >= daily_limit) {
            log_line(name, "本任务今日已发布 " + std::to_string(in.published_today) + " 条，已达到本任务每天 " +
                               std::to_string(daily_limit) + " 条上限，今天不再执行本任务剩余内容");
            result.daily_limit_reached = true;
            result.published_today = in.published_today;
            result.daily_limit = daily_limit;
            return result;
        }
        // Has to come before the log below, which reads the publish times that this step works
        // out.
        rows = apply_task_publish_timing(rows, name, settings, std::set<long long>(completed.begin(), completed.end()));
        if (timed) {
            // Collected for the log line alone, in row order and without the completed rows.
            std::vector<std::string> times;
            for (size_t i = 0; i < rows.size(); ++i) {
                int id = static_cast<int>(task_row_index(rows[i], static_cast<long long>(i)));
                if (own.count(id) && !completed.count(id)) times.push_back(TaskRowView(rows[i]).publish_time());
            }
            if (!times.empty())
                log_line(name, "已按基于时刻规则生成 " + std::to_string(times.size()) + " 个定时发布时刻；首条 " +
                                   times.front() + "，末条 " + times.back());
        }
    }

    log_line(name, "启动账号会话，分配任务 " + std::to_string(ids.size()) + " 条");
    // The browser is driven over a pipe of its own, so no DevTools port is worth naming here.
    log_line(name, std::string("正在连接独立浏览器（") + (in.headless ? "无窗口" : "可视") + "模式）");
    if (!browser) throw std::runtime_error("浏览器控制模块不可用，无法连接账号浏览器。");
    // launch_proxy is evaluated before the call, so a broken proxy binding throws before a browser
    // is started.
    auto page = browser->open(in.account, in.headless, launch_proxy(in.account), log_);
    add_active(profile);
    // Set before the first navigation, so dialogs are handled from the first page on.
    page->accept_dialogs();
    log_line(name, "浏览器连接成功，正在打开快手发布页面");
    page->navigate(CREATOR_PUBLISH_URL(), 20s);
    log_line(name, "发布页面已打开");

    // The navigation returns before the page has loaded: only a page that shows the publish form or a
    // login marker tells anything about the login, and an unreadable page changes nothing stored.
    auto state = page->wait_publish_page(20s);
    if (state == PublishPageState::LoginRequired) {
        // The throw leaves the run here, so the browser is closed and the profile dropped first.
        page->quit();
        remove_active(profile);
        throw CreatorLoginRequired("账号登录已失效，请重新扫码登录。");
    }
    if (state == PublishPageState::Ready) {
        json updated = in.account;
        updated["status"] = "登录正常";
        updated["status_detail"] = "发布任务已验证创作者中心登录正常";
        store_.upsert_account(updated);
    } else {
        log_line(name, "发布页面暂未显示发布表单或登录提示，账号登录状态保持不变");
    }

    // Ends before the adapter, the journal and the rows come into play; what was tested is the
    // browser, the proxy and the page.
    if (in.dry_run) {
        std::string title = page->title();
        page->quit();
        remove_active(profile);
        log_line(name, "安全测试通过：已打开发布页（" + title + "）");
        result.dry_run = true;
        return result;
    }

    log_line(name, "登录验证通过；不预读作品列表，仅在每条提交后读取第一条非置顶作品进行核验");
    fs::create_directories(app_dir_ / "assets");
    // Append mode lets several account runs write to the same file without overwriting each other,
    // and O_CLOEXEC keeps the descriptor out of child processes. A failed open gives -1, which the
    // close after the loop skips.
    int log_fd = ::open((app_dir_ / "assets" / "运行日志.txt").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    LegacyAdapter adapter(log_, log_fd);
    RowContext ctx;
    ctx.name = name;
    ctx.profile = profile;
    ctx.task_path = in.task_path;
    ctx.task_path_text = resolved_text(in.task_path);
    ctx.retry_rows = retry_rows;
    ctx.task_settings = settings;
    ctx.completed = completed;
    ctx.total = total;
    ctx.page = page.get();
    ctx.adapter = &adapter;
    ctx.task_record = {{std::string(ACCOUNT_NAME_HEADER), name}};
    bool limit_hit = false;
    int failed = 0;
    std::mt19937 rng(std::random_device{}());

    // Adds this run's posts to the number that came with the request: with a limit of 5 and 3
    // already published, it turns true at the second success.
    auto limit_reached = [&] { return !timed && in.published_today + ctx.success >= daily_limit; };
    for (size_t i = 0; i < rows.size(); ++i) {
        int id = static_cast<int>(task_row_index(rows[i], static_cast<long long>(i)));
        // publish_row adds to ctx.completed, so a second table row with the same id is skipped
        // once the first is published.
        if (!own.count(id) || ctx.completed.count(id)) continue;
        if (limit_reached()) {
            limit_hit = true;
            log_line(name, "本任务今日累计已发布 " + std::to_string(in.published_today + ctx.success) + " 条，达到每天 " +
                               std::to_string(daily_limit) + " 条上限，剩余内容明天可继续");
            break;
        }
        // Pauses take effect between rows. The stop test must follow, since a stop also ends the
        // pause.
        wait_if_paused();
        if (stop_event->is_set()) break;
        auto outcome = publish_row(ctx, rows[i], id);
        if (outcome == RowOutcome::Stopped) break;
        // One failed row ends the account's run, and the rows after it stay unpublished for a
        // later run.
        if (outcome == RowOutcome::Failed) {
            failed = 1;
            break;
        }
        // The wait is worth making only when another row will follow it in this run.
        bool rows_left = std::any_of(own.begin(), own.end(), [&](int x) { return !ctx.completed.count(x); });
        if (rows_left && !limit_reached()) {
            // Both ends are included; the distribution requires first not to exceed second, so the
            // parsed range must be in order.
            int seconds = std::uniform_int_distribution<int>(range.first, range.second)(rng);
            if (!_wait_publish_interval(name, seconds, range)) break;
        }
        if (limit_reached()) {
            limit_hit = true;
            log_line(name, "本任务今日累计已发布 " + std::to_string(in.published_today + ctx.success) + " 条，达到每天 " +
                               std::to_string(daily_limit) + " 条上限，已自动停止本任务今天的剩余内容");
            break;
        }
        // No value or 0 means no cap, and a negative number counts as 1. With a cap of 2 the
        // account gives way after its second post.
        if (in.max_items && *in.max_items != 0 && ctx.turn_success >= std::max(1, *in.max_items)) {
            int remaining = static_cast<int>(
                std::count_if(own.begin(), own.end(), [&](int x) { return !ctx.completed.count(x); }));
            log_line(name, "本轮已发布 " + std::to_string(ctx.turn_success) + " 条；剩余 " + std::to_string(remaining) +
                               " 条，正在切换到下一个账号");
            break;
        }
    }
    // Closed only after the last row, because the adapter was given this descriptor.
    if (log_fd >= 0) ::close(log_fd);
    page->quit();
    remove_active(profile);

    // failed is 0 or 1, since the loop ends at the first failed row.
    result.success = ctx.success;
    result.failed = failed;
    if (limit_hit) {
        result.daily_limit_reached = true;
        result.published_today = in.published_today + ctx.success;
        result.daily_limit = daily_limit;
    }
    if (failed) result.error = ctx.last_failure;
    return result;
}

// The text " 12 " gives 12 and "-3" gives -3. Blank text gives no value.
std::optional<int> retry_row_index(const json& value) {
    std::string t = trim_text(cell_text(value));
    // One optional sign, then digits: "--3", "3.5" or a number past the integer range name no row.
    size_t start = !t.empty() && t[0] == '-' ? 1 : 0;
    // The length test turns away an empty text and a lone minus sign; a plus sign fails the digit
    // test.
    if (t.size() <= start || !std::all_of(t.begin() + start, t.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    int id = 0;
    // Also catches digits that do not fit an int, such as 99999999999, and makes them no value
    // instead of a wrong row.
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), id);
    if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    return id;
}

// Finds the snapshot item of a row, by its index or by its cache file. Both tests are made item by
// item, so the first item that passes either one is returned. An empty object means no item, also
// when the task is not a cloud task.
json cloud_item_for_row(const json& settings, int row_index, const std::string& media_path) {
    if (trim_text(row_cell_text(settings, "source_type")) != "cloud") return json::object();
    if (!settings.contains("cloud_items") || !settings["cloud_items"].is_array()) return json::object();
    const std::string media = media_path.empty() ? std::string() : resolved_text(media_path);
    for (const auto& item : settings["cloud_items"]) {
        if (!item.is_object()) continue;
        if (item.contains("row_index")) {
            const auto& v = item["row_index"];
            // The index may be an integer, a whole float or digits in text: 3, 3.0 and "3" all
            // name row 3, while 3.5 names none.
            std::optional<long long> n;
            if (v.is_number_integer()) n = v.get<long long>();
            else if (v.is_number_float() && v.get<double>() == static_cast<long long>(v.get<double>())) n = v.get<long long>();
            else if (v.is_string()) {
                auto t = trim_text(v.get<std::string>());
                if (!t.empty() && std::all_of(t.begin() + (t[0] == '-'), t.end(), ::isdigit)) n = std::stoll(t);
            }
            if (n && *n == row_index) return item;
        }
        // Both paths are resolved before they are compared, so two spellings of the same file
        // match.
        std::string cache = trim_text(row_cell_text(item, "cache_path"));
        if (!cache.empty() && !media.empty() && resolved_text(cache) == media) return item;
    }
    return json::object();
}

// Returns the local file together with a flag that tells whether it is a cloud file, which
// clean_up_source needs later. A row of another source passes through unchanged.
std::pair<fs::path, bool> PublishScheduler::resolve_cloud_media(RowContext& ctx, int row_id, const std::string& source) {
    if (trim_text(row_cell_text(ctx.task_settings, "source_type")) != "cloud") return {source, false};
    // Messages count rows from 1, so row id 0 is shown as 1.
    const std::string n = std::to_string(row_id + 1);
    json item = cloud_item_for_row(ctx.task_settings, row_id, source);
    std::string cache = trim_text(row_cell_text(item, "cache_path"));
    // An item without its own cache file would make the clean-up delete the workbook's media path.
    if (item.empty() || cache.empty()) throw std::runtime_error("云端素材快照与任务表当前行不匹配，请重新生成该任务。");
    std::error_code ec;
    // An empty file does not count as cached and is fetched again.
    if (fs::is_regular_file(cache, ec) && fs::file_size(cache, ec) > 0) {
        log_line(ctx.name, "第 " + n + " 条云端素材已缓存，直接进入发布");
        return {cache, true};
    }
    std::string display = trim_text(row_cell_text(item, "display_name"));
    log_line(ctx.name, "第 " + n + " 条云端素材待下载：" + (display.empty() ? file_name_of(cache) : display));
    if (!cloud_download) throw std::runtime_error("云端素材下载功能不可用");
    // The stop signal goes along so that a download can be broken off; publish_row turns
    // CloudDownloadStopped into a stopped row and not a failed one.
    fs::path got = cloud_download(app_dir_, item, *stop_event);
    log_line(ctx.name, "第 " + n + " 条云端素材下载完成：" + got.filename().string());
    return {got, true};
}

// An error while writing is logged and goes no further: the outcome of the post stands, and
// throwing here would turn a published row into a failed one.
void PublishScheduler::record_result(const RowContext& ctx, int row_id, const std::string& media_path,
                                     std::string_view status, const PublishFailureReport* failure) {
    PublishRecord r;
    r.task_name = ctx.task_path.stem().string();
    r.task_path = ctx.task_path_text;
    r.account_name = ctx.name;
    r.row_index = row_id;
    r.media_path = media_path;
    std::error_code ec;
    // A folder is recorded as images. If the path is gone from the disk, is_directory is false
    // without throwing and is_image_file decides alone.
    r.publish_type = std::string(fs::is_directory(media_path, ec) || is_image_file(media_path) ? PUBLISH_TYPE_IMAGE
                                                                                                : PUBLISH_TYPE_VIDEO);
    r.status = std::string(status);
    if (failure) {
        r.failure_stage = failure->stage;
        r.failure_reason = failure->reason;
        r.failure_advice = failure->advice;
    }
    try {
        // A success closes the row's journal entry in the same transaction; a failure after a click leaves it
        // open, so no later run posts the row again without looking first.
        publish_record_store_.add(r, status == PUBLISH_STATUS_SUCCESS ? std::optional<std::string_view>(INTENT_PUBLISHED)
                                                                      : std::nullopt);
    } catch (const std::exception& e) {
        log_line(ctx.name, std::string("发布结果已完成，但写入发布记录失败：") + e.what());
    }
}

// media is what the record stores, while the report carries the file name for display. first_line
// follows the row number in the log.
void PublishScheduler::report_failure(RowContext& ctx, int row_id, const PublishFailureReport& report,
                                      const std::string& media, const char* first_line) {
    record_result(ctx, row_id, media, PUBLISH_STATUS_FAILED, &report);
    log_line(ctx.name, "第 " + std::to_string(row_id + 1) + " 条" + first_line);
    log_line(ctx.name, "失败阶段：" + report.stage);
    log_line(ctx.name, "原始原因：" + report.reason);
    log_line(ctx.name, "处理建议：" + report.advice);
    ctx.last_failure = report;
}

namespace {
// Text with every run of white space made one blank, trimmed.
std::string collapsed(std::string_view text) {
    // Works on code points, so white space outside ASCII is seen too. A blank is written only when
    // another character follows it: "  a \n b " becomes "a b".
    std::vector<char32_t> out;
    bool blank = false;
    for (char32_t c : utf8_code_points(trim(text))) {
        if (is_unicode_space(c)) {
            blank = true;
            continue;
        }
        if (blank && !out.empty()) out.push_back(U' ');
        blank = false;
        out.push_back(c);
    }
    return utf8_from_code_points(out);
}

// Where a row's material lies on this machine, fetching nothing: a cloud row's cache file (none when its
// item has no cache file), else the cell's path. Used to clean up after a post confirmed from the journal.
std::pair<fs::path, bool> material_on_disk(const json& task_settings, int row_id, const std::string& source) {
    if (trim_text(row_cell_text(task_settings, "source_type")) != "cloud") return {source, false};
    // Without a cache file the path is empty, which clean_up_source leaves alone because it names
    // no regular file.
    return {trim_text(row_cell_text(cloud_item_for_row(task_settings, row_id, source), "cache_path")), true};
}

// Whether the newest work's title can be the post typed with `caption`: the list may cut a long title
// short or add the topics, so the caption's first characters are enough. No caption: any title.
bool title_matches(const std::string& caption, const std::string& marker) {
    std::string wanted = collapsed(caption);
    if (wanted.empty()) return true;
    // The title is what follows the first bar of the marker. A marker without a bar has no title
    // and cannot match a caption.
    auto bar = marker.find('|');
    std::string title = collapsed(bar == std::string::npos ? std::string() : marker.substr(bar + 1));
    if (title.empty()) return false;
    auto points = utf8_code_points(wanted);
    // Cuts at ten code points and not bytes, so a multi-byte character is not split.
    if (points.size() > 10) points.resize(10);
    std::string head = utf8_from_code_points(points);
    // The caption "Morning walk by the lake" gives the head "Morning wa", which may stand anywhere
    // in the title. The second test accepts a title cut even shorter, such as "Morni", because the
    // caption starts with it.
    return title.find(head) != std::string::npos || wanted.rfind(title, 0) == 0;
}
}  // namespace

// The gentle stop: rows end as soon as they see the flag, but a browser whose row has reached its
// submit click stays open so that the post can still be confirmed.
void PublishScheduler::request_stop() {
    stop_event->set();
    pause_event->clear();
    close_unsettled_browsers();
}

void PublishScheduler::close_unsettled_browsers() {
    std::vector<std::string> profiles;
    {
        // Under the lock begin_settling takes: either the row saw the stop before its click, or its
        // browser is left open here.
        std::lock_guard lock(active_profiles_lock_);
        for (const auto& p : active_profiles_)
            if (!settling_profiles_.count(p)) profiles.push_back(p);
    }
    // The browsers are closed after the lock is released, so rows can go on using the profile sets
    // meanwhile.
    for (const auto& p : profiles)
        if (browser) browser->close_profile(p);
}

// Returns false when a stop came first, and the click must then not be made. request_stop sets the
// flag before it takes this lock, so a row that sees no stop here is in the set by the time the
// browsers to close are chosen.
bool PublishScheduler::begin_settling(const std::string& profile) {
    std::lock_guard lock(active_profiles_lock_);
    if (stop_event->is_set()) return false;
    settling_profiles_.insert(profile);
    return true;
}

// Called on every way out of publish_row, also for a row that did not settle; erasing an absent
// profile does nothing.
void PublishScheduler::end_settling(const std::string& profile) {
    std::lock_guard lock(active_profiles_lock_);
    settling_profiles_.erase(profile);
}

// Takes one row through the journal check, its material and up to two attempts. After each attempt
// decide_attempt is asked until it wants no further look at the work list. The exceptions caught
// below also end as a failed or stopped row.
PublishScheduler::RowOutcome PublishScheduler::publish_row(RowContext& ctx, const json& original, int row_id) {
    struct Settled {  // the row no longer holds its browser open against a stop, on every way out
        PublishScheduler& s;
        const std::string& profile;
        ~Settled() { s.end_settling(profile); }
    } settled{*this, ctx.profile};
    const std::string n = std::to_string(row_id + 1);
    // Declared outside the try block so that the handlers can still read its cells if a later step
    // throws.
    json row = original;
    bool clicked = false;  // a submit click happened in this row step, so the post may exist
    try {
        auto [normalized, dropped] = normalize_publish_row(original);
        row = normalized;
        if (!dropped.empty())
            log_line(ctx.name, "第 " + n + " 条选择了“" + dropped + "”但没有填写挂载值，本条将按不挂载发布");
        ctx.adapter->configure_for_row(row, ctx.task_settings);
        const TaskRowView cells(row);
        if (!cells.has_media_column()) throw std::runtime_error("任务行缺少“视频/图片路径(必填)”字段");
        // The path as the workbook has it, kept apart from the local file used for the upload. The
        // journal stores this one, so that later runs compare like with like.
        const std::string source = cells.media();
        const std::string caption = cells.caption();

        // The journal first: a click of an earlier run that nobody recorded is looked for, never repeated.
        auto intent = publish_record_store_.latest_intent(ctx.task_path_text, ctx.name, row_id);
        if (intent && intent->state == INTENT_OPEN) {
            // Only the operator's retry posts such a row again, and even then not when the post is there.
            auto outcome = resolve_unrecorded_submission(ctx, row_id, *intent, ctx.retry_rows.count(row_id) > 0);
            // A value settles the row. No value comes back only when a retry was asked for and the
            // post was not found.
            if (outcome) return *outcome;
            // The old intent has to be closed before the new click: open_intent would otherwise
            // keep it, along with its old time and caption.
            publish_record_store_.resolve_intents(ctx.task_path_text, ctx.name, row_id, INTENT_RETRIED);
            log_line(ctx.name, "第 " + n + " 条作品列表中没有上次的提交，按重试要求重新发布");
        } else if (intent && intent->state == INTENT_PUBLISHED && intent->media_path == source &&
                   intent->title == caption) {
            // Published and recorded, but the progress never reached the console (a crash or a power loss).
            log_line(ctx.name, "第 " + n + " 条在发布记录中已确认发布成功，上次运行未能回报进度，已计入完成，不再重复发布");
            // The same media path and caption were required to get here, so a row whose cells have
            // changed since is posted as new. The record already exists, so only the progress is
            // brought up to date.
            count_published(ctx, row_id);
            // The interruption may also have come before the clean-up of the success.
            auto [material, is_cloud] = material_on_disk(ctx.task_settings, row_id, source);
            clean_up_source(ctx, row_id, material, is_cloud, source);
            return RowOutcome::Published;
        }

        auto [media_path, is_cloud] = resolve_cloud_media(ctx, row_id, source);
        const std::string media = media_path.string();
        // The automation reads the media cell, so it has to name the file on this machine.
        row[std::string(MEDIA_HEADER)] = media;
        std::string time = trim_text(TaskRowView(row).publish_time());
        // A time is mentioned only when the cell holds a real one; the two words stand for posting
        // without a schedule.
        std::string note = (time.empty() || time == "监控发布" || time == "立即发布") ? "" : "；快手后台定时 " + time;
        log_line(ctx.name, "准备第 " + n + " 条：" + media_path.filename().string() + note);

        std::error_code ec;
        const bool image = fs::is_directory(media_path, ec) || is_image_file(media);
        // Filled once for the row and captured by reference below; only the time is set at the
        // click.
        SubmissionIntent pending;
        pending.task_path = ctx.task_path_text;
        pending.account_name = ctx.name;
        pending.row_index = row_id;
        pending.media_path = source;
        pending.title = caption;
        // Runs on the automation's thread right before the first click: the row holds its browser against a
        // stop from here on, and the intent is on the disk before the post can exist.
        BeforeSubmitFn before_submit = [&]() -> bool {
            // On false no intent is written, so a row stopped before its click leaves nothing in
            // the journal.
            if (!begin_settling(ctx.profile)) return false;
            // Taken before the click, so the post cannot be older than the stored time. In a
            // second attempt an intent that is still open keeps its first time.
            pending.submitted_at = wall_now();
            publish_record_store_.open_intent(pending);
            return true;
        };

        std::string detail;
        WorkListCheck last_check;
        double submitted_at = 0;
        for (int attempt = 1; attempt <= 2; ++attempt) {
            // Taken before the attempt starts, so a work posted by this attempt counts as newer.
            submitted_at = wall_now();
            auto outcome = image ? automation->run_image(*ctx.adapter, ctx.task_record, row_id, row, *ctx.page,
                                                         *stop_event, before_submit)
                                 : automation->run_video(*ctx.adapter, ctx.task_record, row_id, row, *ctx.page,
                                                         *stop_event, before_submit);
            // Once true it stays true for the row: a click in the first attempt still counts when
            // the second is judged.
            clicked = clicked || outcome.submit_clicked || outcome.kind == AutomationOutcome::Kind::Submitted;
            detail = outcome.detail.empty() ? "发布流程未完成" : outcome.detail;
            // Built anew for each attempt, so looks made in the first do not count in the second.
            AttemptFacts facts;
            facts.kind = outcome.kind;
            facts.submit_clicked = clicked;
            facts.failed_stage = outcome.failed_stage;
            facts.attempt = attempt;
            bool retry = false;
            for (;;) {
                // Read again on each pass, because a stop can arrive during a look.
                facts.stop_set = stop_event->is_set();
                Decision d = decide_attempt(facts);
                if (d.what == AttemptDecision::LookAgain) {
                    if (facts.looks == 1)
                        log_line(ctx.name, "第 " + n + " 条首次核验暂未确认，正在刷新作品页进行第 2 次复核（不会重复上传）");
                    else if (outcome.kind == AutomationOutcome::Kind::Submitted)
                        log_line(ctx.name, "第 " + n + " 条已提交，正在读取第一条非置顶作品进行首次核验");
                    else
                        log_line(ctx.name, "第 " + n + " 条首次流程未明确返回成功，正在先检查是否已经提交，避免重复发布");
                    last_check = look_on_work_list(ctx, submitted_at, d, clicked);
                    // A newer work with another caption (an earlier row's post in the same minute) is not this one.
                    if (last_check.recent && !title_matches(caption, last_check.marker)) last_check.recent = false;
                    // The count and the result feed the next decision. The loop ends only when
                    // decide_attempt answers something other than LookAgain, so the number of
                    // looks is bounded there.
                    facts.looks += 1;
                    facts.work_list = last_check.recent ? WorkListResult::Found : WorkListResult::NotFound;
                    continue;
                }
                if (outcome.failed_stage == PostStage::Location && !clicked &&
                    (d.what == AttemptDecision::Retry || d.what == AttemptDecision::Failed))
                    log_line(ctx.name, "第 " + n + " 条在位置挂载阶段失败，尚未提交作品，跳过作品列表核验");
                switch (d.what) {
                    case AttemptDecision::Success:
                        if (outcome.kind != AutomationOutcome::Kind::Submitted)
                            log_line(ctx.name, "第 " + n + " 条已在作品时间线中确认，无需重复上传");
                        // Tells the next row's look which work is already accounted for.
                        ctx.last_marker = last_check.marker;
                        // Progress is stored before the record. If the run dies between the two,
                        // the next run skips the row as completed.
                        count_published(ctx, row_id);
                        record_result(ctx, row_id, media, PUBLISH_STATUS_SUCCESS, nullptr);
                        log_line(ctx.name, "第 " + n + " 条发布成功；最新作品已更新为：" +
                                               (last_check.label.empty() ? std::string("已识别新作品") : last_check.label));
                        // Comes last, so the material is removed only after the success has been
                        // counted and passed to the records.
                        clean_up_source(ctx, row_id, media_path, is_cloud, source);
                        return RowOutcome::Published;
                    case AttemptDecision::NotConfirmed: {
                        // A stop can cut the confirmation short, so the recorded reason differs.
                        // Either way the intent stays open, and the next run that reaches the row
                        // looks for the post first.
                        const bool stopping = stop_event->is_set();
                        PublishFailureReport report{
                            "发布结果核验",
                            stopping ? "已点击发布但停止前未能在作品列表确认本次提交" : "连续两次未识别到本次提交后的新作品",
                            std::string(NOT_CONFIRMED_ADVICE), row_id + 1, media_path.filename().string()};
                        record_result(ctx, row_id, media, PUBLISH_STATUS_FAILED, &report);
                        log_line(ctx.name, "第 " + n + " 条连续两次未通过发布核验；当前第一条非置顶作品为“" +
                                               (last_check.label.empty() ? std::string("无法识别") : last_check.label) +
                                               "”，任务已停止");
                        log_line(ctx.name, "处理建议：" + report.advice);
                        ctx.last_failure = report;
                        return RowOutcome::Failed;
                    }
                    case AttemptDecision::Failed: {
                        auto report = explain_publish_failure(detail, row);
                        report.row = row_id + 1;
                        report.media = media_path.filename().string();
                        // A time-out ended the call with an error: it is told as one.
                        report_failure(ctx, row_id, report, media,
                                       outcome.kind == AutomationOutcome::Kind::TimedOut ? "执行异常" : "发布失败");
                        return RowOutcome::Failed;
                    }
                    case AttemptDecision::Stopped:
                        log_line(ctx.name, "第 " + n + " 条已停止，没有计入发布成功");
                        return RowOutcome::Stopped;
                    case AttemptDecision::Retry:
                        retry = true;
                        break;
                    case AttemptDecision::LookAgain:
                        break;
                }
                // The break inside the switch left only the switch; this one ends the decision
                // loop.
                break;
            }
            if (!retry) break;
            log_line(ctx.name, "第 " + n + " 条第一次执行失败：" + detail + "；确认未提交，正在重新打开发布页进行第 2 次重试");
            // Opens the publish page again, so the second attempt does not continue in a
            // half-filled form.
            ctx.page->navigate(CREATOR_PUBLISH_URL(), 20s);
            // Gives the page time to load, while a stop ends the wait at once.
            if (stop_event->wait_for(3s)) {
                log_line(ctx.name, "第 " + n + " 条已停止，没有计入发布成功");
                return RowOutcome::Stopped;
            }
        }
        // Reached only when a retry is still asked for after the second attempt; the handler below
        // records it as a failed row.
        throw std::logic_error("attempt decisions ended without an outcome");
    } catch (const CloudDownloadStopped&) {
        log_line(ctx.name, "第 " + n + " 条云端素材下载已停止，没有计入发布失败");
        return RowOutcome::Stopped;
    } catch (const std::exception& e) {
        // Stopping may close the browser, so an error after it is an expected consequence and not
        // a failure. After a click the post may exist, and the row is recorded as failed so that
        // it is not passed over in silence.
        if (stop_event->is_set() && !clicked) {
            log_line(ctx.name, "第 " + n + " 条已停止，没有计入发布成功");
            return RowOutcome::Stopped;
        }
        std::string cell = TaskRowView(row).media();
        auto report = explain_publish_failure(e.what(), row);
        report.row = row_id + 1;
        report.media = cell.empty() ? "" : file_name_of(cell);
        std::string media = !cell.empty() ? cell : (!report.media->empty() ? *report.media : "未知素材");
        report_failure(ctx, row_id, report, media, "执行异常");
        return RowOutcome::Failed;
    }
}

// The decision sets how long to look and whether a stop may interrupt the look. With a null signal
// the look uses its full time even after a stop, which gives a clicked post its chance to be
// confirmed.
WorkListCheck PublishScheduler::look_on_work_list(RowContext& ctx, double submitted_after, const Decision& d,
                                                  bool clicked) {
    try {
        return ctx.page->verify_recent_work(submitted_after, ctx.last_marker, d.look_limit,
                                            d.look_ignores_stop ? nullptr : stop_event.get());
    } catch (const CreatorLoginRequired&) {
        // A lost login is passed on even after a click, since it is not a look that found nothing.
        throw;
    } catch (const std::exception& e) {
        // After a click an unreadable list is one more look that found nothing: never a reason to post again.
        if (!clicked) throw;
        return WorkListCheck{false, "", e.what()};
    }
}

// To be called once for each post: the set ignores a repeated id, but the counters do not.
void PublishScheduler::count_published(RowContext& ctx, int row_id) {
    ctx.success += 1;
    ctx.turn_success += 1;
    ctx.completed.insert(row_id);
    report_progress(ctx.task_path, ctx.completed, ctx.total);
}

// Settles a click whose outcome was not recorded. Returns Published when the post is found,
// Stopped on a stop and Failed when it is missing; no value means that the operator's retry may
// post the row again.
std::optional<PublishScheduler::RowOutcome> PublishScheduler::resolve_unrecorded_submission(
    RowContext& ctx, int row_id, const SubmissionIntent& intent, bool retry) {
    const std::string n = std::to_string(row_id + 1);
    log_line(ctx.name, "第 " + n + " 条上次运行点击发布后没有留下结果，正在作品列表核对是否已经发布（不会重复上传）");
    // Looks from the time stored in the journal and not from now. An exception here goes up to
    // publish_row and the row is not posted.
    auto check = ctx.page->verify_recent_work(intent.submitted_at, ctx.last_marker, 45s, stop_event.get());
    const std::string media = intent.media_path;
    // Newer alone is not enough: another row's post could be the newest work.
    if (check.recent && title_matches(intent.title, check.marker)) {
        ctx.last_marker = check.marker;
        count_published(ctx, row_id);
        record_result(ctx, row_id, media, PUBLISH_STATUS_SUCCESS, nullptr);
        log_line(ctx.name, "第 " + n + " 条已在作品列表确认上次提交已经发布，没有重复上传；最新作品为：" +
                               (check.label.empty() ? std::string("已识别新作品") : check.label));
        auto [material, is_cloud] = material_on_disk(ctx.task_settings, row_id, media);
        clean_up_source(ctx, row_id, material, is_cloud, media);
        return RowOutcome::Published;
    }
    // Tested after the match, so a post that was found counts even when a stop has arrived.
    // Without a match an interrupted look proves nothing, so the intent stays open and no failure
    // is recorded.
    if (stop_event->is_set()) {
        log_line(ctx.name, "第 " + n + " 条已停止，没有计入发布成功");
        return RowOutcome::Stopped;
    }
    if (retry) return std::nullopt;
    PublishFailureReport report{"发布结果核验", "上次运行点击发布后中断，作品列表中没有找到这次提交",
                                std::string(NOT_CONFIRMED_ADVICE), row_id + 1, file_name_of(media)};
    // Leaves the intent open, so later runs come back to this check until the post is found or a
    // retry is asked for.
    record_result(ctx, row_id, media, PUBLISH_STATUS_FAILED, &report);
    log_line(ctx.name, "第 " + n + " 条没有在作品列表找到上次点击发布的作品，不会自动重新发布；当前第一条非置顶作品为“" +
                           (check.label.empty() ? std::string("无法识别") : check.label) + "”");
    log_line(ctx.name, "处理建议：" + report.advice);
    ctx.last_failure = report;
    return RowOutcome::Failed;
}

// Removes a single video file after a success; photos and folders are kept. A cloud file goes
// whatever the setting says, a local one only with delete_after_publish.
void PublishScheduler::clean_up_source(RowContext& ctx, int row_id, const fs::path& media, bool is_cloud,
                                       const std::string& source) {
    const bool delete_after = setting_true(ctx.task_settings, "delete_after_publish");
    std::error_code ec;
    if (!(is_cloud || delete_after) || !fs::is_regular_file(media, ec) || !is_video_file(media.string())) return;
    const std::string name = media.filename().string();
    // The path comes from the task's settings, so it must lie inside the cache folder before it is
    // deleted.
    if (is_cloud && !path_inside_folder(media, app_dir_ / "云端素材缓存")) {
        log_line(ctx.name, "云端素材不在“云端素材缓存”目录内，已保留文件：" + media.string());
        return;
    }
    if (!is_cloud) {
        std::string folder = trim_text(row_cell_text(ctx.task_settings, "source_folder"));
        // Checked only when the task names a source folder; without one the setting alone decides.
        if (!folder.empty() && !path_inside_folder(media, folder)) {
            log_line(ctx.name, "源视频不在任务素材文件夹内，已保留文件：" + media.string());
            return;
        }
    }
    // remove returns false without an error when the file is already gone, hence the two different
    // messages.
    if (!fs::remove(media, ec) || ec) {
        log_line(ctx.name, "视频已发布，但删除源视频失败：" + media.string() + "；" +
                               (ec ? ec.message() : std::string("文件不存在")));
        return;
    }
    log_line(ctx.name, is_cloud ? "发布成功后已清理云端素材缓存：" + name : "发布成功后已删除源视频：" + name);
    // Only a local file's row is cleared in the workbook; a cloud row keeps its cells.
    if (is_cloud || !delete_after) return;
    try {
        if (!clear_task_row) throw std::runtime_error("任务表格编辑功能不可用");
        // Gets the path as the workbook cell had it and not the resolved file. A failure is only
        // logged, because the post is out and the file is already deleted.
        int excel_row = clear_task_row(ctx.task_path, row_id, ctx.name, source);
        log_line(ctx.name, "已清除任务表格第 " + std::to_string(excel_row) + " 行内容（保留原行号）");
    } catch (const std::exception& e) {
        log_line(ctx.name, std::string("视频已发布且源文件已删除，但清除任务表格对应行内容失败：") + e.what());
    }
}

}  // namespace qv
