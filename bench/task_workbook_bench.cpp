// A 10,000-row task workbook: reading every row, and emptying one row (lock, edit, atomic replace), measured here
// and, in the same run, with python3-openpyxl doing the same work. Goal: reading at least 20 times and the edit at
// least 10 times faster than openpyxl. Prints both figures and the ratios.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>

#include "core/workbooks/task_service.h"

namespace {

namespace fs = std::filesystem;

constexpr int ROWS = 10000;

struct Fixture {
    fs::path dir;
    fs::path workbook;
    Fixture() {
        dir = fs::temp_directory_path() / ("qv_task_bench_" + std::to_string(::getpid()));
        fs::remove_all(dir);
        qv::TaskService service(dir);
        qv::TaskGeneration g;
        for (const char* name : {"甲", "乙", "丙", "丁"}) {
            qv::Account a;
            a.name = name;
            g.accounts.push_back(a);
        }
        std::vector<std::string> files;
        for (int i = 0; i < ROWS; ++i) files.push_back("/素材/视频/" + std::to_string(i) + ".mp4");
        g.scanned_files = files;
        g.task_name = "基准";
        g.defaults = nlohmann::ordered_json{{"视频/图片描述(非必填)", "今天的视频描述文字"},
                                            {"视频/图片话题(非必填)", "#话题一 #话题二"},
                                            {"作者声明(非必填)", "内容由AI生成"},
                                            {"发布时间", "立即发布"}};
        workbook = service.generate(g).begin()->second;
    }
    ~Fixture() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void BM_ReadTask(benchmark::State& state) {
    const auto& path = fixture().workbook;
    for (auto _ : state) {
        auto rows = qv::TaskService::read_task(path);
        benchmark::DoNotOptimize(rows);
        if (rows.size() != ROWS) state.SkipWithError("wrong row count");
    }
}
BENCHMARK(BM_ReadTask)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_EmptyOneRow(benchmark::State& state) {
    const auto& f = fixture();
    const auto copy = f.dir / "任务表格目录" / "edit.xlsx";
    int row = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::copy_file(f.workbook, copy, fs::copy_options::overwrite_existing);
        const int id = (row++ * 37) % ROWS;
        // Accounts get contiguous quarters of the list.
        const char* names[] = {"甲", "乙", "丙", "丁"};
        const std::string account = names[id / (ROWS / 4)];
        state.ResumeTiming();
        qv::TaskService::clear_task_row_contents(copy, id, account, "/素材/视频/" + std::to_string(id) + ".mp4");
    }
}
BENCHMARK(BM_EmptyOneRow)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Keeps each run's mean wall time per iteration, in milliseconds.
class Recorder : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> ms;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            if (r.iterations > 0) ms[r.benchmark_name()] = r.real_accumulated_time / r.iterations * 1e3;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

// openpyxl reading every row into header→value records, and emptying one row with a save through a temporary
// file and a rename: mean seconds of each over a few rounds.
std::map<std::string, double> openpyxl_timings(const fs::path& workbook) {
    const auto script = fixture().dir / "peer.py";
    std::ofstream(script) << R"PY(
import sys, os, time, shutil, openpyxl
path = sys.argv[1]
def read():
    wb = openpyxl.load_workbook(path, data_only=True)
    ws = wb.active
    headers = [c.value for c in ws[1]]
    rows = []
    for i, values in enumerate(ws.iter_rows(min_row=2, values_only=True)):
        if len(values) < 2 or not values[1]:
            continue
        row = dict(zip(headers, values)); row["__task_row_index"] = i; row["__task_excel_row"] = i + 2
        rows.append(row)
    assert len(rows) == 10000
def edit(n):
    copy = path + ".peer.xlsx"; shutil.copyfile(path, copy)
    start = time.perf_counter()
    wb = openpyxl.load_workbook(copy)
    ws = wb.active
    for cell in ws[n + 2]:
        cell.value = None
    tmp = copy + ".tmp.xlsx"; wb.save(tmp); os.replace(tmp, copy)
    return time.perf_counter() - start
rounds = 3
start = time.perf_counter()
for _ in range(rounds): read()
print("read", (time.perf_counter() - start) / rounds)
print("edit", sum(edit(n * 37) for n in range(rounds)) / rounds)
)PY";
    std::map<std::string, double> out;
    std::string command = "/usr/bin/python3 '" + script.string() + "' '" + workbook.string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char name[16];
    double seconds;
    while (std::fscanf(pipe, "%15s %lf", name, &seconds) == 2) out[name] = seconds * 1e3;
    ::pclose(pipe);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Recorder recorder;
    benchmark::RunSpecifiedBenchmarks(&recorder);
    auto peer = openpyxl_timings(fixture().workbook);
    auto line = [&](const char* what, const std::string& ours_name, const char* peer_name, double goal) {
        double ours = recorder.ms.count(ours_name) ? recorder.ms[ours_name] : 0;
        double theirs = peer.count(peer_name) ? peer[peer_name] : 0;
        double ratio = ours > 0 ? theirs / ours : 0;
        std::printf("%-28s ours %9.2f ms   openpyxl %9.2f ms   ratio %6.1fx (goal %.0fx) %s\n", what, ours, theirs,
                    ratio, goal, ratio >= goal ? "met" : "NOT MET");
    };
    std::printf("\n10,000-row task workbook\n");
    line("read all rows", "BM_ReadTask/min_time:2.000", "read", 20);
    line("empty one row (lock+save)", "BM_EmptyOneRow/min_time:2.000", "edit", 10);
    benchmark::Shutdown();
    return 0;
}
