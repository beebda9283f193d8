#include "console/job_control.h"

#include "publishing/process_task_controller.h"

namespace qv {

// Made here once, so a change of the controller's operations shows up when this library builds.
template class JobControlOf<ProcessTaskController>;

namespace {
constexpr char KEY_SEPARATOR = '\x1f';
}

std::string account_task_key(const std::string& task_path, const std::string& account_name) {
    return task_path + KEY_SEPARATOR + account_name;
}

std::pair<std::string, std::string> account_task_parts(const std::string& task_key) {
    const auto pos = task_key.find(KEY_SEPARATOR);
    if (pos == std::string::npos) return {task_key, std::string()};
    return {task_key.substr(0, pos), task_key.substr(pos + 1)};
}

}  // namespace qv
