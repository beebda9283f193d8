/*
 * Starts a browser process and blocks until its DevTools endpoint is known, so a constructed
 * object already has a port and a WebSocket URL to connect to. The constructor settles the profile
 * folder, spawns the process, then polls the file the browser writes there. stop() ends the
 * process early if a test wants that, and the destructor calls it again before it clears a
 * temporary profile.
 */
#pragma once
// Test helper: a real headless Chromium on a fresh temporary profile. The browser picks its own DevTools port
// (--remote-debugging-port=0) and writes it to "DevToolsActivePort", so parallel tests never race for ports.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"

namespace qv::testing {

inline std::filesystem::path make_temp_dir(const std::string& stem = "qv") {
    std::string templ = (std::filesystem::temp_directory_path() / (stem + "-XXXXXX")).string();
    // mkdtemp replaces the X characters in place, so the buffer must be writable and holds the
    // real folder name afterwards.
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    return templ;
}

inline std::vector<std::string> headless_test_switches(const std::filesystem::path& profile) {
    std::vector<std::string> args = {"--headless=new", "--disable-gpu", "--no-first-run",
                                     "--disable-background-networking", "--disable-component-update",
                                     "--disable-sync", "--user-data-dir=" + profile.string()};
    // Chromium refuses to start as root with its sandbox on.
    if (geteuid() == 0) args.push_back("--no-sandbox");
    return args;
}

class HeadlessChromium {
public:
    explicit HeadlessChromium(std::filesystem::path profile = {}) {
        // Only a folder made here is deleted later; a profile passed in by the caller stays on
        // disk.
        owns_profile_ = profile.empty();
        profile_ = owns_profile_ ? make_temp_dir("qv-chromium") : profile;
        auto args = headless_test_switches(profile_);
        args.push_back("--remote-debugging-port=0");
        args.push_back("about:blank");
        SpawnOptions options;
        options.args = args;
        options.stdout_mode = StdStream::Null;
        options.stderr_mode = StdStream::Null;
        pid_ = spawn_process("/usr/bin/chromium", options);
        auto file = profile_ / "DevToolsActivePort";
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream in(file);
            std::string path;
            if (in >> port_ >> path && port_ > 0) {
                ws_url_ = "ws://127.0.0.1:" + std::to_string(port_) + path;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // The destructor does not run when a constructor throws, so the process has to be ended
        // here.
        stop();
        throw std::runtime_error("headless Chromium did not open its DevTools port");
    }
    ~HeadlessChromium() {
        stop();
        std::error_code ec;
        // Runs after stop() because the browser writes to this folder; the error_code overload
        // reports failure without throwing from the destructor.
        if (owns_profile_) std::filesystem::remove_all(profile_, ec);
    }
    HeadlessChromium(const HeadlessChromium&) = delete;
    HeadlessChromium& operator=(const HeadlessChromium&) = delete;

    void stop() {
        // Makes a second call harmless, such as the destructor's after an explicit stop().
        if (pid_ <= 0) return;
        kill_process_tree(pid_);
        wait_child(pid_, std::chrono::seconds(10));
        pid_ = 0;
    }
    int pid() const { return pid_; }
    int port() const { return port_; }
    const std::string& ws_url() const { return ws_url_; }
    const std::filesystem::path& profile() const { return profile_; }

private:
    std::filesystem::path profile_;
    bool owns_profile_ = true;
    int pid_ = 0;
    int port_ = 0;
    std::string ws_url_;
};

}  // namespace qv::testing
