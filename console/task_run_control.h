#pragma once
// The task console as the settings page's start/stop row sees it: start the ticked accounts' publishing jobs, and
// stop every queued and running job.
namespace qv {

class TaskRunControl {
public:
    virtual ~TaskRunControl() = default;
    virtual void start_publish() = 0;
    virtual void stop_all_tasks() = 0;
};

}  // namespace qv
