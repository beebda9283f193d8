// The execution queue at its full width: 24 accounts queued at once, each a worker process of this program with a
// scripted browser posting two rows. Printed: the time from "start" until all 24 workers' first events have been
// drained, and the GUI thread's longest stall while they run (its 250 ms tick must never be late by more than one
// tick).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <vector>

#include "bench/bench_table.h"
#include "core/store/json_store.h"
#include "publishing/worker_entry.h"
#include "tasks/queue/task_queue.h"
#include "tests/publishing/fake_publishing.h"

// After the engine's headers: Qt's "emit" keyword would rename their emit() members.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

namespace {
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
constexpr int ACCOUNTS = 24;

struct Run {
    double first_events_ms = 0;
    double longest_stall_ms = 0;
    bool finished = false;
};

Run run_once(int round) {
    const fs::path dir = fs::temp_directory_path() / ("qv_bench_queue_" + std::to_string(getpid()) + "_" + std::to_string(round));
    fs::remove_all(dir);
    fs::create_directories(dir / "assets");
    fs::create_directories(dir / "任务表格目录");
    qv::JsonStore store(dir / "assets" / "config.json");
    store.with_data([](json& d) { d["settings"]["max_workers"] = ACCOUNTS; });
    qv::TaskQueue queue(store, nullptr, dir);
    std::set<std::string> heard;
    QElapsedTimer clock;
    Run run;
    queue.hooks.log = [&](const std::string& line) {
        // Every worker's first line names its account: "【name】...".
        if (line.rfind("【", 0) == 0) {
            const auto end = line.find("】");
            if (end != std::string::npos) heard.insert(line.substr(0, end));
        }
        if (heard.size() == ACCOUNTS && run.first_events_ms == 0) run.first_events_ms = clock.nsecsElapsed() / 1e6;
    };

    QTimer tick;
    tick.setInterval(250);
    qint64 last_tick = -1;
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        if (last_tick >= 0) run.longest_stall_ms = std::max(run.longest_stall_ms, static_cast<double>(now - last_tick - 250));
        last_tick = now;
        queue.poll_account_workers();
        if (!queue.board().busy()) {
            run.finished = true;
            QCoreApplication::quit();
        }
    });
    // The workbooks and their batches exist before "start", as the task wizard left them.
    std::vector<qv::EnqueueRequest> requests;
    for (int i = 0; i < ACCOUNTS; ++i) {
        const std::string name = "号" + std::to_string(i);
        const fs::path path = dir / "任务表格目录" / (name + ".xlsx");
        std::ofstream(path) << "rows are handed to the worker";
        store.register_task_batch(name, {path.filename().string()}, "顺序发布", 1,
                                  json{{"interval", "0"}, {"daily_count", 10}}, {name});
        qv::EnqueueRequest r;
        r.task_path = path.string();
        r.account.name = name;
        r.account.group = "未分组";
        r.account.profile_dir = (dir / "账号文件夹" / name).string();
        r.account.port = 9600 + i;
        for (int k = 0; k < 2; ++k)
            r.rows.push_back({{"快手昵称", name}, {"视频/图片路径(必填)", (dir / ("v" + std::to_string(k) + ".mp4")).string()},
                              {"__task_row_index", k}, {"__task_excel_row", k + 2}});
        requests.push_back(std::move(r));
    }
    QTimer::singleShot(0, [&] {
        clock.start();
        tick.start();
        for (const auto& r : requests) queue.enqueue_account_task(r);
    });
    QTimer::singleShot(120000, [] { QCoreApplication::quit(); });
    QCoreApplication::exec();
    queue.shutdown();
    fs::remove_all(dir);
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    qv::testing_fakes::install_test_wiring();
    int code = 0;
    if (qv::maybe_run_worker(argc, argv, &code)) return code;
    // Workers post with the scripted browser and no wait between their two rows.
    setenv("QV_TEST_WIRING", "{}", 1);
    QCoreApplication app(argc, argv);
    std::vector<double> first, stall;
    bool all_finished = true;
    for (int round = 0; round < 3; ++round) {
        const Run r = run_once(round);
        first.push_back(r.first_events_ms);
        stall.push_back(r.longest_stall_ms);
        all_finished = all_finished && r.finished;
    }
    const auto f = qv::bench::spread(first), s = qv::bench::spread(stall);
    qv::bench::table_row("24 queued accounts: start to every worker's first event", "ms", f, {}, {}, 0, "(printed)",
                         all_finished && f.median > 0);
    qv::bench::table_row("GUI thread's longest stall beyond its 250 ms tick", "ms", s, {}, {}, s.max / 250,
                         "<= 250 ms", s.max <= 250);
    return 0;
}
