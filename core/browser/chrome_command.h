#pragma once
// The one builder of a Chromium command line, for every browser the program starts (account creation, an
// account's window, the publishing browser, the proxy probe), so the switches every launch needs are set once:
// no first-run pages, no default-browser question, and no sandbox when running as root (Chromium refuses to run
// as root with it). No --remote-allow-origins: our DevTools client sends no Origin header, so pages cannot reach
// the port.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qv {

struct ChromeCommand {
    std::string program;
    std::vector<std::string> proxy_args;  // the profile's proxy switches (none without a proxy)
    std::vector<std::string> extra_args;  // switches the caller adds for every launch (tests: headless switches)
    std::filesystem::path profile_dir;
    std::optional<int> debugging_port;
    // DevTools on the browser's descriptors 3 and 4 (--remote-debugging-pipe) instead of a port.
    bool debugging_pipe = false;
    // This launch's own switches (window, headless, ...): `switches` right after the profile and port,
    // `final_switches` after the common ones, just before the address.
    std::vector<std::string> switches;
    std::vector<std::string> final_switches;
    std::string url;  // opened first; none when empty

    // program, proxy, extra, --user-data-dir, --remote-debugging-port or -pipe, switches, the common switches,
    // final switches, the address.
    std::vector<std::string> build() const;
};

}  // namespace qv
