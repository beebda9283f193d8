#pragma once
// The updater's work without its window: wait for the console, apply, clean up, and on failure leave
// the reason in "assets/update_error.txt". Its only output is a stream of events.
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "updater/command_line.h"
#include "updater/update_apply.h"

namespace qv {

struct UpdateEvent {
    enum class Kind { progress, success, error };
    Kind kind = Kind::progress;
    int percent = 0;
    std::string text;  // the message, the launch path or the failure text
};

// First-in-first-out hand-over from the worker thread (puts) to the window thread (takes).
class UpdateEventQueue {
public:
    void put(UpdateEvent event);
    std::vector<UpdateEvent> take_all();

private:
    std::mutex mutex_;
    std::deque<UpdateEvent> events_;
};

using UpdateEventSink = std::function<void(UpdateEvent)>;

struct UpdateJobTimings {
    std::chrono::duration<double> parent_timeout = std::chrono::seconds(60);
    ApplyOptions apply;
};

// Never throws: every failure becomes an error event, after its text was written to update_error.txt
// (the event is sent even when that file cannot be written).
void run_update_job(const UpdaterOptions& options, const UpdateEventSink& sink, const UpdateJobTimings& timings = {});

}  // namespace qv
