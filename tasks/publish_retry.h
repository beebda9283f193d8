#pragma once
// The retry of failed publish records turned into jobs: failures grouped by (workbook, account) in the order
// first met, each group kept to the task rows that still hold the same account and the same media, so a new task
// that took a deleted task's name never re-publishes the old task's failures with its own videos.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/base/records.h"
#include "core/workbooks/task_row.h"
#include "publishing/publish_records.h"
#include "tasks/queue/retry_queue.h"

namespace qv {

struct RetryPlan {
    std::vector<RetryJob> jobs;
    std::vector<std::string> notes;  // one per group passed over, for the log line
};

struct RetryInputs {
    std::vector<Account> accounts;                 // the stored accounts
    std::vector<std::filesystem::path> task_files;  // the task list's workbooks, in their path text
    std::function<std::vector<TaskRow>(const std::filesystem::path&)> read_task;
    bool headless = true;
    long long timestamp_ms = 0;
};

RetryPlan plan_retry(const std::vector<PublishRecord>& failures, const RetryInputs& inputs);

// A row's media cell and a record's media path name the same file: the same text, or the same file once both are
// made absolute and their links resolved. An empty side never matches.
bool same_media(const std::string& row_media, const std::string& record_media);

// The task row's media cell, trimmed.
std::string row_media_path(const TaskRow& row);

}  // namespace qv
