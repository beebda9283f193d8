#pragma once
// An account's own Chromium: readiness of its DevTools endpoint, closing every browser of a profile folder,
// launching one on the profile and port with the proxy switches, and the page session on it (with one full
// relaunch when the first attach fails).
#include <filesystem>
#include <functional>
#include <mutex>
#include <utility>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/devtools/devtools_connection.h"
#include "core/devtools/page.h"

namespace qv {

class ProfileBrowserError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ProfileLaunch {
    std::string name;  // the account's name, for messages
    std::filesystem::path profile_dir;
    int port = 0;
    bool headless = false;
    std::filesystem::path chrome;          // the browser's program file; chrome_path() when empty
    std::vector<std::string> proxy_args;   // the proxy switches for this profile (none without a proxy)
    std::vector<std::string> extra_args;   // further switches, placed after the proxy switches
    // DevTools over two pipes instead of `port`: no socket that another local user could reach. For browsers only
    // our own process drives (a worker's publishing browser); those the operator opens by hand keep the port.
    bool devtools_pipe = false;
};

// True when "/json/version" on the port answers, within 1 s, an object with a WebSocket address.
bool devtools_ready(int port);
// The browser's WebSocket address (2 s). Throws on no answer, an HTTP error, or an empty address.
std::string devtools_ws(int port);

// Terminates every browser process whose --user-data-dir is the profile folder or lies inside it, waits for
// them to exit (killing stragglers after 5 s), and takes at least 1 s in all.
void close_profile_chrome(const std::filesystem::path& profile_dir);

// Every browser this process starts, recorded as it is started, so that every exit path of a process that drives
// browsers (a worker) can end them all: one still starting, one whose session failed, one the run never got to
// close. Once closing has begun nothing more is started, so a browser cannot slip past the clean-up.
class StartedBrowsers {
public:
    // Runs `spawn` (which returns the browser's pid) and records the browser; throws ProfileBrowserError without
    // running it once close_all has begun.
    int start(const std::filesystem::path& profile_dir, const std::function<int()>& spawn);
    // Refuses every later start and ends each recorded browser still running, with its helper processes.
    void close_all();

private:
    std::mutex mutex_;
    bool closing_ = false;
    std::vector<std::pair<int, std::filesystem::path>> started_;
};

// The browsers of this process; launch_profile_chrome records every browser it starts here.
StartedBrowsers& started_browsers();

// The command line of a launch, program file first.
std::vector<std::string> profile_chrome_command(const ProfileLaunch& launch);
// Starts the browser (recorded in started_browsers()) and returns its pid once its DevTools endpoint answers;
// throws the start time-out message after 15 s. The endpoint is only spoken to once the socket listening on the
// port is found to belong to this browser's processes: when another program (another user's, another account's
// browser) holds the port, the launch is refused without a single request to it.
int launch_profile_chrome(const ProfileLaunch& launch);

struct PipeBrowser {
    int pid = 0;
    std::shared_ptr<DevToolsConnection> connection;
};
// For a launch with devtools_pipe: starts the browser (recorded in started_browsers()) with its DevTools on two
// pipes and returns once it answers there. A browser that exits first, or does not answer within 15 s, is ended
// and the start time-out message thrown.
PipeBrowser launch_profile_chrome_pipe(const ProfileLaunch& launch);

using AttachFunction = std::function<Page(const SessionOptions&)>;
// Closes the profile's browser, launches it (on its port, or on pipes with devtools_pipe) and attaches; on a failed attach logs, relaunches once and attaches
// again, else throws the control-session message with the attach error nested.
Page open_profile_browser(const ProfileLaunch& launch, const std::function<void(const std::string&)>& log,
                          const AttachFunction& attach = Page::attach);

}  // namespace qv
