/*
 * Starts a headless Chrome through the given proxy, lets it print the page of an IP echo, and
 * compares the address found there with the expected one. Output flows from the pipe through
 * drop_undecodable and html_unescape to the JSON search. The temporary profile must outlive the
 * browser, so on a time-out the process tree is ended before the exception unwinds and removes the
 * folder.
 */
#include "core/proxy/proxy_chrome_probe.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <algorithm>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "core/browser/chrome_command.h"
#include "core/browser/chrome_lookup.h"
#include "core/base/endpoints.h"
#include "core/base/json_values.h"
#include "core/proxy/proxy_chrome.h"
#include "core/base/records.h"
#include "platform/process.h"
#include "platform/json_depth.h"

namespace qv {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The probe's own profile folder, removed with its contents whatever happens.
class ProbeFolder {
public:
    ProbeFolder() {
        std::string pattern = (fs::temp_directory_path() / "kuaishou-proxy-check-XXXXXX").string();
        // mkdtemp writes the final name over the X's, so it needs a writable string, and `path_`
        // is taken only afterwards.
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("无法创建代理检测的临时目录。");
        path_ = pattern;
    }
    ~ProbeFolder() {
        // The error_code overload keeps a failed removal from throwing out of the destructor,
        // which would end the program during unwinding.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

std::string html_unescape(std::string text) {
    static const std::pair<const char*, const char*> entities[] = {
        {"&quot;", "\""}, {"&#34;", "\""}, {"&#39;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}};
    // "&amp;" comes last and the search moves past each replacement, so text is decoded once:
    // "&amp;lt;" becomes "&lt;", not "<".
    for (const auto& [from, to] : entities)
        for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += std::strlen(to))
            text.replace(at, std::strlen(from), to);
    return text;
}

// Keeps valid UTF-8 sequences and drops the rest.
std::string drop_undecodable(const std::string& bytes) {
    std::string out;
    for (size_t i = 0; i < bytes.size();) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        // The lead byte's high bits give the length: 0xE4 >> 4 is 14, so three bytes are expected.
        // A continuation byte in lead position gives 0 and is dropped.
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool ok = len > 0 && i + len <= bytes.size();
        for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(bytes[i + k]) >> 6) == 2;
        if (ok) {
            out.append(bytes, i, len);
            i += len;
        } else {
            // Skips one byte, not the announced length, so that good text after a broken lead
            // survives: E4 41 loses E4 but keeps "A".
            ++i;
        }
    }
    return out;
}

}  // namespace

std::string exit_ip_from_dumped_page(const std::string& page) {
    // The echo answers a JSON object, which Chrome shows as text; read the object, never search for the address
    // as a substring (1.2.3.4 is a substring of 11.2.3.45).
    const std::string text = html_unescape(page);
    for (size_t open = text.find('{'); open != std::string::npos; open = text.find('{', open + 1)) {
        size_t close = text.find('}', open);
        if (close == std::string::npos) break;
        const std::string_view candidate = std::string_view(text).substr(open, close - open + 1);
        if (!json_depth_within(candidate)) continue;  // page text, not ours: never parsed past the nesting limit
        // With exceptions turned off, bad JSON gives a discarded value, which is no object, and
        // the search goes on to the next brace.
        auto doc = nlohmann::ordered_json::parse(candidate, nullptr, false);
        if (doc.is_object() && doc.contains("ip")) return trimmed(json_member_text(doc, "ip"));
    }
    return {};
}

std::string chrome_network_error_detail(const std::string& output) {
    static const std::regex name("ERR_[A-Z_]+");
    // The set removes repeats and fixes the order, so the same errors give the same message text.
    std::set<std::string> names;
    for (auto it = std::sregex_iterator(output.begin(), output.end(), name); it != std::sregex_iterator(); ++it)
        names.insert(it->str());
    if (names.empty()) return {};
    std::string detail;
    for (const auto& n : names) detail += (detail.empty() ? "" : "、") + n;
    return "（" + detail + "）";
}

void terminate_process_tree_gracefully(int pid) {
    // Zero and negative numbers address whole process groups in POSIX signalling, so they must not
    // get further.
    if (pid <= 0) return;
    // The list is taken before any signal: once a parent dies, its children are re-parented and
    // can no longer be found from the root.
    std::vector<int> tree = process_tree(pid);  // the root first
    for (auto it = tree.rbegin(); it != tree.rend(); ++it) terminate_process(*it);
    // One deadline serves the whole tree. If the first member uses up the 3 s, the later ones get
    // a wait of zero and are killed if still there.
    const auto deadline = std::chrono::steady_clock::now() + 3s;
    for (int member : tree) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (!wait_process_gone(member, std::max(left, std::chrono::milliseconds(0)))) kill_process(member);
    }
}

void run_chrome_proxy_probe(const ProxyEndpoint& proxy, const std::string& expected_exit_ip,
                            std::chrono::milliseconds timeout) {
    const std::string chrome = chrome_path();
    ProbeFolder folder;
    ChromeCommand probe;
    probe.program = chrome;
    probe.proxy_args = chrome_proxy_arguments(proxy);
    probe.profile_dir = folder.path();
    probe.final_switches = {"--headless=new",
                            "--disable-gpu",
                            "--disable-quic",
                            "--disable-logging",
                            "--log-level=3",
                            "--disable-features=OptimizationHints,MediaRouter",
                            "--dump-dom"};
    probe.url = endpoints().public_ip_echo + "?format=json";
    const auto command = probe.build();
    SpawnOptions options;
    // The first element is the program itself, which spawn_process receives separately.
    options.args.assign(command.begin() + 1, command.end());
    Pipe out;
    options.inherit_fds = {{out.write_end(), 1}};
    options.stderr_mode = StdStream::Null;
    const int pid = spawn_process(chrome, options);
    // While this process held a write end, read would not report the end of the output even after
    // Chrome had gone.
    out.close_write();

    std::string captured;
    std::optional<int> exit_code;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[65536];
    bool open = true;
    while (open) {
        pollfd p{out.read_end(), POLLIN, 0};
        // Waiting in slices of 100 ms lets a silent pipe still lead to the exit and deadline
        // checks below. A closed pipe also wakes poll, and read then returns 0.
        if (::poll(&p, 1, 100) > 0) {
            ssize_t n = ::read(out.read_end(), buffer, sizeof buffer);
            if (n > 0)
                captured.append(buffer, static_cast<size_t>(n));
            else
                open = false;  // every writer is gone
            continue;
        }
        // Chrome's helpers may keep the pipe open a moment after the browser itself has exited; its page is
        // written by then.
        if (!exit_code) exit_code = child_exit_status(pid);
        if (exit_code) break;
        if (std::chrono::steady_clock::now() >= deadline) break;
    }
    // The pipe may close an instant before the browser's exit is seen: wait for it within the time left.
    if (!exit_code) {
        // May be negative when the loop ran to the deadline; the wait is then clamped to zero.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        exit_code = wait_child(pid, std::max(left, 0ms));
    }
    if (!exit_code) {
        terminate_process_tree_gracefully(pid);
        throw std::runtime_error("代理接口可访问，但谷歌浏览器连接代理超时；已阻止使用本机IP启动账号。");
    }
    // Cleaned before use because parts of it can end up in the exception's message, which should
    // stay valid UTF-8.
    const std::string page = drop_undecodable(captured);
    // Exit code zero shows only that Chrome ran, so the address must match as well. The comparison
    // is textual: one IPv6 address spelled in two ways counts as different.
    if (*exit_code != 0 || exit_ip_from_dumped_page(page) != trimmed(expected_exit_ip))
        throw std::runtime_error("代理接口可访问，但谷歌浏览器未能使用该代理出口" + chrome_network_error_detail(page) +
                                 "；已阻止使用本机IP启动账号。");
}

}  // namespace qv
