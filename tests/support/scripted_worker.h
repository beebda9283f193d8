#pragma once
// The scripted stand-in worker (tests/support/scripted_worker_main.cpp): a job whose "script" it plays, step by
// step, instead of publishing. Start it with ProcessTaskController::start(job, profile, close, program()).
//   emit(event)        sends one event line ({"type":"log",...}, {"type":"finished",...})
//   wait_for_stop()    waits for the console's "stop" (a well-behaved worker)
//   ignore_terminate() from here on SIGTERM does nothing (only the kill ends it)
//   sleep(ms)
//   crash()            ends by SIGABRT without a terminal event
//   hang()             never ends by itself and ignores stop
//   exit(code)
// After the last step the worker closes its events and exits 0.
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace qv::testing {

class WorkerScript {
public:
    static std::filesystem::path program() { return std::filesystem::path(QV_BINARY_DIR) / "tests" / "scripted_worker"; }

    WorkerScript& emit(nlohmann::ordered_json event) { return step({{"emit", std::move(event)}}); }
    WorkerScript& log(const std::string& message) { return emit({{"type", "log"}, {"message", message}}); }
    WorkerScript& wait_for_stop() { return step({{"wait_for_stop", true}}); }
    WorkerScript& ignore_terminate() { return step({{"ignore_terminate", true}}); }
    WorkerScript& sleep(int ms) { return step({{"sleep_ms", ms}}); }
    WorkerScript& crash() { return step({{"crash", true}}); }
    WorkerScript& hang() { return step({{"hang", true}}); }
    WorkerScript& exit(int code) { return step({{"exit", code}}); }

    // The job to hand to ProcessTaskController::start; `extra` members are kept (e.g. an account for the queue).
    nlohmann::ordered_json job(nlohmann::ordered_json extra = nlohmann::ordered_json::object()) const {
        extra["script"] = steps_;
        return extra;
    }

private:
    WorkerScript& step(nlohmann::ordered_json s) {
        steps_.push_back(std::move(s));
        return *this;
    }
    nlohmann::ordered_json steps_ = nlohmann::ordered_json::array();
};

}  // namespace qv::testing
