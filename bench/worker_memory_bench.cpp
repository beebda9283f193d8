// A worker's cost beside its browser, while it waits between posts with its real headless Chromium open on the
// creator-centre imitation: its proportional set size (smaps_rollup) against the sum over every process of its
// browser, and its private memory, alone and with 4 workers running. Goals: the worker's proportional memory at most
// 3 % of its browser's, its private memory at most 3 MB. (The start to the first event is worker_start_bench's.)
// The worker is the shipped console program, started as the console starts it, with that console running beside
// it from the same file (an offscreen console in a fresh install folder): pages of the program and its libraries
// that the two share are shared in use too, so only what the worker holds alone counts as its private memory.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "bench/bench_table.h"
#include "platform/process.h"
#include "tests/publishing/imitation_account.h"

namespace {
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace fs = std::filesystem;

const fs::path SHIPPED = fs::path(QV_BINARY_DIR) / "console";
// The install folder of the console the workers run beside; its program is a link to the shipped file.
const fs::path INSTALL = fs::temp_directory_path() / ("qv_memory_install_" + std::to_string(getpid()));
const fs::path WORKER_PROGRAM = INSTALL / "Quorvane";

void close_profile(const std::string& profile) { qv::close_profile_chrome(profile); }

// The console, offscreen in a fresh install folder with a home of its own; its pid.
int start_console() {
    fs::create_directories(INSTALL / "home");
    std::error_code ec;
    fs::create_hard_link(SHIPPED / "Quorvane", WORKER_PROGRAM, ec);
    if (ec) fs::copy_file(SHIPPED / "Quorvane", WORKER_PROGRAM, fs::copy_options::overwrite_existing);
    fs::copy(SHIPPED / "assets", INSTALL / "assets", fs::copy_options::recursive);
    std::vector<std::string> environment{"HOME=" + (INSTALL / "home").string(), "QT_QPA_PLATFORM=offscreen"};
    for (const char* keep : {"PATH", "LANG", "XDG_RUNTIME_DIR"})
        if (const char* v = std::getenv(keep)) environment.push_back(std::string(keep) + "=" + v);
    qv::SpawnOptions options;
    options.environment = environment;
    options.working_dir = INSTALL;
    options.stderr_mode = qv::StdStream::Null;
    const int pid = qv::spawn_process(WORKER_PROGRAM, options);
    std::this_thread::sleep_for(3s);  // its window shown and its first pages touched
    return pid;
}

void stop_console(int pid) {
    qv::terminate_process(pid);
    if (!qv::wait_child(pid, 5s)) {
        qv::kill_process(pid);
        qv::wait_child(pid, 2s);
    }
    fs::remove_all(INSTALL);
}

struct Memory {
    double pss_kib = 0, private_kib = 0, dirty_kib = 0;
};

// Proportional and private memory of one process from /proc/<pid>/smaps_rollup, zero when it is gone.
Memory memory_of(int pid) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    Memory m;
    std::string line;
    while (std::getline(rollup, line)) {
        char key[64];
        double kib = 0;
        if (std::sscanf(line.c_str(), "%63s %lf kB", key, &kib) != 2) continue;  // the first line names the range
        const std::string k = key;
        if (k == "Pss:") m.pss_kib += kib;
        if (k == "Private_Clean:" || k == "Private_Dirty:") m.private_kib += kib;
        if (k == "Private_Dirty:") m.dirty_kib += kib;
    }
    return m;
}

struct Sample {
    double worker_pss = 0, worker_private = 0, worker_dirty = 0, browser_pss = 0, first_event_ms = 0;
};

// Starts `count` workers at once, each on its own account and imitation, and samples each once it waits.
std::vector<Sample> run_workers(int count) {
    std::vector<std::unique_ptr<qv::testing_e2e::ImitationAccount>> accounts;
    std::vector<std::unique_ptr<qv::ProcessTaskController>> workers;
    std::vector<Sample> samples(static_cast<std::size_t>(count));
    std::vector<std::chrono::steady_clock::time_point> started;
    for (int i = 0; i < count; ++i) {
        accounts.push_back(std::make_unique<qv::testing_e2e::ImitationAccount>("memory" + std::to_string(i)));
        auto& a = *accounts.back();
        auto job = a.job({a.row(0, a.media("v.mp4")), a.row(1, a.media("w.mp4"))}, {{"interval", "600"}});
        started.push_back(std::chrono::steady_clock::now());
        workers.push_back(qv::ProcessTaskController::start(job, a.profile.string(), close_profile, WORKER_PROGRAM));
    }
    std::vector<bool> first(static_cast<std::size_t>(count)), waiting(static_cast<std::size_t>(count));
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    for (bool all = false; !all && std::chrono::steady_clock::now() < deadline;) {
        all = true;
        for (std::size_t i = 0; i < workers.size(); ++i) {
            for (const auto& e : workers[i]->take_events()) {
                if (!first[i]) {
                    first[i] = true;
                    samples[i].first_event_ms =
                        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started[i]).count();
                }
                if (e["type"] == "log" && e["message"].get<std::string>().find("发布间隔倒计时") != std::string::npos)
                    waiting[i] = true;
            }
            all = all && (waiting[i] || workers[i]->events_ended());
        }
        std::this_thread::sleep_for(5ms);
    }
    for (std::size_t i = 0; i < workers.size(); ++i) {
        const int pid = workers[i]->pid();
        const Memory own = memory_of(pid);
        samples[i].worker_pss = own.pss_kib;
        samples[i].worker_private = own.private_kib;
        samples[i].worker_dirty = own.dirty_kib;
        for (int p : qv::process_tree(pid))
            if (p != pid) samples[i].browser_pss += memory_of(p).pss_kib;
    }
    for (auto& w : workers) {
        w->stop();
        w->close(true);
    }
    return samples;
}

void report(const std::string& label, const std::vector<Sample>& samples) {
    std::vector<double> share, priv, dirty, worker, browser;
    for (const auto& s : samples) {
        if (s.browser_pss <= 0) continue;
        share.push_back(100.0 * s.worker_pss / s.browser_pss);
        priv.push_back(s.worker_private / 1024);
        dirty.push_back(s.worker_dirty / 1024);
        worker.push_back(s.worker_pss / 1024);
        browser.push_back(s.browser_pss / 1024);
    }
    using qv::bench::spread;
    const auto share_s = spread(share), priv_s = spread(priv);
    qv::bench::table_row("worker PSS share of its browser, " + label, "%", share_s,
                         {{"worker PSS", spread(worker), "MiB"}, {"browser PSS (all its processes)", spread(browser), "MiB"}},
                         {}, share_s.median / 3, "<= 3% of its browser", share_s.known() && share_s.median <= 3);
    const double goal_mib = 3e6 / (1024.0 * 1024.0);  // the goal is in decimal megabytes, the row in MiB
    // Dirty pages are the worker's alone whoever else runs; clean ones are pages of the program's files that no
    // other process has mapped (the worker's own code, mostly).
    qv::bench::table_row("worker private memory, " + label, "MiB", priv_s, {{"of which dirty", spread(dirty), "MiB"}},
                         {}, priv_s.median / goal_mib,
                         "<= 3 MB", priv_s.known() && priv_s.median <= goal_mib);
}

}  // namespace

int main() {
    if (!fs::exists(SHIPPED / "Quorvane")) {
        std::fprintf(stderr, "%s is not built\n", (SHIPPED / "Quorvane").c_str());
        return 1;
    }
    const int console = start_console();
    std::vector<Sample> alone;
    for (int round = 0; round < 3; ++round)
        for (const auto& s : run_workers(1)) alone.push_back(s);
    report("alone", alone);
    report("4 workers", run_workers(4));
    stop_console(console);
    return 0;
}
