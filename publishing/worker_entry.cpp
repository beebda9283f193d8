#include "publishing/worker_entry.h"

#include <unistd.h>

#include <atomic>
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

const char* ACCOUNT_SENT_FIELDS[] = {"name",       "group",  "profile_dir", "port",    "kuaishou_id",
                                     "status",     "created_at", "status_detail", "proxy_id"};

// The last line names the kind of error, as the console shows that line as the reason.
std::string error_kind(const std::exception& e) {
    if (dynamic_cast<const CreatorLoginRequired*>(&e)) return "CreatorLoginRequired";
    if (dynamic_cast<const CloudDownloadStopped*>(&e)) return "CloudDownloadStopped";
    if (dynamic_cast<const PublishRecordError*>(&e)) return "PublishRecordError";
    return "RuntimeError";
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

json make_worker_job(const WorkerJobArguments& a) {
    json account = json::object();
    for (const char* key : ACCOUNT_SENT_FIELDS)
        if (a.account_data.is_object() && a.account_data.contains(key)) account[key] = a.account_data[key];
    return {{"app_dir", a.app_dir},
            {"account_data", account},
            {"proxy_data", a.proxy_data},
            {"task_path", a.task_path},
            {"completed", a.completed},
            {"total", a.total},
            {"headless", a.headless},
            {"dry_run", a.dry_run},
            {"max_items", a.max_items ? json(*a.max_items) : json(nullptr)},
            {"daily_limit", a.daily_limit},
            {"published_today", a.published_today},
            {"task_rows", a.task_rows},
            {"task_settings", a.task_settings.is_object() ? a.task_settings : json::object()},
            {"endpoints", endpoints().to_json()}};
}

void account_worker_entry(const json& job, std::shared_ptr<SignalFlag> stop_event,
                          std::shared_ptr<SignalFlag> pause_event, EventSinkFn event_queue) {
    // 1-3: outside the guard; a job that cannot be rebuilt ends the process without any event.
    const fs::path app_dir = job.at("app_dir").get<std::string>();
    json account = rebuild_account(job.at("account_data"));
    std::optional<json> proxy;
    std::optional<ProxyEndpoint> proxy_record;
    if (job.contains("proxy_data") && job["proxy_data"].is_object() && !job["proxy_data"].empty()) {
        proxy_record = ProxyEndpoint::from_json(job["proxy_data"]);
        proxy = proxy_record->to_json();
    }
    const fs::path task_path = job.at("task_path").get<std::string>();
    const std::string name = account["name"].get<std::string>();
    std::vector<int> completed = member<std::vector<int>>(job, "completed", {});
    int total = member<int>(job, "total", 0);
    if (job.contains("endpoints") && job["endpoints"].is_object()) set_endpoints(Endpoints::from_json(job["endpoints"]));
    set_app_dir(app_dir);

    WorkerProgressStore store(task_path.filename().string(), completed, total, event_queue, name);
    PublishScheduler scheduler(app_dir, store, [event_queue](const std::string& line) {
        event_queue({{"type", "log"}, {"message", line}});
    }, proxy);
    scheduler.stop_event = stop_event;
    scheduler.pause_event = pause_event;
    scheduler.browser = std::make_shared<ProfilePublishBrowser>(proxy_record);
    scheduler.automation = std::make_shared<DevToolsPageAutomation>();
    scheduler.cloud_download = [](const fs::path& dir, const json& item, const SignalFlag& stop) {
        return CloudVideoClient().ensure_cached(dir, CloudMaterialItem::from_json(item), [&stop] { return stop.is_set(); });
    };
    scheduler.read_task = [](const fs::path& path) { return TaskService::read_task(path); };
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

    try {
        std::optional<int> max_items;
        if (job.contains("max_items") && job["max_items"].is_number()) max_items = job["max_items"].get<int>();
        std::vector<json> rows = member<std::vector<json>>(job, "task_rows", {});
        json settings = job.contains("task_settings") && job["task_settings"].is_object() ? job["task_settings"]
                                                                                          : json::object();
        auto results = scheduler.run({account}, task_path.parent_path(), 1, member<bool>(job, "headless", true),
                                     member<bool>(job, "dry_run", true), max_items,
                                     std::max(1, member<int>(job, "daily_limit", 5)),
                                     std::max(0, member<int>(job, "published_today", 0)), task_path, rows, settings);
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
                                   error_kind(e) + ": " + e.what()}});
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
