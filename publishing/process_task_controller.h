#pragma once
// The console's handle on one account worker process: its process, the control channel that carries stop
// and pause, the event channel, and the account's profile folder whose browser a stop closes.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/worker_channel.h"
#include "publishing/worker_entry.h"

namespace qv {

class ProcessTaskController {
public:
    using CloseProfileFn = std::function<void(const std::string& profile_dir)>;

    // Starts `executable` (the console itself by default) as a worker and hands it the job. Call it from the
    // console's main thread: the worker dies with the thread that started it. Throws std::runtime_error
    // with the reason when the process cannot be started.
    static std::unique_ptr<ProcessTaskController> start(const nlohmann::ordered_json& job, std::string profile_dir,
                                                        CloseProfileFn close_profile = nullptr,
                                                        std::filesystem::path executable = "/proc/self/exe");
    static std::unique_ptr<ProcessTaskController> start(const WorkerJobArguments& job, std::string profile_dir,
                                                        CloseProfileFn close_profile = nullptr,
                                                        std::filesystem::path executable = "/proc/self/exe") {
        return start(job.to_json(), std::move(profile_dir), std::move(close_profile), std::move(executable));
    }
    ~ProcessTaskController();
    ProcessTaskController(const ProcessTaskController&) = delete;
    ProcessTaskController& operator=(const ProcessTaskController&) = delete;

    // Sets stop (clearing pause); returns without waiting for the worker. The worker closes the profile's
    // browser itself (cutting a page step short), except after a submit click, where it first finishes
    // looking for the post on the work list.
    void stop();
    void pause();
    void resume();
    // Waits for the worker up to 3 s (5 s with terminate); with terminate a worker still running is
    // terminated (3 s), then killed (2 s), and the profile's browser closed. Closes the event channel last.
    // Failures are passed over.
    void close(bool terminate = false);

    // Every event that has arrived, in order, without waiting.
    std::vector<nlohmann::ordered_json> take_events();
    // True once the worker's event channel is closed and drained.
    bool events_ended() const;
    bool alive() const;
    // The exit status once the worker has ended: the exit code, or the negative signal number.
    std::optional<int> exit_code() const;

    int pid() const { return pid_; }
    const std::string& profile_dir() const { return profile_dir_; }

private:
    ProcessTaskController() = default;
    int pid_ = -1;
    std::string profile_dir_;
    CloseProfileFn close_profile_;
    std::unique_ptr<WorkerControlWriter> control_;
    std::unique_ptr<WorkerEventReader> events_;
    mutable std::optional<int> exit_code_;
};

}  // namespace qv
