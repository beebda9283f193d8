// The worker controller against the scripted stand-in worker: events arrive in order, a polite worker ends at
// stop, one deaf to stop and to termination is killed by the close, a crash reads as its signal.
#include <gtest/gtest.h>

#include <signal.h>

#include <thread>

#include "publishing/process_task_controller.h"
#include "tests/support/scripted_worker.h"

namespace {

using namespace std::chrono_literals;
using qv::testing::WorkerScript;

std::unique_ptr<qv::ProcessTaskController> start(const WorkerScript& script) {
    return qv::ProcessTaskController::start(script.job(), "/nonexistent/profile", nullptr, WorkerScript::program());
}

std::vector<nlohmann::ordered_json> events_until_end(qv::ProcessTaskController& c) {
    std::vector<nlohmann::ordered_json> events;
    for (int i = 0; i < 500 && !c.events_ended(); ++i) {
        for (auto& e : c.take_events()) events.push_back(std::move(e));
        std::this_thread::sleep_for(10ms);
    }
    for (auto& e : c.take_events()) events.push_back(std::move(e));
    return events;
}

TEST(ScriptedWorker, EventsInOrderThenAPoliteStop) {
    auto c = start(WorkerScript().log("一").log("二").wait_for_stop().emit({{"type", "finished"}}));
    std::this_thread::sleep_for(200ms);
    c->stop();
    const auto events = events_until_end(*c);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0]["message"], "一");
    EXPECT_EQ(events[1]["message"], "二");
    EXPECT_EQ(events[2]["type"], "finished");
    c->close();
    EXPECT_EQ(c->exit_code(), 0);
}

TEST(ScriptedWorker, DeafToStopAndTerminationIsKilledByTheClose) {
    auto c = start(WorkerScript().ignore_terminate().log("running").hang());
    // Its log line shows the script has reached the point where it no longer listens.
    std::vector<nlohmann::ordered_json> events;
    for (int i = 0; i < 500 && events.empty(); ++i) {
        events = c->take_events();
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(events.size(), 1u);
    c->stop();
    c->close(true);
    EXPECT_FALSE(c->alive());
    EXPECT_EQ(c->exit_code(), -SIGKILL);
}

TEST(ScriptedWorker, ACrashReadsAsItsSignal) {
    auto c = start(WorkerScript().log("before").crash());
    const auto events = events_until_end(*c);
    ASSERT_EQ(events.size(), 1u);
    c->close();
    EXPECT_EQ(c->exit_code(), -SIGABRT);
}

}  // namespace
