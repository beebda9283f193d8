#pragma once
// A stand-in console for the tests that kill the console: this test program run with "--fake-console <job
// file>" starts a worker for the job, prints the worker's pid, writes "waiting" beside the job file once the
// worker waits between posts, and then sleeps until it is killed. The test forks it and kills it with SIGKILL.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "publishing/process_task_controller.h"

namespace qv::testing_fakes {

inline int run_fake_console(const char* job_file) {
    std::ifstream in(job_file);
    auto job = nlohmann::ordered_json::parse(in);
    auto c = ProcessTaskController::start(job, "");
    std::printf("%d\n", c->pid());
    std::fflush(stdout);
    auto waiting = std::filesystem::path(job_file).parent_path() / "waiting";
    for (;;) {
        for (const auto& e : c->take_events())
            if (e["type"] == "log" && e["message"].get<std::string>().find("发布间隔倒计时") != std::string::npos)
                std::ofstream(waiting) << "1";
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Forks and starts the stand-in console on `job_file`; returns its pid and the worker's pid.
inline std::pair<pid_t, pid_t> start_fake_console(const std::filesystem::path& job_file) {
    int report[2];
    if (pipe(report) != 0) return {-1, -1};
    pid_t console = fork();
    if (console == 0) {
        dup2(report[1], 1);
        std::string self = std::filesystem::read_symlink("/proc/self/exe");
        std::string job = job_file.string();
        execl(self.c_str(), self.c_str(), "--fake-console", job.c_str(), nullptr);
        _exit(127);
    }
    close(report[1]);
    char buf[32] = {};
    ssize_t n = read(report[0], buf, sizeof buf - 1);
    close(report[0]);
    return {console, n > 0 ? std::atoi(buf) : -1};
}

// True once the process is gone or a zombie (reparented to init after its console died).
inline bool process_gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    return text.empty() || text.find(") Z ") != std::string::npos;
}

}  // namespace qv::testing_fakes
