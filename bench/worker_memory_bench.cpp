// Worker overhead against its browser, in one run: the resident memory of one account worker process while it
// drives its real headless Chromium on the creator-centre imitation (goal: the worker below 5 % of its
// browser), and the time from the worker's start to its first event (goal: under 50 ms).
#include <benchmark/benchmark.h>

#include <fstream>
#include <thread>

#include "tests/publishing/imitation_account.h"

namespace {
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Resident set of one process in KiB (VmRSS), 0 when it is gone.
long rss_kib(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

void BM_WorkerAgainstItsBrowser(benchmark::State& state) {
    qv::testing_e2e::ImitationAccount account("memory");
    double worker_kib = 0, browser_kib = 0, first_event_ms = 0;
    for (auto _ : state) {
        auto job = account.job({account.row(0, account.media("v.mp4")), account.row(1, account.media("w.mp4"))},
                               {{"interval", "600"}});
        auto start = std::chrono::steady_clock::now();
        auto c = account.start(job);
        bool first = false, waiting = false;
        while (!waiting && !c->events_ended()) {
            for (const auto& e : c->take_events()) {
                if (!first) {
                    first = true;
                    first_event_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
                }
                waiting = waiting || (e["type"] == "log" &&
                                      e["message"].get<std::string>().find("发布间隔倒计时") != std::string::npos);
            }
            std::this_thread::sleep_for(5ms);
        }
        // Measured while the worker waits between posts with its browser open on the work list.
        worker_kib = static_cast<double>(rss_kib(c->pid()));
        browser_kib = 0;
        for (int pid : account.browser_pids()) browser_kib += static_cast<double>(rss_kib(pid));
        c->stop();
        c->close(true);
    }
    state.counters["worker_MiB"] = worker_kib / 1024;
    state.counters["browser_MiB"] = browser_kib / 1024;
    state.counters["worker_share_pct"] = browser_kib > 0 ? 100.0 * worker_kib / browser_kib : 0;
    state.counters["first_event_ms"] = first_event_ms;
}
BENCHMARK(BM_WorkerAgainstItsBrowser)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    int code = 0;
    if (qv::maybe_run_worker(argc, argv, &code)) return code;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
