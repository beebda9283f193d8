#pragma once
// The last step of a proxy test: a real headless Chrome, started with the same proxy switches as the account
// browsers, loads the public-IP echo; the test passes only when Chrome left through the expected exit.
#include <chrono>
#include <string>

namespace qv {

struct ProxyEndpoint;

// Throws std::runtime_error with the operator's message when Chrome times out, fails, or shows another exit.
// `timeout` is the wait for Chrome (35 s in use).
void run_chrome_proxy_probe(const ProxyEndpoint& proxy, const std::string& expected_exit_ip,
                            std::chrono::milliseconds timeout = std::chrono::seconds(35));

// The exit IP that the echo's JSON answer shows in Chrome's dumped page, or empty text when the page holds none.
std::string exit_ip_from_dumped_page(const std::string& page);

// The distinct network error names (ERR_…) in Chrome's output, sorted, joined by "、" inside "（" and "）";
// empty text when there are none.
std::string chrome_network_error_detail(const std::string& output);

// Ends a process and all its descendants: SIGTERM, up to 3 s together, then SIGKILL. Silent when they are gone.
void terminate_process_tree_gracefully(int pid);

}  // namespace qv
