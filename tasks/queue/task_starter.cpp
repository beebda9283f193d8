/*
 * Starts publishing from the operator's side, either for one workbook with the accounts it names
 * or for the ticked accounts across the task workbooks. Both paths read the rows, match account
 * names, settle and save the run options, ask before a real run and then hand the queue one
 * request per workbook and account. The queue decides whether a request is accepted, and the
 * accepted ones are counted to choose the closing message. Talking to the operator goes through
 * optional hooks, so the code also runs with none installed.
 */
#include "tasks/queue/task_starter.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

#include "core/store/json_store.h"
#include "core/workbooks/task_service.h"
#include "tasks/queue/task_queue.h"

namespace qv {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// The access probe turns a permission refusal into WorkbookInUse, which callers word differently
// from a damaged file. Other probe failures, such as a missing file, fall through to read_task.
// errno is meaningful here because it is tested right after access has failed.
std::vector<TaskRow> read_task_workbook(const fs::path& path) {
    if (::access(path.c_str(), R_OK) != 0 && errno == EACCES)
        throw WorkbookInUse("Permission denied: " + path.filename().string());
    return TaskService::read_task(path);
}

TaskStarter::TaskStarter(TaskQueue& queue, TaskService& tasks, JsonStore& store)
    : queue_(queue), tasks_(tasks), store_(store) {}

void TaskStarter::tell(PromptKind kind, const std::string& title, const std::string& text) {
    if (prompts.tell) prompts.tell(kind, title, text);
}

// Without a hook the answer is No, so a real run cannot start unconfirmed.
bool TaskStarter::ask(const std::string& title, const std::string& text, bool warning_style) {
    return prompts.ask && prompts.ask(title, text, warning_style);
}

// An installed run_options hook replaces the stored values entirely. Otherwise the worker count
// comes from the queue and headless from the store if it is a boolean there; the remaining fields,
// dry_run among them, keep their RunOptions defaults.
RunOptions TaskStarter::options() {
    if (run_options) return run_options();
    RunOptions o;
    o.worker_count = queue_.max_concurrent_accounts();
    store_.with_data([&](json& d) {
        if (d.contains("settings") && d["settings"].is_object() && d["settings"].contains("headless") &&
            d["settings"]["headless"].is_boolean())
            o.headless = d["settings"]["headless"].get<bool>();
    });
    return o;
}

// The worker count is clamped on the way in, so 0 is stored as 1 and 30 as 24. dry_run is not
// stored. An exception from here is caught by both callers, which then stop before queuing
// anything.
void TaskStarter::save_options(const RunOptions& o) {
    store_.with_data([&](json& d) {
        if (!d.contains("settings") || !d["settings"].is_object()) d["settings"] = json::object();
        d["settings"]["max_workers"] = std::clamp(o.worker_count, 1, 24);
        d["settings"]["headless"] = o.headless;
    });
    store_.save();
}

// The logical task id and interval count are looked up from the path, so accounts of one workbook
// get the same grouping. retry_row_ids stays unset, which marks this as an ordinary run. False
// means the queue did not take the job.
bool TaskStarter::enqueue(const std::string& task_path, const Account& account, const RunOptions& o,
                          const std::vector<TaskRow>& rows) {
    EnqueueRequest r;
    r.task_path = task_path;
    r.account = account;
    r.headless = o.headless;
    r.dry_run = o.dry_run;
    r.logical_task_id = queue_.logical_task_id(task_path);
    r.interval_count = queue_.interval_count(task_path);
    r.rows = rows;
    return queue_.enqueue_account_task(r);
}

// All checks come before the first enqueue, so a refused start leaves no part of the workbook's
// accounts queued by this call.
void TaskStarter::execute_task_file(const std::string& task_path) {
    const std::string file = fs::path(task_path).filename().string();
    std::vector<TaskRow> rows;
    try {
        rows = read_task_workbook(task_path);
    } catch (const WorkbookInUse&) {
        tell(PromptKind::Warning, "任务表格正在使用",
             "该任务表格正在 Excel 中打开或尚未完成保存。\n\n请先在 Excel 中保存并关闭表格，再点击“开始”。");
        return;
    } catch (const std::exception& e) {
        tell(PromptKind::Critical, "读取任务表格失败",
             "无法读取“" + file + "”：" + e.what() + "\n\n请确认它是完整的 .xlsx 文件，且不是 Excel 临时文件。");
        return;
    }
    const json batch = store_.task_batch(file);
    const auto names = TaskService::account_names_from_rows(rows);
    const auto stored = store_.accounts();
    std::vector<Account> accounts;
    std::vector<std::string> missing;
    for (const auto& name : names) {
        auto it = std::find_if(stored.begin(), stored.end(), [&](const Account& a) { return a.name == name; });
        if (it == stored.end())
            missing.push_back(name);
        else
            accounts.push_back(*it);
    }
    // One unknown name refuses the whole workbook; the message lists them all so they can be
    // corrected together.
    if (!missing.empty()) {
        std::string text = "任务表格中的以下账号不存在或已经改名，无法执行：\n";
        for (std::size_t i = 0; i < missing.size(); ++i) text += (i ? "\n• " : "• ") + missing[i];
        tell(PromptKind::Warning, "找不到账号", text);
        return;
    }
    if (accounts.empty()) {
        tell(PromptKind::Warning, "任务没有账号", "任务表格第一列没有可执行的快手昵称，请检查任务表格。");
        return;
    }
    // A single account already queued or running blocks the start, and it is tested for every
    // account before options are saved or anything is queued.
    for (const auto& a : accounts) {
        const auto key = account_task_key(task_path, a.name);
        if (queue_.board().is_queued(key) || queue_.board().is_running(key)) {
            tell(PromptKind::Information, "任务已加入调度", "该任务中的账号正在执行或已经进入任务队列。");
            return;
        }
    }
    const RunOptions o = options();
    // Saved ahead of the confirmation below, so answering No still keeps the chosen options.
    try {
        save_options(o);
    } catch (const std::exception& e) {
        tell(PromptKind::Critical, "保存失败", e.what());
        return;
    }
    // The batch entry may not be an object, hence the test before value(); without a batch name
    // the file name minus its extension is shown.
    const std::string task_name = batch.is_object() && !batch.value("batch_name", "").empty()
                                      ? batch.value("batch_name", "")
                                      : fs::path(task_path).stem().string();
    const auto interval = queue_.interval_count(task_path);
    // A dry run skips the question. The account order shown is the one the enqueue loop below
    // follows.
    if (!o.dry_run) {
        std::string order;
        for (std::size_t i = 0; i < accounts.size(); ++i) order += (i ? " → " : "") + accounts[i].name;
        long long switch_count = 1;
        if (batch.is_object() && batch.contains("switch_count")) whole_number(batch["switch_count"], switch_count);
        const std::string mode = batch.is_object() && batch.value("mode", "") == "间隔发布"
                                     ? "间隔发布，每个账号发布 " + std::to_string(switch_count) + " 条后切换"
                                     : "顺序发布，前一个账号全部完成后再执行下一个账号";
        if (!ask("确认真实执行",
                 "即将真实执行任务“" + task_name + "”\n任务表格：" + file + "\n账号顺序：" + order + "\n发布方式：" + mode +
                     "\n\n是否继续？",
                 false))
            return;
    }
    int queued = 0;
    // The rows read at the top are reused for each account, so all jobs of this start are built
    // from the same reading of the workbook.
    for (const auto& a : accounts) queued += enqueue(task_path, a, o, rows) ? 1 : 0;
    if (queued > 0) {
        if (queue_.hooks.log)
            queue_.hooks.log("任务已加入账号队列：" + task_name + "；" + std::to_string(queued) + " 个账号；" +
                             (interval ? "间隔发布，每账号每轮 " + std::to_string(*interval) + " 条"
                                       : std::string("顺序发布，按表格账号顺序执行")));
    } else {
        tell(PromptKind::Information, "没有可执行内容", "该任务的所有账号均已完成，或今天已达到本任务设置的发布上限。");
    }
}

// Here the ticked accounts lead: names in a workbook that are not ticked are passed over silently,
// and an unreadable workbook is logged and skipped while the others go on.
void TaskStarter::start_publish() {
    const std::vector<Account> ticked = selected_accounts ? selected_accounts() : std::vector<Account>{};
    if (ticked.empty()) {
        tell(PromptKind::Warning, "未选择账号", "请在账号中心勾选要运行的账号。");
        return;
    }
    const RunOptions o = options();
    // Asked before the options are saved, unlike in execute_task_file, so No leaves the store
    // untouched.
    if (!o.dry_run &&
        !ask("确认真实发布",
             "安全测试已经关闭。继续后会真实上传并提交任务表中的内容。\n\n建议第一轮只选择一个测试账号和一条非重要素材。"
             "\n\n确认继续真实发布吗？",
             true))
        return;
    try {
        save_options(o);
    } catch (const std::exception& e) {
        tell(PromptKind::Critical, "保存失败", e.what());
        return;
    }
    auto log = [this](const std::string& line) {
        if (queue_.hooks.log) queue_.hooks.log(line);
    };
    // The clamp repeats the one in save_options so that the logged concurrency equals the stored
    // one.
    log("开始调度：账号 " + std::to_string(ticked.size()) + " 个，并发 " + std::to_string(std::clamp(o.worker_count, 1, 24)) +
        "，模式 " + (o.headless ? "无窗口" : "可视") + "，" + (o.dry_run ? "安全测试" : "真实发布"));
    std::vector<std::string> with_tasks;
    int queued = 0;
    std::vector<fs::path> files;
    // A failed listing is logged and leaves the list empty, so the run carries on to the closing
    // messages with nothing queued.
    try {
        files = tasks_.task_files();
    } catch (const std::exception& e) {
        log(e.what());
    }
    for (const auto& path : files) {
        const std::string file = path.filename().string();
        std::vector<TaskRow> rows;
        try {
            rows = read_task_workbook(path);
        } catch (const WorkbookInUse&) {
            log("跳过任务：" + file + " 正在 Excel 中打开，请保存并关闭后再启动");
            continue;
        } catch (const std::exception& e) {
            log("跳过无法读取的任务：" + file + "；" + e.what());
            continue;
        }
        for (const auto& name : TaskService::account_names_from_rows(rows)) {
            auto it = std::find_if(ticked.begin(), ticked.end(), [&](const Account& a) { return a.name == name; });
            if (it == ticked.end()) continue;
            // Recorded whether or not the queue accepts the job, so the later list names accounts
            // without rows in a readable workbook, not refused ones. An account in two workbooks
            // is recorded once but can add 2 to queued.
            if (std::find(with_tasks.begin(), with_tasks.end(), name) == with_tasks.end()) with_tasks.push_back(name);
            queued += enqueue(path.string(), *it, o, rows) ? 1 : 0;
        }
    }
    if (show_account_page) show_account_page();
    std::string without;
    for (const auto& a : ticked)
        if (std::find(with_tasks.begin(), with_tasks.end(), a.name) == with_tasks.end())
            without += (without.empty() ? "" : "、") + a.name;
    if (!without.empty()) log("未加入队列，所选账号没有任务：" + without);
    // Zero also covers the case where workbooks matched but the queue turned every request down.
    if (queued == 0) tell(PromptKind::Information, "没有新增任务", "所选账号没有可加入队列的新任务。");
}

void TaskStarter::stop_all_tasks() { queue_.stop_all_tasks(); }

}  // namespace qv
