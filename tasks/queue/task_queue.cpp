/*
 * Takes publishing jobs, one per workbook and account, from a waiting queue through worker
 * processes to a final state. A job is checked and queued, the pump picks jobs that may run now,
 * the start step builds the worker's arguments and launches it, and the poll reads worker events
 * and ends jobs, which pumps the queue again. board_ holds the queue, the running entries and the
 * state words, while writer_ saves progress on its own thread. Code that decides from stored
 * progress must therefore flush the writer first. The poll has to be called repeatedly, because
 * worker events are read nowhere else.
 */
#include "tasks/queue/task_queue.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include "core/base/unicode_text.h"
#include "core/browser/profile_browser.h"
#include "core/proxy/proxy_identity.h"
#include "core/proxy/proxy_validation.h"
#include "core/store/json_store.h"
#include "publishing/process_task_controller.h"
#include "publishing/publish_failure.h"
#include "publishing/worker_entry.h"
#include "tasks/queue/task_settings.h"

namespace qv {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

const std::string NAME_HEADER = "快手昵称";
const std::string PROXY_STAGE = "代理IP准备";
const std::string PROXY_ADVICE = "请先重新检测代理；检测通过前系统不会创建账号、启动任务或静默改用本机直连。";

std::string file_name(const std::string& path) { return fs::path(path).filename().string(); }

// Booleans are turned away before whole_number sees them, so a stored true cannot pass as a count
// or a row id.
long long whole_or(const json& value, long long fallback) {
    long long n = 0;
    if (value.is_boolean() || !whole_number(value, n)) return fallback;
    return n;
}

// The account's task row ids, in row order.
std::vector<long long> account_row_ids(const std::vector<TaskRow>& rows, const std::string& account) {
    std::vector<long long> ids;
    // The position handed on with each row counts the rows of all accounts, so it is a place in
    // the whole workbook and not within this account's share.
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (trimmed_field(rows[i], NAME_HEADER) == account) ids.push_back(task_row_index(rows[i], static_cast<long long>(i)));
    return ids;
}

// Entries that are no whole number become -1 and are erased together at the end: [0, true, 2]
// gives {0, 2}. A missing or malformed list gives an empty set, which means nothing is published
// yet.
std::set<long long> completed_ids(const json& progress) {
    std::set<long long> ids;
    if (progress.contains("completed") && progress["completed"].is_array())
        for (const auto& v : progress["completed"]) ids.insert(whole_or(v, -1));
    ids.erase(-1);
    return ids;
}

// Finds the last line that is not blank, trimmed: "a\nb\n\n" gives "b". Text with only blank lines
// gives an empty string, which queued_task_failed replaces with a general reason.
std::string last_line(const std::string& text) {
    std::string last;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = trim(text.substr(start, end - start));
        if (!line.empty()) last = line;
        start = end + 1;
    }
    return last;
}

// A worker process started off the GUI thread: starting a process and handing it the job takes milliseconds
// each, and 24 of them in a row would hold up the tick. Until the start is done the job counts as alive with no
// events yet; stop and pause asked meanwhile reach the worker as soon as it runs, and a start that fails ends
// the job with a "failed" event carrying the reason.
class ProcessWorkerJob : public WorkerJob {
public:
    ProcessWorkerJob(json job, std::string profile_dir, fs::path executable) : profile_dir_(std::move(profile_dir)) {
        // Taken now, on the caller's thread: the worker runs in the environment of the moment it was asked for.
        std::vector<std::string> environment;
        for (char** e = environ; e && *e; ++e) environment.emplace_back(*e);
        // The thread owns its job, path and environment by move, so it depends on nothing of the
        // caller's that may be gone by then. It does use this object, which is why the destructor
        // joins it.
        starter_ = std::thread([this, job = std::move(job), executable = std::move(executable),
                                environment = std::move(environment)]() mutable {
            std::unique_ptr<ProcessTaskController> c;
            std::string error;
            // An exception leaving a thread function would end the whole program, so the reason is
            // kept as text and told later as an event.
            try {
                c = ProcessTaskController::start(
                    job, profile_dir_, [](const std::string& dir) { close_profile_chrome(dir); }, executable,
                    std::move(environment));
            } catch (const std::exception& e) {
                error = e.what();
            }
            // Locked only after the slow start is over, so stop(), pause() and alive() do not wait
            // for the process to come up.
            std::lock_guard lock(mutex_);
            c_ = std::move(c);
            // A start that gives no controller and no exception still gets a reason, so the
            // failure event is never blank.
            error_ = error.empty() && !c_ ? std::string("未知原因") : error;
            started_ = true;
            // Replays what was asked while there was no controller yet. Stop wins over pause when
            // both were asked.
            if (c_ && stopped_)
                c_->stop();
            else if (c_ && paused_)
                c_->pause();
            ready_.notify_all();
        });
    }
    // Waits for a start still under way, since the thread writes into this object; destroying a
    // thread that was not joined would end the program.
    ~ProcessWorkerJob() override { starter_.join(); }

    void stop() override {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        if (c_) c_->stop();
    }
    void pause() override {
        std::lock_guard lock(mutex_);
        paused_ = true;
        if (c_) c_->pause();
    }
    void resume() override {
        std::lock_guard lock(mutex_);
        // Clearing the flag matters even without a controller: a pause followed by a resume during
        // the start then leaves nothing to replay.
        paused_ = false;
        if (c_) c_->resume();
    }
    void close_browser() override {
        if (!profile_dir_.empty()) close_profile_chrome(profile_dir_);
    }
    void close(bool terminate) override {
        ProcessTaskController* c = nullptr;
        {
            std::unique_lock lock(mutex_);
            // A close during the start must wait for its outcome, or the process coming up a
            // moment later would be left running.
            ready_.wait(lock, [this] { return started_; });
            c = c_.get();
        }
        // Not under the lock: closing waits seconds, and the controller no longer changes once started.
        if (c) c->close(terminate);
    }
    std::vector<json> take_events() override {
        std::lock_guard lock(mutex_);
        if (c_) return c_->take_events();
        // Reached only without a controller: either the start is still running, or it failed and
        // the reason was already told. The failure event goes out once.
        if (!started_ || failure_told_) return {};
        failure_told_ = true;
        return {json{{"type", "failed"}, {"error", "账号工作进程启动失败：" + error_}}};
    }
    bool alive() override {
        std::lock_guard lock(mutex_);
        // A failed start counts as dead, but the poll drains a dead job before judging it, so the
        // start's own reason arrives before any general exit message.
        return !started_ || (c_ && c_->alive());
    }
    std::optional<int> exit_code() override {
        std::lock_guard lock(mutex_);
        return c_ ? c_->exit_code() : std::nullopt;
    }

private:
    const std::string profile_dir_;
    // Guards the controller pointer, the flags and the error text, which the start thread and the
    // callers share.
    std::mutex mutex_;
    std::condition_variable ready_;
    std::unique_ptr<ProcessTaskController> c_;
    bool started_ = false, stopped_ = false, paused_ = false, failure_told_ = false;
    std::string error_;
    std::thread starter_;  // last: it starts once every member above exists
};

}  // namespace

// The launcher returns as soon as the start thread exists. A process that cannot be started
// therefore shows up later as a "failed" event from the job, not as an exception in start_job.
WorkerLauncher process_worker_launcher(fs::path executable) {
    return [executable](const json& job, const Account& account) -> std::shared_ptr<WorkerJob> {
        // A stopped worker closes its own browser (after the work-list check of a post it just submitted); the
        // controller closes it only behind a worker that had to be ended.
        return std::make_shared<ProcessWorkerJob>(job, account.profile_dir, executable);
    };
}

// proxies may be null. start_job then still runs accounts without a proxy but refuses those that
// have one configured.
TaskQueue::TaskQueue(JsonStore& store, ProxyValidation* proxies, fs::path app_dir, WorkerLauncher launcher)
    : store_(store), proxies_(proxies), app_dir_(std::move(app_dir)), launcher_(std::move(launcher)), writer_(store) {}

void TaskQueue::log(const std::string& line) {
    if (hooks.log) hooks.log(line);
}

void TaskQueue::changed() {
    if (hooks.changed) hooks.changed();
}

void TaskQueue::progressed() {
    if (hooks.progressed) hooks.progressed();
}

// ---- a workbook's accounts, keys and state ----

std::vector<std::string> TaskQueue::cached_task_account_names(const std::string& task_path) {
    // Names come from the saved batch, not from the workbook. They keep their order, and
    // duplicates are dropped after trimming, so "A" and " A " count once.
    std::vector<std::string> names;
    const json batch = store_.task_batch(file_name(task_path));
    if (!batch.is_object() || !batch.contains("accounts") || !batch["accounts"].is_array()) return names;
    for (const auto& item : batch["accounts"]) {
        if (!item.is_string()) continue;
        std::string name = trim(item.get<std::string>());
        if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    return names;
}

std::vector<std::string> TaskQueue::task_worker_keys(const std::string& task_path) {
    std::vector<std::string> keys;
    for (const auto& name : cached_task_account_names(task_path)) keys.push_back(account_task_key(task_path, name));
    auto add = [&](const std::string& key) {
        // Paths are compared as plain text, so a caller must use the same spelling of the path
        // that the job was queued with.
        if (account_task_parts(key).first == task_path && std::find(keys.begin(), keys.end(), key) == keys.end())
            keys.push_back(key);
    };
    // The board is searched as well as the batch, so a job whose account is no longer in the saved
    // batch can still be found, paused and stopped.
    const bool from_batch = !keys.empty();
    for (const auto& key : board_.task_queue()) add(key);
    for (const auto& [key, entry] : board_.running_tasks()) add(key);
    for (const auto& [key, word] : board_.task_run_states()) add(key);
    // With nothing known about the workbook, its file stem stands in as the account, so the result
    // is never empty.
    if (!from_batch && keys.empty())
        keys.push_back(account_task_key(task_path, fs::path(task_path).stem().string()));
    return keys;
}

std::string TaskQueue::task_state(const std::string& task_path) {
    const auto keys = task_worker_keys(task_path);
    std::vector<std::string> states;
    for (const auto& key : keys) states.push_back(board_.state(key));
    auto any = [&](const char* word) { return std::find(states.begin(), states.end(), word) != states.end(); };
    // The first word in this order that any account has speaks for the workbook: one running and
    // one failed account show as running, two done and one failed as failed.
    for (const char* word : {STATE_RUNNING, STATE_PAUSED, STATE_QUEUED, STATE_FAILED, STATE_DAILY_LIMIT})
        if (any(word)) return word;
    // Done needs every account: one done and one not started show as not started, while one done
    // and one stopped show as stopped.
    if (!states.empty() && std::all_of(states.begin(), states.end(), [](const auto& s) { return s == STATE_DONE; }))
        return STATE_DONE;
    if (any(STATE_STOPPED)) return STATE_STOPPED;
    return STATE_NOT_STARTED;
}

// Asks the queue and the running list, not the state words. A job told to stop already carries the
// stopped word but stays active until its worker ends.
bool TaskQueue::task_active(const std::string& task_path) {
    for (const auto& key : task_worker_keys(task_path))
        if (board_.is_queued(key) || board_.is_running(key)) return true;
    return false;
}

int TaskQueue::max_concurrent_accounts() {
    json value = store_.with_data([](json& data) -> json {
        if (data.contains("settings") && data["settings"].is_object() && data["settings"].contains("max_workers"))
            return data["settings"]["max_workers"];
        return nullptr;
    });
    // A missing or unusable setting gives 5, 0 gives 1 and 50 gives 24. The setting is read on
    // each call, so a change applies from the next pump; lowering it ends no running job.
    const long long n = whole_or(value, 5);
    return static_cast<int>(std::clamp<long long>(n, 1, 24));
}

std::string TaskQueue::logical_task_id(const std::string& task_path) {
    const json batch = store_.task_batch(file_name(task_path));
    if (batch.is_object() && batch.contains("batch_id") && batch["batch_id"].is_string() &&
        !batch["batch_id"].get<std::string>().empty())
        return batch["batch_id"].get<std::string>();
    // Without a batch id the resolved absolute path serves as the id, so a relative and an
    // absolute spelling of one file agree. The pump uses the id to keep two jobs of one logical
    // task from running together.
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(fs::absolute(task_path), ec);
    return "task:" + (ec ? fs::absolute(task_path).string() : resolved.string());
}

std::optional<int> TaskQueue::interval_count(const std::string& task_path) {
    const json batch = store_.task_batch(file_name(task_path));
    if (!batch.is_object() || batch.value("mode", "") != "间隔发布") return std::nullopt;
    // A switch count of 0 or one that is no number becomes 1, so each round is allowed at least
    // one item. No value at all means the workbook is not in interval mode.
    return static_cast<int>(std::max<long long>(1, whole_or(batch.value("switch_count", json(1)), 1)));
}

// ---- queuing ----

bool TaskQueue::enqueue_account_task(const EnqueueRequest& r) {
    // Trimmed here because the name goes into the key and is later compared with trimmed workbook
    // cells.
    const std::string account = trim(r.account.name);
    const std::string key = account_task_key(r.task_path, account);
    if (board_.is_queued(key) || board_.is_running(key)) return false;
    const std::string file = file_name(r.task_path);
    try {
        // Rows published a moment ago may still wait in the writer. Without the flush they would
        // look unpublished and could be queued again.
        flush_state();
        store_.clear_task_error(file);
        const json batch = store_.task_batch(file);
        json settings = batch.is_object() && batch.contains("settings") && batch["settings"].is_object()
                            ? batch["settings"]
                            : json::object();
        const bool timed = settings.value("publish_mode", json("")) == "定时发布";
        const int daily_limit = task_daily_limit(settings);
        const long long total = task_rows_total(r.rows);
        const json progress = store_.task_progress(file, total);
        const std::set<long long> done = completed_ids(progress);
        std::vector<long long> ids = account_row_ids(r.rows, account);
        if (r.retry_row_ids) {
            // The job is narrowed to rows that were asked for and still belong to the account. The
            // settings carry the full asked set, sorted and without duplicates.
            std::set<long long> wanted(r.retry_row_ids->begin(), r.retry_row_ids->end());
            std::erase_if(ids, [&](long long id) { return !wanted.count(id); });
            settings["retry_row_indices"] = json(std::vector<long long>(wanted.begin(), wanted.end()));
            if (ids.empty()) {
                log("失败重发未加入队列：" + file + " / " + account + "；所选记录已不属于该账号或任务表已发生变化");
                return false;
            }
        }
        const auto seed = std::count_if(ids.begin(), ids.end(), [&](long long id) { return done.count(id) > 0; });
        // Every row of the job is already published, so there is nothing to queue: with ids {4, 7}
        // and both completed, seed is 2 of 2. An account without rows is not called done here.
        if (!ids.empty() && seed == static_cast<long long>(ids.size())) {
            board_.set_state(key, STATE_DONE);
            return false;
        }
        const long long today = store_.task_daily_published(file, json(seed), account);
        // Dry runs and timed publishing pass this check. With a limit of 20, 20 published today
        // and 35 of 60 rows done, the job is refused; one fewer today and it is queued.
        if (!r.dry_run && !timed && today >= daily_limit && progress.value("published", 0LL) < total) {
            board_.set_state(key, STATE_DAILY_LIMIT);
            log("任务未加入队列：" + file + "；本任务今日已发布 " + std::to_string(today) + " 条，达到每天 " +
                std::to_string(daily_limit) + " 条上限，明天可继续本任务");
            changed();
            return false;
        }
        // The job carries its rows and settings with it. start_job works from these and does not
        // read the workbook again, but it does refresh today's count.
        TaskContext context;
        context.account = r.account;
        context.task_path = r.task_path;
        context.headless = r.headless;
        context.dry_run = r.dry_run;
        context.daily_limit = daily_limit;
        context.published_today = today;
        // A retry brings its own id, so other running accounts of the same workbook do not hold it
        // back. The pump's check on the account itself still applies.
        context.logical_task_id = r.logical_task_id.empty() ? logical_task_id(r.task_path) : r.logical_task_id;
        context.task_name = batch.is_object() && batch.value("batch_name", "") != "" ? batch.value("batch_name", "")
                                                                                      : fs::path(r.task_path).stem().string();
        context.interval_count = r.interval_count;
        context.task_rows = r.rows;
        context.task_settings = std::move(settings);
        board_.enqueue(key, std::move(context));
        board_.set_state(key, STATE_QUEUED);
        log("任务已进入队列：" + file + "；当前排队 " + std::to_string(board_.task_queue().size()) + " 个；全局并发上限 " +
            std::to_string(max_concurrent_accounts()));
    } catch (const std::exception& e) {
        // The state file could not be read or written: the job is not queued and the operator sees why.
        log("任务未加入队列：" + file + " / " + account + "；" + e.what());
        return false;
    }
    changed();
    // The job may start right here. The answer stays true even if that start fails, since it only
    // says that the job was queued.
    pump_task_queue();
    return true;
}

void TaskQueue::pump_task_queue() {
    while (!board_.task_queue().empty() &&
           static_cast<int>(board_.running_tasks().size()) < max_concurrent_accounts()) {
        // Both sets are rebuilt on every turn, because the job started in the turn before now
        // blocks its own account and logical task. Accounts that are closing or being scanned
        // count as busy too.
        std::set<std::string> logical_ids, accounts = board_.closing_account_names();
        for (const auto& [key, entry] : board_.running_tasks()) {
            logical_ids.insert(entry.context.logical_task_id);
            accounts.insert(account_task_parts(key).second);
        }
        if (hooks.scanning_accounts)
            for (const auto& name : hooks.scanning_accounts()) accounts.insert(name);
        std::optional<std::string> chosen;
        // Takes the first job that may run, not simply the first in line. If the head belongs to a
        // logical task already running, a later job with a free account and another task starts
        // instead.
        for (const auto& key : board_.task_queue()) {
            auto it = board_.task_context().find(key);
            // A key without a context gets an empty id, so it can still be chosen and then marked
            // failed below when no context comes back.
            const std::string logical = it == board_.task_context().end() ? std::string() : it->second.logical_task_id;
            if (!logical_ids.count(logical) && !accounts.count(account_task_parts(key).second)) {
                chosen = key;
                break;
            }
        }
        if (!chosen) return;
        auto context = board_.take_queued(*chosen);
        if (!context || !fs::exists(context->task_path)) {
            board_.set_state(*chosen, STATE_FAILED);
            log("排队任务无法启动，任务表格不存在或任务上下文已丢失。");
            changed();
            // A job that cannot start uses no slot, so the next one gets its chance in the same
            // call.
            continue;
        }
        start_job(*chosen, std::move(*context));
    }
}

// The caller has already taken the key out of the queue. On false the key is marked failed and is
// not in the running list, so the pump can simply go on.
bool TaskQueue::start_job(const std::string& key, TaskContext context) {
    const std::string file = file_name(context.task_path);
    const std::string account = account_task_parts(key).second;
    json job;
    try {
        flush_state();
        const long long total = task_rows_total(context.task_rows);
        const std::set<long long> done = completed_ids(store_.task_progress(file, total));
        // Read again now: a job that waited past midnight must not start with yesterday's count.
        std::vector<long long> ids = account_row_ids(context.task_rows, account);
        const auto seed = std::count_if(ids.begin(), ids.end(), [&](long long id) { return done.count(id) > 0; });
        context.published_today = store_.task_daily_published(file, json(seed), account);

        std::optional<ProxyEndpoint> proxy;
        // Proxy trouble has its own handler because it is stored with its stage and advice, while
        // other failures here are only logged. If storing it throws, the outer handler still ends
        // the start.
        try {
            if (proxies_) {
                auto configured = proxies_->proxy_for(context.account);
                const auto service = store_.proxy_service_config();
                // Only decides whether the log lines appear; the proxy itself comes from
                // resolve_proxy in either case.
                const bool managed = configured && proxies_->proxy_service_enabled() &&
                                     is_managed_proxy(*configured, service.managed_username);
                if (managed) log("【" + account + "】正在读取已保存的代理检测结果，不重复请求白名单");
                proxy = proxies_->resolve_proxy(context.account);
                if (managed && proxy)
                    log("【" + account + "】已复用代理“" + proxy->name + "”的白名单与出口检测结果：" + proxy->last_ip);
            } else if (!store_.effective_proxy_id(context.account).empty()) {
                // Refuses to start rather than launch the worker with no proxy data for an account
                // that has a proxy configured.
                throw std::runtime_error("请先重新检测代理：代理服务尚未就绪。");
            }
        } catch (const std::exception& e) {
            const std::string reason = e.what();
            board_.set_state(key, STATE_FAILED);
            store_.set_task_error(file, {{"stage", PROXY_STAGE}, {"reason", reason}, {"advice", PROXY_ADVICE}});
            log("【" + account + "】任务已阻止启动：" + reason);
            log("处理建议：" + PROXY_ADVICE);
            changed();
            return false;
        }

        WorkerJobArguments a;
        a.app_dir = app_dir_.string();
        a.account_data = context.account.to_json();
        a.proxy_data = proxy ? proxy->to_json() : json(nullptr);
        a.task_path = context.task_path;
        // The completed ids cover the whole workbook, not only this account's rows, and match the
        // total given beside them.
        a.completed.assign(done.begin(), done.end());
        a.total = static_cast<int>(total);
        a.headless = context.headless;
        a.dry_run = context.dry_run;
        a.max_items = context.interval_count;
        a.daily_limit = context.daily_limit;
        a.published_today = static_cast<int>(context.published_today);
        a.task_rows = context.task_rows;
        a.task_settings = context.task_settings;
        job = make_worker_job(a);
    } catch (const std::exception& e) {
        board_.set_state(key, STATE_FAILED);
        log("账号工作进程启动失败：" + file + "；" + e.what());
        changed();
        return false;
    }

    // The entry is added further down, which is why the log line counts the running jobs plus one.
    board_.set_state(key, STATE_RUNNING);
    std::string line = "开始执行任务：" + file + "；正在运行 账号 " + account + "；全局正在运行 " +
                       std::to_string(board_.running_tasks().size() + 1) + "/" +
                       std::to_string(max_concurrent_accounts()) + " 个任务；" + (context.dry_run ? "安全测试" : "真实发布");
    if (context.interval_count) line += "；间隔发布每轮 " + std::to_string(*context.interval_count) + " 条";
    // Copied before the context moves into the running entry, because the launcher still needs the
    // account.
    const Account account_record = context.account;
    // Entered before the launch with no scheduler yet. Code that walks the running jobs tests for
    // that null, and a launch that throws takes the entry out again.
    board_.add_running(key, {nullptr, std::move(context), false});
    log(line);
    changed();
    try {
        board_.running_entry(key)->scheduler = launcher_(job, account_record);
    } catch (const std::exception& e) {
        board_.take_running(key);
        board_.set_state(key, STATE_FAILED);
        log("账号工作进程启动失败：" + file + "；" + e.what());
        changed();
        return false;
    }
    return true;
}

// ---- draining ----

void TaskQueue::take_event(const std::string& key, RunningEntry& entry, const json& event,
                           std::vector<std::tuple<bool, std::string, json>>& ended) {
    // An event that is no object gets an empty type and is passed over, as is an unknown type.
    // Endings are only noted in ended, because acting on them would remove the entry the caller is
    // still using.
    const std::string type = event.is_object() ? event.value("type", "") : "";
    try {
        if (type == "log") {
            if (event.contains("message") && event["message"].is_string()) log(event["message"].get<std::string>());
        } else if (type == "account_update") {
            try {
                writer_.put_account(Account::from_json(event.value("account", json::object())));
            } catch (const std::exception& e) {
                log(std::string("账号状态回传失败：") + e.what());
            }
        } else if (type == "progress") {
            std::string task_name = event.value("task_name", "");
            if (task_name.empty()) task_name = file_name(entry.context.task_path);
            std::set<std::int64_t> ids;
            if (event.contains("completed") && event["completed"].is_array())
                for (const auto& v : event["completed"]) {
                    // Unusable ids become -1 and are dropped together with negative ones, so they
                    // never reach the store.
                    long long id = whole_or(v, -1);
                    if (id >= 0) ids.insert(id);
                }
            writer_.add_progress(task_name, ids, whole_or(event.value("total", json(0)), 0));
            // A negative increment counts as 0, so a report cannot lower today's count.
            const long long increment = std::max(0LL, whole_or(event.value("daily_increment", json(0)), 0));
            if (increment > 0) {
                std::string account = event.value("account_name", "");
                if (trim(account).empty()) account = account_task_parts(key).second;
                writer_.add_daily(task_name, account, increment);
                // Keeps the running entry's count in step, since the stored one follows only after
                // the writer's next round.
                entry.context.published_today += increment;
            }
            progress_seen_ = true;
        } else if (type == "finished") {
            entry.terminal_received = true;
            // A missing result becomes an empty array, which queued_task_finished reads as a run
            // without failures.
            ended.emplace_back(true, key, event.contains("result") ? event["result"] : json::array());
        } else if (type == "failed") {
            entry.terminal_received = true;
            ended.emplace_back(false, key, json(event.value("error", "")));
        }
    } catch (const std::exception& e) {
        // A field of the wrong type costs only this event; the ones after it are still handled.
        log(e.what());
    }
}

void TaskQueue::poll_account_workers() {
    board_.collect_closed();
    progress_seen_ = false;
    // Keys are copied and each entry is looked up again when needed, because the hooks called on
    // the way may change the running list.
    std::vector<std::string> keys;
    for (const auto& [key, entry] : board_.running_tasks()) keys.push_back(key);
    std::vector<std::tuple<bool, std::string, json>> ended;
    for (const auto& key : keys) {
        RunningEntry* entry = board_.running_entry(key);
        if (!entry || entry->terminal_received || !entry->scheduler) continue;
        // A shared copy keeps the job alive while its events are read, even if its entry leaves
        // the board meanwhile.
        auto job = entry->scheduler;
        // Asked before the draining. A worker that dies just afterwards is treated as alive for
        // this tick and gets its final reading in the next.
        const bool alive = job->alive();
        // A worker found dead is drained a second time: its last lines may arrive after the first look.
        for (int pass = 0; pass < (alive ? 1 : 2) && !entry->terminal_received; ++pass) {
            for (const auto& event : job->take_events()) {
                take_event(key, *entry, event, ended);
                entry = board_.running_entry(key);
                if (!entry || entry->terminal_received) break;
            }
            if (!entry) break;
        }
        // Dead after both readings without a finished or failed event: the job ends as failed with
        // its exit code, or as unknown when there is none.
        if (entry && !alive && !entry->terminal_received) {
            entry->terminal_received = true;
            const auto code = job->exit_code();
            ended.emplace_back(false, key,
                               json("账号工作进程异常退出，退出码：" + (code ? std::to_string(*code) : std::string("未知"))));
        }
    }
    // Handled after the loop, since ending a job removes its entry and may start others. Each key
    // is tested again in case an earlier ending changed the board.
    for (const auto& [finished, key, payload] : ended) {
        if (!board_.is_running(key)) continue;
        if (finished)
            queued_task_finished(key, payload);
        else
            queued_task_failed(key, payload.is_string() ? payload.get<std::string>() : payload.dump());
    }
    for (const auto& error : writer_.take_errors()) log(error);
    // One redraw a tick at most: when reports arrived, and again once the writer has stored them.
    const auto rounds = writer_.rounds();
    if (progress_seen_ || rounds != rounds_seen_) progressed();
    rounds_seen_ = rounds;
}

// Blocks the calling thread until the writer has nothing left to save.
void TaskQueue::flush_state() { writer_.flush(); }

void TaskQueue::queued_task_finished(const std::string& key, const json& result) {
    // Taken out of the running list first, so the pump at the end finds the slot free.
    auto entry = board_.take_running(key);
    if (!entry) return;
    const std::string account = account_task_parts(key).second;
    board_.retire(entry->scheduler, account, false);
    TaskContext& context = entry->context;
    const std::string file = file_name(context.task_path);
    long long failed = 0;
    std::optional<json> detail;
    bool limit = false;
    if (result.is_array())
        for (const auto& r : result) {
            if (!r.is_object()) continue;
            const long long f = whole_or(r.value("failed", json(0)), 0);
            // Failures add up over all results, while the first error object of a failed one is
            // kept for the store: counts of 0, 2 and 1 give 3 and the second one's error.
            failed += f;
            if (f > 0 && !detail && r.contains("error") && r["error"].is_object()) detail = r["error"];
            if (r.value("daily_limit_reached", false)) limit = true;
        }
    // A worker that was asked to stop may also end as finished. Its stopped word is kept, and it
    // is not queued for another round.
    const bool stopped = board_.state(key) == STATE_STOPPED;
    try {
        flush_state();  // the job's last rows count for what is left of it
        // An interval job returns to the queue while rows remain. With 10 rows and 3 published per
        // round, 7, 4 and 1 remain after the first three rounds, and the fourth ends it.
        if (failed == 0 && !limit && context.interval_count && !context.dry_run && !stopped) {
            const long long total = task_rows_total(context.task_rows);
            const std::set<long long> done = completed_ids(store_.task_progress(file, total));
            long long remaining = 0;
            for (long long id : account_row_ids(context.task_rows, account)) remaining += done.count(id) ? 0 : 1;
            if (remaining > 0) {
                // The context is moved away here, so this branch must return before the code below
                // could use it.
                board_.enqueue(key, std::move(context));
                board_.set_state(key, STATE_QUEUED);
                log("间隔发布切换账号：" + account + " 本轮完成；该账号剩余 " + std::to_string(remaining) +
                    " 条，已排到任务队尾");
                changed();
                progressed();
                pump_task_queue();
                return;
            }
        }
        if (!stopped) {
            // Failure outranks the daily limit, and the limit outranks done: a run with one failed
            // row that also reached the limit shows as failed.
            board_.set_state(key, failed > 0 ? STATE_FAILED : limit ? STATE_DAILY_LIMIT : STATE_DONE);
            if (failed > 0)
                store_.set_task_error(file, detail ? *detail
                                                   : json{{"stage", "发布页面操作"},
                                                          {"reason", std::string(NO_SUCCESS_RESULT_REASON)},
                                                          {"advice", "请查看下方运行日志，并切换可视模式重试一次。"}});
        }
    } catch (const std::exception& e) {
        log(e.what());
    }
    log("账号任务结束：" + file + " / " + account + "；结果：" + result.dump());
    changed();
    progressed();
    pump_task_queue();
    // Tested after the pump, so the closing message appears only when no waiting job could take
    // over.
    if (board_.task_queue().empty() && board_.running_tasks().empty()) log("全部排队任务已经执行结束。");
}

void TaskQueue::queued_task_failed(const std::string& key, const std::string& error) {
    auto entry = board_.take_running(key);
    if (!entry) return;
    const std::string account = account_task_parts(key).second;
    const std::string file = file_name(entry->context.task_path);
    board_.retire(entry->scheduler, account, true);
    log("任务执行异常：" + file + " / " + account);
    // A worker ended by a stop may also exit abnormally. The operator's stop stands, and no error
    // is stored for it.
    if (board_.state(key) != STATE_STOPPED) {
        board_.set_state(key, STATE_FAILED);
        // The error may span many lines; its last one serves as the reason to explain, and the
        // full text is logged further down.
        std::string reason = last_line(error);
        if (reason.empty()) reason = "账号工作进程异常退出";
        const PublishFailureReport report = explain_publish_failure(reason, json::object());
        try {
            store_.set_task_error(file, to_json(report));
        } catch (const std::exception& e) {
            log(e.what());
        }
        log("失败阶段：" + report.stage);
        log("原始原因：" + report.reason);
        log("处理建议：" + report.advice);
    }
    log(error);
    changed();
    progressed();
    pump_task_queue();
}

// ---- the operator ----

bool TaskQueue::hold_running(const std::string& task_path, bool pause) {
    // Only running jobs are touched, and queued ones keep waiting as before. The answer tells
    // pause and resume whether there was anything to report.
    bool any = false;
    for (const auto& key : task_worker_keys(task_path)) {
        RunningEntry* entry = board_.running_entry(key);
        if (!entry) continue;
        if (entry->scheduler) pause ? entry->scheduler->pause() : entry->scheduler->resume();
        board_.set_state(key, pause ? STATE_PAUSED : STATE_RUNNING);
        any = true;
    }
    return any;
}

void TaskQueue::pause_task(const std::string& task_path) {
    if (!hold_running(task_path, true)) return;
    log("任务已暂停：" + file_name(task_path) + "；当前账号发布步骤完成后进入等待。");
    changed();
}

void TaskQueue::resume_task(const std::string& task_path) {
    if (!hold_running(task_path, false)) return;
    log("任务继续执行：" + file_name(task_path));
    changed();
}

// With nothing queued or running, failed accounts are simply marked stopped without a question.
// Otherwise the operator must agree, and without a confirm hook nothing is stopped.
void TaskQueue::stop_task(const std::string& task_path) {
    const std::string file = file_name(task_path);
    const auto keys = task_worker_keys(task_path);
    std::vector<std::string> active;
    for (const auto& key : keys)
        if (board_.is_queued(key) || board_.is_running(key)) active.push_back(key);
    if (active.empty()) {
        bool any = false;
        for (const auto& key : keys)
            if (board_.state(key) == STATE_FAILED) {
                board_.set_state(key, STATE_STOPPED);
                any = true;
            }
        if (any) {
            log("异常任务已确认停止：" + file + "；对应账号进程和浏览器会话已清理");
            changed();
        }
        return;
    }
    // Jobs may start or end while the question is open; each key is tested again after the answer.
    if (!hooks.confirm || !hooks.confirm("停止任务", "确定停止“" + file + "”吗？\n当前发布步骤结束后将不再执行剩余内容。"))
        return;
    int removed = 0, stopped = 0;
    for (const auto& key : active) {
        // A job that was waiting when the question opened may be running by now and then takes the
        // other branch. One that has ended meanwhile matches neither and keeps its state.
        if (board_.is_queued(key)) {
            board_.take_queued(key);
            board_.set_state(key, STATE_STOPPED);
            ++removed;
        } else if (RunningEntry* entry = board_.running_entry(key)) {
            if (entry->scheduler) entry->scheduler->stop();
            // Marked at once, although the entry stays until the worker ends. The ending code sees
            // this word and leaves it in place.
            board_.set_state(key, STATE_STOPPED);
            ++stopped;
        }
    }
    log("已请求停止任务：" + file + "；移除排队账号 " + std::to_string(removed) + " 个，停止运行账号 " +
        std::to_string(stopped) + " 个");
    changed();
    pump_task_queue();
}

void TaskQueue::stop_all_tasks() {
    int queued = 0, running = 0;
    // A copy, because taking a key out changes the queue being walked. The queue is emptied before
    // the workers are stopped, so no waiting job can move up into a freed slot.
    const std::deque<std::string> waiting = board_.task_queue();
    for (const auto& key : waiting) {
        board_.take_queued(key);
        board_.set_state(key, STATE_STOPPED);
        ++queued;
    }
    for (const auto& [key, entry] : board_.running_tasks()) {
        if (entry.scheduler) entry.scheduler->stop();
        board_.set_state(key, STATE_STOPPED);
        ++running;
    }
    if (queued > 0 || running > 0)
        log("已请求停止全部任务：移除排队 " + std::to_string(queued) + " 个，停止运行 " + std::to_string(running) + " 个。");
    changed();
}

void TaskQueue::shutdown() {
    const auto counts = board_.close_all();
    // Comes after the closing, so reports already handed to the writer are saved, or have failed,
    // before this returns.
    flush_state();
    if (counts.queued > 0 || counts.running > 0)
        log("软件关闭：已取消排队 " + std::to_string(counts.queued) + " 个，停止运行 " + std::to_string(counts.running) +
            " 个账号任务。");
}

bool TaskQueue::enqueue_retry(const RetryJob& job) {
    EnqueueRequest request;
    request.task_path = job.task_path;
    request.account = job.account;
    request.headless = job.headless;
    request.logical_task_id = job.logical_task_id;
    request.rows = job.rows;
    // Setting the list turns on the row filter even when it is empty; an empty list matches no
    // row, and the retry is refused with a log line.
    request.retry_row_ids = job.row_ids;
    return enqueue_account_task(request);
}

}  // namespace qv
