/*
 * Flattens the launch settings into an argument list in a fixed order, with the program first and
 * the address last. The settings are not changed, so building again under the same user gives the
 * same list.
 */
#include "core/browser/chrome_command.h"

#include <unistd.h>

namespace qv {

std::vector<std::string> ChromeCommand::build() const {
    std::vector<std::string> cmd{program};
    cmd.insert(cmd.end(), proxy_args.begin(), proxy_args.end());
    cmd.insert(cmd.end(), extra_args.begin(), extra_args.end());
    // Switch and path form one list element, so a profile path with blanks needs no quoting when
    // the list is passed as an argument vector.
    cmd.push_back("--user-data-dir=" + profile_dir.string());
    if (debugging_port) cmd.push_back("--remote-debugging-port=" + std::to_string(*debugging_port));
    if (debugging_pipe) cmd.push_back("--remote-debugging-pipe");
    cmd.insert(cmd.end(), switches.begin(), switches.end());
    cmd.push_back("--no-first-run");
    cmd.push_back("--no-default-browser-check");
    if (::geteuid() == 0) cmd.push_back("--no-sandbox");
    cmd.insert(cmd.end(), final_switches.begin(), final_switches.end());
    if (!url.empty()) cmd.push_back(url);
    return cmd;
}

}  // namespace qv
