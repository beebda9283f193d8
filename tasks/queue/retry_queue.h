#pragma once
// What the publish records page needs of the execution queue to retry failed rows: queue one real publishing job
// of a (workbook, account) restricted to some task rows. The queue may refuse it (already queued or running,
// every row already published, daily limit), answering false.
#include <string>
#include <vector>

#include "core/base/records.h"
#include "core/workbooks/task_row.h"

namespace qv {

struct RetryJob {
    std::string task_path;  // the task list's path text of the workbook, so both reach the same task key
    Account account;
    bool headless = true;
    std::string logical_task_id;  // "retry:{ms}:{account}"
    std::vector<TaskRow> rows;    // every row of the workbook as read for this retry
    std::vector<long long> row_ids;  // sorted task row ids to publish again
};

class RetryQueue {
public:
    virtual ~RetryQueue() = default;
    // Never a dry run and never an interval job; true when the job was queued.
    virtual bool enqueue_retry(const RetryJob& job) = 0;
};

}  // namespace qv
