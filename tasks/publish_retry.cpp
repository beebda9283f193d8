/*
 * Turns failed publish records into retry jobs, one for each workbook and account pair that can
 * still be retried. Records are grouped first; each group is then checked against the workbook on
 * disk, the stored accounts and the current task rows. A group that fails a check adds a note or
 * shares the note of an earlier failed read. Path comparison goes through one helper, which serves
 * both the media check and the search for the task list's own spelling of a workbook path.
 */
#include "tasks/publish_retry.h"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include "core/base/platform_config.h"
#include "core/base/unicode_text.h"

namespace qv {

namespace fs = std::filesystem;

namespace {

// Uses error codes, so a path the system cannot resolve falls back to its normalised text instead
// of throwing. weakly_canonical also accepts paths whose last parts do not exist, so a deleted
// file can still be compared.
std::string resolved_text(const fs::path& path) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    if (ec) return path.lexically_normal().string();
    const fs::path resolved = fs::weakly_canonical(absolute, ec);
    return ec ? absolute.lexically_normal().string() : resolved.string();
}

std::string file_label(const std::string& task_path) {
    if (trim(task_path).empty()) return "未知任务";
    return fs::path(task_path).filename().string();
}

struct Group {
    std::string task_path;
    std::string account;
    std::vector<std::pair<long long, std::string>> rows;  // (task row id, the record's media path)
};

}  // namespace

std::string row_media_path(const TaskRow& row) {
    const std::string key(TASK_HEADERS[1]);
    if (!row.is_object() || !row.contains(key)) return {};
    return trim(cell_text(row[key]));
}

// Equal text is decided first and needs no disk access; only differing texts are resolved.
bool same_media(const std::string& row_media, const std::string& record_media) {
    const std::string a = trim(row_media);
    const std::string b = trim(record_media);
    if (a.empty() || b.empty()) return false;
    return a == b || resolved_text(a) == resolved_text(b);
}

RetryPlan plan_retry(const std::vector<PublishRecord>& failures, const RetryInputs& inputs) {
    RetryPlan plan;
    std::vector<Group> groups;
    for (const PublishRecord& record : failures) {
        // Trimmed here just as the stored account names and the row's account cell are below, so
        // blanks around a name do not split a group or prevent a match.
        const std::string account = trim(record.account_name);
        auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) {
            return g.task_path == record.task_path && g.account == account;
        });
        // The iterator is taken from the insertion because growing the vector may move its
        // elements. Adding at the end keeps the groups in the order first met.
        if (it == groups.end()) it = groups.insert(groups.end(), Group{record.task_path, account, {}});
        it->rows.emplace_back(record.row_index, record.media_path);
    }

    // Records keep the workbook's resolved path; the task list keys a workbook by its path as listed (the
    // install folder may be reached through a link), and a retry must meet the task list's key.
    std::map<std::string, fs::path> listed;
    // emplace keeps the first entry, so if two listed paths resolve to the same file the earlier
    // one wins.
    for (const fs::path& file : inputs.task_files) listed.emplace(resolved_text(file), file);

    // One read per workbook; a failed read is noted once and passes over every group of that workbook.
    std::map<std::string, std::optional<std::vector<TaskRow>>> read_cache;
    for (const Group& group : groups) {
        const std::string file = file_label(group.task_path);
        std::error_code ec;
        if (trim(group.task_path).empty() || !fs::is_regular_file(group.task_path, ec)) {
            plan.notes.push_back(file + "：任务表格不存在");
            continue;
        }
        auto account = std::find_if(inputs.accounts.begin(), inputs.accounts.end(),
                                    [&](const Account& a) { return trim(a.name) == group.account; });
        if (account == inputs.accounts.end()) {
            plan.notes.push_back(file + "：账号“" + group.account + "”不存在");
            continue;
        }
        auto cached = read_cache.find(group.task_path);
        if (cached == read_cache.end()) {
            std::optional<std::vector<TaskRow>> rows;
            try {
                rows = inputs.read_task(group.task_path);
            } catch (const std::exception& e) {
                plan.notes.push_back(file + "：读取失败（" + e.what() + "）");
            }
            // A failed read is stored as an empty optional, so later groups of this workbook
            // neither read it nor note it again.
            cached = read_cache.emplace(group.task_path, std::move(rows)).first;
        }
        if (!cached->second) continue;
        const std::vector<TaskRow>& rows = *cached->second;

        std::vector<long long> kept;
        for (const auto& [row_id, media] : group.rows) {
            for (std::size_t i = 0; i < rows.size(); ++i) {
                const TaskRow& row = rows[i];
                // A row must agree in id, account and media; a reused row number alone is not
                // enough.
                if (task_row_index(row, static_cast<long long>(i)) != row_id) continue;
                if (trim(cell_text(row.value(std::string(ACCOUNT_NAME_HEADER), nlohmann::ordered_json()))) !=
                    group.account)
                    continue;
                if (!same_media(row_media_path(row), media)) continue;
                kept.push_back(row_id);
                break;
            }
        }
        std::sort(kept.begin(), kept.end());
        // Several failed attempts at one row give the same id more than once: {4, 2, 4} becomes
        // {2, 4}, and the row is queued once. unique needs the sort before it.
        kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
        if (kept.empty()) {
            plan.notes.push_back(file + " / " + group.account + "：原任务行已变化");
            continue;
        }
        RetryJob job;
        auto list_path = listed.find(resolved_text(group.task_path));
        job.task_path = list_path != listed.end() ? list_path->second.string() : group.task_path;
        job.account = *account;
        job.headless = inputs.headless;
        job.logical_task_id = "retry:" + std::to_string(inputs.timestamp_ms) + ":" + group.account;
        job.rows = rows;
        // The job carries the workbook's full row list; these ids mark the rows to retry.
        job.row_ids = std::move(kept);
        plan.jobs.push_back(std::move(job));
    }
    return plan;
}

}  // namespace qv
