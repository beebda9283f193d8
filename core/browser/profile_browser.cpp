#include "core/browser/profile_browser.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/browser/chrome_command.h"
#include "core/browser/chrome_lookup.h"
#include "core/browser/profile_process.h"
#include "core/devtools/devtools_discovery.h"
#include "core/devtools/devtools_error.h"
#include "platform/process.h"

namespace qv {

using namespace std::chrono_literals;

namespace {

enum class PortOwner { None, Browser, Other };

// Who listens on the DevTools port: nobody yet, the browser we started (one of its processes), or anything else.
PortOwner devtools_port_owner(int port, int browser_pid) {
    const auto inodes = listening_socket_inodes(port);
    if (inodes.empty()) return PortOwner::None;
    const auto tree = process_tree(browser_pid);
    for (auto inode : inodes)
        if (socket_holders(inode, tree).empty()) return PortOwner::Other;
    return PortOwner::Browser;
}

}  // namespace

int StartedBrowsers::start(const std::filesystem::path& profile_dir, const std::function<int()>& spawn) {
    std::lock_guard lock(mutex_);
    if (closing_) throw ProfileBrowserError("正在结束，不再启动浏览器。");
    int pid = spawn();
    started_.emplace_back(pid, profile_dir);
    return pid;
}

void StartedBrowsers::close_all() {
    std::vector<std::pair<int, std::filesystem::path>> started;
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
        started.swap(started_);
    }
    auto running = [](int pid) {
        try {
            return !child_exit_status(pid).has_value();
        } catch (const ProcessError&) {
            return false;
        }
    };
    // A browser the run already closed is left alone; only those still running are ended.
    std::erase_if(started, [&](const auto& entry) { return !running(entry.first); });
    for (const auto& [pid, profile] : started) terminate_process_tree(pid);
    for (const auto& [pid, profile] : started) {
        close_profile_chrome(profile);  // also helpers that left the tree; waits for them
        if (running(pid) && !wait_child(pid, 3s)) kill_process_tree(pid);
    }
}

StartedBrowsers& started_browsers() {
    static auto* browsers = new StartedBrowsers;  // never destroyed: a terminate handler may use it at any time
    return *browsers;
}

bool devtools_ready(int port) {
    try {
        auto v = devtools_http_json(port, "/json/version", 1s);
        if (!v.is_object()) return false;
        auto it = v.find("webSocketDebuggerUrl");
        return it != v.end() && it->is_string() && !it->get<std::string>().empty();
    } catch (const std::exception&) {
        return false;
    }
}

std::string devtools_ws(int port) {
    auto v = devtools_http_json(port, "/json/version", 2s);
    std::string ws;
    if (v.is_object()) {
        auto it = v.find("webSocketDebuggerUrl");
        if (it != v.end() && it->is_string()) ws = it->get<std::string>();
    }
    if (ws.empty()) throw ProfileBrowserError("浏览器没有返回 DevTools WebSocket 地址。");
    return ws;
}

void close_profile_chrome(const std::filesystem::path& profile_dir) {
    auto started = std::chrono::steady_clock::now();
    std::vector<int> matched;
    for (const auto& p : profile_processes(profile_dir, true))
        if (terminate_process(p.pid)) matched.push_back(p.pid);
    // A browser still alive on the folder would take over the next launch through its singleton lock, and the
    // new DevTools port would never open: wait for the old one to be gone.
    auto deadline = started + 5s;
    for (int pid : matched)
        if (!wait_process_gone(pid, std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::max<std::chrono::steady_clock::duration>(deadline - std::chrono::steady_clock::now(), 0ms))))
            kill_process(pid);
    for (int pid : matched) wait_process_gone(pid, 2s);
    auto elapsed = std::chrono::steady_clock::now() - started;
    if (elapsed < 1s) std::this_thread::sleep_for(1s - elapsed);
}

std::vector<std::string> profile_chrome_command(const ProfileLaunch& launch) {
    std::vector<std::string> switches{"--disable-popup-blocking", "--window-size=1920,1080"};
    if (launch.headless) switches.push_back("--headless=new");
    ChromeCommand command;
    command.program = launch.chrome.empty() ? chrome_path() : launch.chrome.string();
    command.proxy_args = launch.proxy_args;
    command.extra_args = launch.extra_args;
    command.profile_dir = launch.profile_dir;
    if (launch.devtools_pipe)
        command.debugging_pipe = true;
    else
        command.debugging_port = launch.port;
    command.final_switches = std::move(switches);
    command.url = "about:blank";
    return command.build();
}

namespace {

SpawnOptions browser_spawn_options(const std::vector<std::string>& cmd) {
    SpawnOptions options;
    options.args.assign(cmd.begin() + 1, cmd.end());
    options.stdout_mode = StdStream::Null;
    options.stderr_mode = StdStream::Null;
    options.new_process_group = true;  // a terminal's Ctrl-C aimed at the console must not reach the browser
    return options;
}

std::string start_timeout_message(const ProfileLaunch& launch) {
    return "账号“" + launch.name + "”的浏览器启动超时。请进入账号中心打开该账号，确认登录状态后重试。";
}

}  // namespace

int launch_profile_chrome(const ProfileLaunch& launch) {
    auto cmd = profile_chrome_command(launch);
    auto options = browser_spawn_options(cmd);
    int pid = started_browsers().start(launch.profile_dir, [&] { return spawn_process(cmd.front(), options); });
    auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
        switch (devtools_port_owner(launch.port, pid)) {
            case PortOwner::Other:
                terminate_process_tree(pid);  // it could not open its port and would never answer
                throw ProfileBrowserError("账号“" + launch.name + "”的浏览器调试端口 " + std::to_string(launch.port) +
                                          " 已被其他程序占用，已拒绝连接该端口。请关闭占用该端口的程序后重试。");
            case PortOwner::Browser:
                if (devtools_ready(launch.port)) return pid;
                break;
            case PortOwner::None:
                break;
        }
        std::this_thread::sleep_for(250ms);
    }
    throw ProfileBrowserError(start_timeout_message(launch));
}

PipeBrowser launch_profile_chrome_pipe(const ProfileLaunch& launch) {
    auto cmd = profile_chrome_command(launch);
    auto options = browser_spawn_options(cmd);
    // The browser reads commands from its descriptor 3 and writes replies and events to its descriptor 4.
    Pipe commands, replies;
    options.inherit_fds = {{commands.read_end(), 3}, {replies.write_end(), 4}};
    PipeBrowser browser;
    browser.pid = started_browsers().start(launch.profile_dir, [&] { return spawn_process(cmd.front(), options); });
    // Only the browser may hold its ends: once it exits, our read sees the end of the pipe at once.
    commands.close_read();
    replies.close_write();
    browser.connection = DevToolsConnection::open_pipe(replies.release_read(), commands.release_write());
    try {
        browser.connection->call("Browser.getVersion", nlohmann::json::object(), "", 15s);
    } catch (const DevToolsError&) {
        browser.connection->close();
        terminate_process_tree(browser.pid);  // it would never answer: nothing is left running for nothing
        throw ProfileBrowserError(start_timeout_message(launch));
    }
    return browser;
}

Page open_profile_browser(const ProfileLaunch& launch, const std::function<void(const std::string&)>& log,
                          const AttachFunction& attach) {
    auto session = [&] {
        close_profile_chrome(launch.profile_dir);
        SessionOptions options;
        if (launch.devtools_pipe) {
            options.connection = launch_profile_chrome_pipe(launch).connection;
        } else {
            launch_profile_chrome(launch);
            options.port = launch.port;
            options.ws_url = devtools_ws(launch.port);
        }
        options.profile_dir = launch.profile_dir;
        options.headless = launch.headless;
        options.load_strategy = LoadStrategy::None;
        options.element_timeout = 10s;
        options.page_load_timeout = 20s;
        options.script_timeout = 10s;
        if (launch.headless) options.switches.push_back("--window-size=1920,1080");
        options.switches.push_back("--no-first-run");
        return options;
    };
    auto options = session();
    try {
        return attach(options);
    } catch (const std::exception&) {
        if (log) log("【" + launch.name + "】浏览器调试会话无效，正在重建独立会话。");
    }
    options = session();
    try {
        return attach(options);
    } catch (const std::exception&) {
        std::throw_with_nested(ProfileBrowserError("账号“" + launch.name +
                                                   "”无法建立浏览器控制会话。请在账号中心点击“进入创作者中心”，确认账号可以正常打开后重试。"));
    }
}

}  // namespace qv
