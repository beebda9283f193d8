#include "publishing/worker_entry.h"

#include <unistd.h>

#include <cxxabi.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <typeinfo>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "core/base/app_paths.h"
#include "core/base/endpoints.h"
#include "core/base/records.h"
#include "core/workbooks/task_service.h"
#include "core/browser/profile_browser.h"
#include "publishing/devtools_publish_session.h"
#include "platform/worker_channel.h"
#include "publishing/publish_scheduler.h"
#include "publishing/row_text.h"

namespace qv {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {
std::mutex g_wiring_mutex;
std::function<void(PublishScheduler&)> g_wiring;
// The scheduler a terminate must stop; guarded so that it is never used while the entry drops it.
std::mutex g_running_mutex;
PublishScheduler* g_running_scheduler = nullptr;

// The stop flag outlives the scheduler: its callback reaches the scheduler only while this is set.
struct StopHook {
    std::mutex mutex;
    PublishScheduler* scheduler = nullptr;
};

const char* ACCOUNT_SENT_FIELDS[] = {"name",       "group",  "profile_dir", "port",    "kuaishou_id",
                                     "status",     "created_at", "status_detail", "proxy_id"};

// An error's own kind, as the class name without its namespace ("RuntimeError" for the plain standard one).
std::string error_kind(const std::exception& e) {
    if (typeid(e) == typeid(std::runtime_error)) return "RuntimeError";
    if (typeid(e) == typeid(std::exception)) return "Exception";
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status),
                                                std::free);
    std::string kind = status == 0 && name ? name.get() : typeid(e).name();
    // An error thrown with a cause is a wrapper around the thrown class: name the class.
    if (auto open = kind.find('<'); open != std::string::npos && kind.back() == '>')
        kind = kind.substr(open + 1, kind.size() - open - 2);
    if (auto colon = kind.rfind("::"); colon != std::string::npos) kind = kind.substr(colon + 2);
    return kind;
}

// "Kind: message" lines, the causes (errors thrown with this one nested in) first and this error last: the
// console shows the last line as the reason.
std::string error_lines(const std::exception& e) {
    std::string cause;
    try {
        std::rethrow_if_nested(e);
    } catch (const std::exception& inner) {
        cause = error_lines(inner) + "\n";
    } catch (...) {
    }
    return cause + error_kind(e) + ": " + e.what();
}

// Only the nine sent fields; the rest take the record's defaults. A record that does not fit throws.
json rebuild_account(const json& data) {
    if (!data.is_object()) throw std::runtime_error("account_data is not an object");
    json sent = json::object();
    for (const char* key : ACCOUNT_SENT_FIELDS)
        if (data.contains(key)) sent[key] = data[key];
    return Account::from_json(sent).to_json();
}

template <typename T>
T member(const json& job, const char* key, T fallback) {
    auto it = job.find(key);
    if (it == job.end() || it->is_null()) return fallback;
    return it->get<T>();
}
}  // namespace

void set_worker_wiring(std::function<void(PublishScheduler&)> wiring) {
    std::lock_guard lock(g_wiring_mutex);
    g_wiring = std::move(wiring);
}

json WorkerJobArguments::to_json() const {
    json account = json::object();
    for (const char* key : ACCOUNT_SENT_FIELDS)
        if (account_data.is_object() && account_data.contains(key)) account[key] = account_data[key];
    return {{"app_dir", app_dir},
            {"account_data", account},
            {"proxy_data", proxy_data},
            {"task_path", task_path},
            {"completed", completed},
            {"total", total},
            {"headless", headless},
            {"dry_run", dry_run},
            {"max_items", max_items ? json(*max_items) : json(nullptr)},
            {"daily_limit", daily_limit},
            {"published_today", published_today},
            {"task_rows", task_rows},
            {"task_settings", task_settings.is_object() ? task_settings : json::object()},
            {"endpoints", endpoints ? *endpoints : json(qv::endpoints().to_json())}};
}

WorkerJobArguments WorkerJobArguments::from_json(const json& doc) {
    if (!doc.is_object()) throw std::runtime_error("worker job is not an object");
    WorkerJobArguments j;
    try {
        j.app_dir = doc.at("app_dir").get<std::string>();
        j.account_data = doc.at("account_data");
        if (!j.account_data.is_object()) throw std::runtime_error("account_data is not an object");
        j.proxy_data = doc.value("proxy_data", json(nullptr));
        j.task_path = doc.at("task_path").get<std::string>();
        j.completed = member<std::vector<int>>(doc, "completed", {});
        j.total = member<int>(doc, "total", 0);
        j.headless = member<bool>(doc, "headless", true);
        j.dry_run = member<bool>(doc, "dry_run", true);
        if (doc.contains("max_items") && doc["max_items"].is_number()) j.max_items = doc["max_items"].get<int>();
        j.daily_limit = member<int>(doc, "daily_limit", 5);
        j.published_today = member<int>(doc, "published_today", 0);
        j.task_rows = member<std::vector<json>>(doc, "task_rows", {});
        if (doc.contains("task_settings") && doc["task_settings"].is_object()) j.task_settings = doc["task_settings"];
        if (doc.contains("endpoints") && doc["endpoints"].is_object()) j.endpoints = doc["endpoints"];
    } catch (const json::exception& e) {
        throw std::runtime_error(std::string("worker job does not fit: ") + e.what());
    }
    return j;
}

void account_worker_entry(const json& job_doc, std::shared_ptr<SignalFlag> stop_event,
                          std::shared_ptr<SignalFlag> pause_event, EventSinkFn event_queue) {
    // 1-3: outside the guard; a job that cannot be rebuilt ends the process without any event.
    const WorkerJobArguments job = WorkerJobArguments::from_json(job_doc);
    const fs::path app_dir = job.app_dir;
    json account = rebuild_account(job.account_data);
    std::optional<json> proxy;
    std::optional<ProxyEndpoint> proxy_record;
    if (job.proxy_data.is_object() && !job.proxy_data.empty()) {
        proxy_record = ProxyEndpoint::from_json(job.proxy_data);
        proxy = proxy_record->to_json();
    }
    const fs::path task_path = job.task_path;
    const std::string name = account["name"].get<std::string>();
    const std::vector<int>& completed = job.completed;
    const int total = job.total;
    if (job.endpoints) set_endpoints(Endpoints::from_json(*job.endpoints));
    set_app_dir(app_dir);

    WorkerProgressStore store(task_path.filename().string(), completed, total, event_queue, name);
    PublishScheduler scheduler(app_dir, store, [event_queue](const std::string& line) {
        event_queue({{"type", "log"}, {"message", line}});
    }, proxy);
    scheduler.stop_event = stop_event;
    scheduler.pause_event = pause_event;
    scheduler.browser = std::make_shared<ProfilePublishBrowser>();
    scheduler.automation = std::make_shared<DevToolsPageAutomation>();
    scheduler.cloud_download = [](const fs::path& dir, const json& item, const SignalFlag& stop) {
        return CloudVideoClient().ensure_cached(dir, CloudMaterialItem::from_json(item), [&stop] { return stop.is_set(); });
    };
    scheduler.read_task = [](const fs::path& path) { return TaskService::read_task(path); };
    // Between posts a worker only waits: the pages its post used and freed go back to the system instead of
    // staying resident in the heap for the whole interval.
    scheduler.on_idle = [] { malloc_trim(0); };
    scheduler.clear_task_row = [](const fs::path& workbook, int row_id, const std::string& account,
                                  const std::string& media) {
        return TaskService::clear_task_row_contents(workbook, row_id, account, media);
    };
    {
        std::lock_guard lock(g_wiring_mutex);
        if (g_wiring) g_wiring(scheduler);
    }
    {
        std::lock_guard lock(g_running_mutex);
        g_running_scheduler = &scheduler;
    }
    // The console's stop arrives as the flag: this process closes the browser itself, except while a
    // submitted post is being looked for (the console no longer closes it from outside).
    auto stop_hook = std::make_shared<StopHook>();
    stop_hook->scheduler = &scheduler;
    stop_event->on_set([stop_hook] {
        std::lock_guard lock(stop_hook->mutex);
        if (stop_hook->scheduler) stop_hook->scheduler->close_unsettled_browsers();
    });
    if (stop_event->is_set()) scheduler.close_unsettled_browsers();

    try {
        RunRequest request;
        request.accounts = {account};
        request.task_dir = task_path.parent_path();
        request.headless = job.headless;
        request.dry_run = job.dry_run;
        request.max_items_per_account = job.max_items;
        request.daily_limit = std::max(1, job.daily_limit);
        request.published_today = std::max(0, job.published_today);
        request.task_path = task_path;
        request.task_rows = job.task_rows;
        request.task_settings = job.task_settings;
        auto results = scheduler.run(request);
        if (results.empty() && !fs::exists(task_path)) {
            // A job whose workbook vanished has done nothing: report it as failed, never as finished.
            event_queue({{"type", "failed"},
                         {"error", "账号工作进程没有执行任务：" + task_path.filename().string() +
                                       "\nTaskWorkbookMissing: 未找到任务表：" + task_path.filename().string()}});
        } else {
            json list = json::array();
            for (const auto& r : results) list.push_back(to_json(r));
            event_queue({{"type", "finished"}, {"result", list}});
        }
    } catch (const std::exception& e) {
        event_queue({{"type", "failed"},
                     {"error", "账号工作进程执行失败：" + task_path.filename().string() + " / " + name + "\n" +
                                   error_lines(e)}});
    }
    {
        std::lock_guard lock(stop_hook->mutex);
        stop_hook->scheduler = nullptr;
    }
    hold_if_terminating();  // a terminate being handled owns the scheduler until the process ends
    {
        // The last stop runs under the same lock as a terminate's, so a terminate arriving now waits for this
        // close to finish instead of ending the process in the middle of it.
        std::lock_guard lock(g_running_mutex);
        g_running_scheduler = nullptr;
        try {
            scheduler.stop();
        } catch (const std::exception&) {
        }
    }
}

bool maybe_run_worker(int argc, char** argv, int* exit_code) {
    if (argc < 2 || std::strcmp(argv[1], WORKER_ARGUMENT.data()) != 0) return false;
    // A worker's threads mostly wait and allocate little: one shared heap instead of an arena per thread, each
    // partly touched, keeps an idle worker small. Set before the first thread starts.
    mallopt(M_ARENA_MAX, 1);
    int parent = argc > 2 ? std::atoi(argv[2]) : 0;
    // A terminate from the console, or the console's death, closes the browser before the worker ends.
    watch_for_termination(parent, [] {
        {
            std::lock_guard lock(g_running_mutex);
            if (g_running_scheduler) g_running_scheduler->stop();
        }
        // The run closes only the profiles it got to use; a browser still starting is ended here.
        started_browsers().close_all();
    });
    int code = 0;
    {
        // The flags outlive the control reader, whose thread writes them until it is joined.
        auto stop = std::make_shared<SignalFlag>();
        auto pause = std::make_shared<SignalFlag>();
        WorkerControlReader control(WORKER_CONTROL_FD);
        json job;
        try {
            job = control.read_job();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
            if (exit_code) *exit_code = 3;
            return true;
        }
        control.start(*stop, *pause);
        EventFeeder feeder(WORKER_EVENT_FD);
        try {
            account_worker_entry(job, stop, pause, [&feeder](const json& event) { feeder.put(event); });
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
            code = 2;
        }
        // Every browser this worker started ends with it, whichever way the run ended.
        started_browsers().close_all();
        feeder.close_and_flush();
    }
    hold_if_terminating();
    if (exit_code) *exit_code = code;
    return true;
}

}  // namespace qv
