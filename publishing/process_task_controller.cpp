#include "publishing/process_task_controller.h"

#include <unistd.h>

#include <stdexcept>

#include "platform/process.h"
#include "publishing/worker_entry.h"

namespace qv {

using namespace std::chrono_literals;

std::unique_ptr<ProcessTaskController> ProcessTaskController::start(const nlohmann::ordered_json& job,
                                                                    std::string profile_dir,
                                                                    CloseProfileFn close_profile,
                                                                    std::filesystem::path executable) {
    auto fds = make_worker_channels();
    std::unique_ptr<ProcessTaskController> c(new ProcessTaskController());
    c->profile_dir_ = std::move(profile_dir);
    c->close_profile_ = std::move(close_profile);
    c->control_ = std::make_unique<WorkerControlWriter>(fds.control_parent);
    c->events_ = std::make_unique<WorkerEventReader>(fds.events_parent);
    // /proc/self/exe names this program even after an update replaced the file on disk.
    if (executable == "/proc/self/exe") {
        std::error_code ec;
        auto resolved = std::filesystem::read_symlink(executable, ec);
        if (!ec && std::filesystem::exists(resolved)) executable = resolved;
    }
    SpawnOptions options;
    options.args = {std::string(WORKER_ARGUMENT), std::to_string(::getpid())};
    options.inherit_fds = {{fds.control_child, WORKER_CONTROL_FD}, {fds.events_child, WORKER_EVENT_FD}};
    try {
        c->pid_ = spawn_process(executable, options);
    } catch (...) {
        close_fd(fds.control_child);
        close_fd(fds.events_child);
        throw;
    }
    close_fd(fds.control_child);
    close_fd(fds.events_child);
    if (!c->control_->send_job(job)) {
        c->close(true);
        throw std::runtime_error("账号工作进程没有接收任务参数");
    }
    return c;
}

ProcessTaskController::~ProcessTaskController() {
    // A controller dropped without close() must not leave its worker behind.
    if (pid_ > 0 && !exit_code()) close(true);
}

void ProcessTaskController::stop() {
    // The worker closes its browser on this word, unless a post it just submitted is still being looked
    // for on the work list: closing it from here would cut that look short and leave the post unrecorded.
    control_->send_word("stop");
}

void ProcessTaskController::pause() { control_->send_word("pause"); }

void ProcessTaskController::resume() { control_->send_word("resume"); }

std::optional<int> ProcessTaskController::exit_code() const {
    if (!exit_code_ && pid_ > 0) {
        try {
            exit_code_ = child_exit_status(pid_);
        } catch (const std::exception&) {
        }
    }
    return exit_code_;
}

bool ProcessTaskController::alive() const { return pid_ > 0 && !exit_code(); }

void ProcessTaskController::close(bool terminate) {
    auto wait = [&](std::chrono::milliseconds t) {
        try {
            if (auto code = wait_child(pid_, t)) exit_code_ = code;
        } catch (const std::exception&) {
        }
        return exit_code_.has_value();
    };
    if (pid_ > 0 && !exit_code_) {
        bool ended = wait(terminate ? 5000ms : 3000ms);
        if (!ended && terminate) {
            terminate_process(pid_);
            if (!wait(3000ms)) {
                kill_process(pid_);
                wait(2000ms);
            }
            // A worker that had to be ended may have left its browser behind.
            if (close_profile_ && !profile_dir_.empty()) {
                try {
                    close_profile_(profile_dir_);
                } catch (const std::exception&) {
                }
            }
        }
    }
    events_->close();
    control_->close();
}

std::vector<nlohmann::ordered_json> ProcessTaskController::take_events() { return events_->drain(); }

bool ProcessTaskController::events_ended() const { return events_->at_end(); }

}  // namespace qv
