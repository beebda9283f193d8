// A stand-in account worker for tests of the job queue and the close: started the way the console starts its
// workers (ProcessTaskController::start with this program), it takes the job from the control channel and plays
// the job's "script" (tests/support/scripted_worker.h) instead of publishing.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/signal_flag.h"
#include "platform/worker_channel.h"

using namespace std::chrono_literals;

int main() {
    qv::WorkerControlReader control(qv::WORKER_CONTROL_FD);
    nlohmann::ordered_json job;
    try {
        job = control.read_job();
    } catch (const std::exception&) {
        return 2;
    }
    qv::SignalFlag stop;
    qv::SignalFlag pause;
    control.start(stop, pause);
    qv::EventFeeder events(qv::WORKER_EVENT_FD);
    const auto script = job.value("script", nlohmann::ordered_json::array());
    for (const auto& step : script) {
        if (step.contains("emit")) {
            events.put(step["emit"]);
        } else if (step.value("ignore_terminate", false)) {
            ::signal(SIGTERM, SIG_IGN);
        } else if (step.value("wait_for_stop", false)) {
            while (!stop.wait_for(50ms)) {
            }
        } else if (step.contains("sleep_ms")) {
            std::this_thread::sleep_for(std::chrono::milliseconds(step["sleep_ms"].get<int>()));
        } else if (step.value("crash", false)) {
            events.close_and_flush();
            std::abort();
        } else if (step.value("hang", false)) {
            // Deaf to stop: only a signal ends it.
            for (;;) ::pause();
        } else if (step.contains("exit")) {
            events.close_and_flush();
            std::_Exit(step["exit"].get<int>());
        }
    }
    events.close_and_flush();
    return 0;
}
