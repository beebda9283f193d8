#pragma once
// What the window needs of a running publishing job when it closes or checks for busy accounts. The task
// console's ProcessTaskController is wrapped by JobControlOf so the window never depends on its concrete type.
#include <any>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qv {

class JobControl {
public:
    virtual ~JobControl() = default;
    // Ask the worker to stop; returns at once.
    virtual void stop() = 0;
    // Wait for the worker process (longer and escalating when `terminate`), then release its channels.
    virtual void close(bool terminate) = 0;
};

template <class Controller>
class JobControlOf : public JobControl {
public:
    explicit JobControlOf(std::shared_ptr<Controller> controller) : controller_(std::move(controller)) {}
    void stop() override { controller_->stop(); }
    void close(bool terminate) override { controller_->close(terminate); }
    Controller& controller() { return *controller_; }

private:
    std::shared_ptr<Controller> controller_;
};

class ProcessTaskController;
// The worker-process controller as the window sees it.
using ProcessJobControl = JobControlOf<ProcessTaskController>;

// A running job: its controller under `scheduler`, the rest of the entry as the task console keeps it.
struct RunningTask {
    std::shared_ptr<JobControl> scheduler;
    std::any entry;
};

// Task key = workbook path, U+001F, account name.
std::string account_task_key(const std::string& task_path, const std::string& account_name);
std::pair<std::string, std::string> account_task_parts(const std::string& task_key);

}  // namespace qv
