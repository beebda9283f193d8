// Worker start-up: time from starting an account worker process until its first event reaches the console
// (goal: under 50 ms). The worker is this program started the way the console starts itself; its browser is
// scripted, so only the worker's own start, job hand-over and event path are measured.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "bench/bench_table.h"
#include "publishing/process_task_controller.h"
#include "publishing/publish_scheduler.h"
#include "publishing/worker_entry.h"
#include "tests/publishing/fake_publishing.h"

namespace {
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Builds the job every worker in this benchmark gets. The row's 快手昵称 is the same 甲 as the
// account's name. Neither the profile folder p nor /v.mp4 is created here.
json dry_run_job(const fs::path& dir) {
    qv::WorkerJobArguments a;
    a.app_dir = dir.string();
    a.account_data = {{"name", "甲"}, {"group", "未分组"}, {"profile_dir", (dir / "p").string()}, {"port", 9601}};
    a.task_path = (dir / "任务.xlsx").string();
    a.dry_run = true;
    a.task_rows = {{{"快手昵称", "甲"}, {"视频/图片路径(必填)", "/v.mp4"}, {"__task_row_index", 0}}};
    return qv::make_worker_job(a);
}

// Registered with 4 iterations and 5 repetitions, so one run starts 20 workers, one after the
// other. Each repetition makes the folder and removes it again.
void BM_WorkerStartToFirstEvent(benchmark::State& state) {
    fs::path dir = fs::temp_directory_path() / ("qv_bench_worker_" + std::to_string(getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "任务.xlsx") << "x";
    // Has to be set before the first start: main runs again in the worker process and installs the
    // scripted browser only when it finds this variable.
    setenv("QV_BENCH_FAKE_BROWSER", "1", 1);
    auto job = dry_run_job(dir);
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto c = qv::ProcessTaskController::start(job, "");
        std::vector<json> events;
        // The sleep between polls can add about 0.2 ms to the measured time, little against the 50
        // ms goal.
        while (events.empty()) {
            events = c->take_events();
            if (events.empty()) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        auto first = std::chrono::steady_clock::now() - start;
        // UseManualTime takes seconds, so 0.042 here is reported as 42 ms.
        state.SetIterationTime(std::chrono::duration<double>(first).count());
        // Outside the measured time, the remaining events are drained until the worker has no
        // more, so the next iteration does not compete with this one.
        while (!c->events_ended()) {
            c->take_events();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        c->close(true);
    }
    fs::remove_all(dir);
}
BENCHMARK(BM_WorkerStartToFirstEvent)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(4)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
    // The wiring must be in place before maybe_run_worker, which does the worker's job. Both fakes
    // get the same Shared object and so see one scripted state.
    if (std::getenv("QV_BENCH_FAKE_BROWSER")) {
        qv::set_worker_wiring([](qv::PublishScheduler& s) {
            auto shared = std::make_shared<qv::testing_fakes::Shared>();
            s.browser = std::make_shared<qv::testing_fakes::FakeBrowser>(shared);
            s.automation = std::make_shared<qv::testing_fakes::FakeAutomation>(shared);
        });
    }
    int code = 0;
    // A worker process leaves here with its own exit code and never reaches the benchmark set-up.
    if (qv::maybe_run_worker(argc, argv, &code)) return code;
    benchmark::Initialize(&argc, argv);
    qv::bench::SpreadReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const auto first = reporter.of("BM_WorkerStartToFirstEvent");
    // The ratio is the median over the goal: 40 ms gives 0.8. An unknown result fails the goal
    // whatever its median holds.
    qv::bench::table_row("worker start to first event (scripted browser)", "ms", first, {}, {}, first.median / 50,
                         "<= 50 ms", first.known() && first.median <= 50);
    return 0;
}
