/*
 * Creates, opens and deletes accounts, where an account is a browser profile folder, a debugging
 * port and a row in the JSON store. Construction gives rows with an unusable port a new one.
 * Creation runs its refusals first, then makes the folder, starts Chrome and saves the row only
 * once the browser answers; a failed launch takes the folder away again. Pids of started browsers
 * go into a map keyed by account name, from which deletion takes them back. Deletion ends the
 * browser, then removes the folder, then the row.
 */
#include "core/accounts/account_service.h"

#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <thread>

#include "core/browser/chrome_command.h"
#include "core/browser/chrome_lookup.h"
#include "core/devtools/devtools_discovery.h"
#include "core/devtools/page.h"
#include "core/store/json_store.h"
#include "core/base/json_values.h"
#include "core/base/platform_config.h"
#include "core/browser/profile_browser.h"
#include "core/proxy/proxy_chrome.h"
#include "core/base/unicode_text.h"
#include "platform/path_inside.h"
#include "platform/process.h"

namespace qv {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string LABEL_CHARACTERS_MESSAGE = "账号备注名称不能包含 < > : \" / \\ | ? *，也不能以点或空格结尾。";

// Someone answers on the port (free_port calls a port free only when the connection is refused).
bool port_answers(int port) {
    // The range holds one port, so free_port can only return it or throw ChromeLookupError for
    // want of a free one. The exception is the answer here, not a failure.
    try {
        free_port(port, port);
        return false;
    } catch (const ChromeLookupError&) {
        return true;
    }
}

// An open port is not enough, since another program may listen there: the reply must carry the
// browser's WebSocket address. A refused connection is normal while Chrome starts, so an exception
// counts as not ready.
bool version_answers(int port, std::chrono::milliseconds timeout) {
    try {
        auto v = devtools_http_json(port, "/json/version", timeout);
        return v.is_object() && v.contains("webSocketDebuggerUrl") && v["webSocketDebuggerUrl"].is_string() &&
               !v["webSocketDebuggerUrl"].get<std::string>().empty();
    } catch (const std::exception&) {
        return false;
    }
}

// Needs a label that is not empty, because back() on an empty string is undefined;
// create_and_launch refuses the empty label first. The label becomes a folder name, hence the ban
// on path separators and on endings that Windows drops.
bool label_is_acceptable(const std::string& label) {
    if (label.find_first_of("<>:\"/\\|?*") != std::string::npos) return false;
    return label.back() != '.' && label.back() != ' ';
}

std::string folded(const fs::path& p) {
    return case_fold(comparable_profile_path(p));
}

}  // namespace

// Members are initialised in the order of the header, not of this list: profile_root reads app_dir
// because dir has been moved from by then, and proxies gets the store parameter because store_ is
// set after it.
AccountService::AccountService(fs::path dir, JsonStore& store, AuthorizationClientFactory factory)
    : app_dir(std::move(dir)),
      profile_root(app_dir / std::string(PROFILE_ROOT_NAME)),
      proxies(store, std::move(factory)),
      store_(store) {
    fs::create_directories(profile_root);
    _migrate_saved_account_ports();
}

void AccountService::log_(const std::string& line) const {
    if (log)
        log(line);
    else
        std::cerr << line << '\n';
}

// Two passes: the first settles which valid ports stay, the second hands out new ones. Choosing
// while still scanning could give a row a port that a later row rightly holds. With ports 9555,
// 9555 and 80, row 0 keeps its port and rows 1 and 2 are repaired. Returns the number of changed
// rows.
int AccountService::_migrate_saved_account_ports() {
    std::lock_guard guard(store_.lock);
    auto& rows = store_.data["accounts"];
    if (!rows.is_array()) return 0;
    std::set<int> kept;
    std::vector<size_t> repair;
    for (size_t i = 0; i < rows.size(); ++i) {
        if (!rows[i].is_object()) continue;
        auto n = rows[i].contains("port") ? json_whole_number(rows[i]["port"]) : std::nullopt;
        int port = n && *n >= KUAISHOU_DEBUG_PORT_START && *n <= KUAISHOU_DEBUG_PORT_END ? static_cast<int>(*n) : 0;
        if (port != 0 && kept.insert(port).second) continue;
        repair.push_back(i);
    }
    if (repair.empty()) return 0;
    for (size_t i : repair) {
        int port = free_port(KUAISHOU_DEBUG_PORT_START, KUAISHOU_DEBUG_PORT_END, kept);
        kept.insert(port);
        rows[i]["port"] = port;
    }
    store_.save();
    return static_cast<int>(repair.size());
}

// Refused rows are added as partial accounts with just these four fields, and port 0 where the
// stored one is unusable. They serve for conflict checks and must not be written back, since their
// other fields are defaults.
std::vector<Account> AccountService::accounts_holding_keys_() {
    auto [accounts, refused] = store_.stored_accounts();
    for (const auto& r : refused) {
        Account held;
        held.name = json_member_text(r.row, "name");
        held.profile_dir = json_member_text(r.row, "profile_dir");
        held.kuaishou_id = trimmed(json_member_text(r.row, "kuaishou_id"));
        const auto port = r.row.is_object() && r.row.contains("port") ? json_whole_number(r.row["port"]) : std::nullopt;
        held.port = port && *port >= KUAISHOU_DEBUG_PORT_START && *port <= KUAISHOU_DEBUG_PORT_END
                        ? static_cast<int>(*port)
                        : 0;
        accounts.push_back(std::move(held));
    }
    return accounts;
}

std::string AccountService::chrome_() const {
    return chrome_program.empty() ? chrome_path() : chrome_program.string();
}

std::vector<std::string> AccountService::_creation_command(const std::string& chrome,
                                                           const std::vector<std::string>& proxy,
                                                           const fs::path& folder, int port) const {
    ChromeCommand command;
    command.program = chrome;
    command.proxy_args = proxy;
    command.extra_args = extra_chrome_switches;
    command.profile_dir = folder;
    command.debugging_port = port;
    command.switches = {"--new-window"};
    command.url = HOME_URL();
    return command.build();
}

std::vector<std::string> AccountService::_account_command(const std::string& chrome,
                                                          const std::vector<std::string>& proxy, const Account& account,
                                                          bool headless) const {
    ChromeCommand command;
    command.program = chrome;
    command.proxy_args = proxy;
    command.extra_args = extra_chrome_switches;
    command.profile_dir = account.profile_dir;
    command.debugging_port = account.port;
    command.switches = {headless ? "--headless=new" : "--new-window"};
    command.url = CREATOR_HOME_URL();
    return command.build();
}

int AccountService::spawn_chrome_(const std::vector<std::string>& command) const {
    SpawnOptions options;
    options.args.assign(command.begin() + 1, command.end());
    options.stdout_mode = StdStream::Null;
    options.stderr_mode = StdStream::Null;
    options.new_process_group = true;  // a terminal's Ctrl-C aimed at the console must not reach the browser
    return spawn_process(command.front(), options);
}

void AccountService::_keep_process(const std::string& name, int pid) {
    std::lock_guard guard(processes_mutex_);
    processes_[name] = pid;
}

// Finding and erasing happen under one lock, so of two threads asking for the same name only one
// gets the pid and ends the process. _process_of looks without taking.
std::optional<int> AccountService::_take_process(const std::string& name) {
    std::lock_guard guard(processes_mutex_);
    auto it = processes_.find(name);
    if (it == processes_.end()) return std::nullopt;
    int pid = it->second;
    processes_.erase(it);
    return pid;
}

std::optional<int> AccountService::_process_of(const std::string& name) {
    std::lock_guard guard(processes_mutex_);
    auto it = processes_.find(name);
    if (it == processes_.end()) return std::nullopt;
    return it->second;
}

// Watches the process as well as the port, so a Chrome that exits during start ends the wait at
// once. The limit is at least one second: a timeout of 300ms still waits up to 1s. A probe begun
// just before the deadline may run past it.
bool AccountService::_wait_for_account_chrome(int pid, int port, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + std::max<std::chrono::milliseconds>(1s, timeout);
    while (std::chrono::steady_clock::now() < deadline) {
        if (child_exit_status(pid)) return false;
        if (version_answers(port, 500ms)) return true;
        std::this_thread::sleep_for(200ms);
    }
    return false;
}

Account AccountService::create_and_launch(const std::string& group_text, const std::string& label_text) {
    const auto saved = accounts_holding_keys_();
    const std::string label = trim(label_text);
    if (label.empty()) throw AccountError("请先填写账号备注名称。");
    if (!label_is_acceptable(label)) throw AccountError(LABEL_CHARACTERS_MESSAGE);
    for (const auto& a : saved)
        if (a.name == label) throw AccountError("已经存在同名账号记录，请换一个备注名称。");
    std::string group = trim(group_text.empty() ? std::string(DEFAULT_GROUP) : group_text);
    if (group.empty()) group = DEFAULT_GROUP;

    std::optional<ProxyEndpoint> proxy;
    std::string proxy_id;
    if (store_.is_group_proxy_enabled(group)) proxy_id = store_.group_proxy_id(group);
    if (!proxy_id.empty()) {
        for (const auto& p : store_.proxies())
            if (p.proxy_id == proxy_id) proxy = p;
        // A bound proxy that is missing stops the launch; going on with proxy unset would start
        // Chrome on the direct connection.
        if (!proxy) throw AccountError("账号分组绑定的代理IP已经不存在，已阻止使用本机直连启动。");
        proxy = proxies.require_validated_proxy(*proxy);
    }
    const std::string chrome = chrome_();
    std::set<int> used;
    for (const auto& a : saved) used.insert(a.port);
    const int port = free_port(KUAISHOU_DEBUG_PORT_START, KUAISHOU_DEBUG_PORT_END, used);
    // Built before the folder exists: a relay that cannot start must not leave a folder that blocks the label.
    const auto proxy_switches = chrome_proxy_arguments(proxy);

    const fs::path folder = profile_root / label;
    const std::string taken = "账号文件夹“" + label + "”已经存在，请换一个备注名称。";
    if (fs::exists(folder)) throw AccountError(taken);
    // Folder names that differ only in letter case belong to one profile on the operator's old systems.
    const std::string key = folded(folder);
    for (const auto& a : saved)
        if (!a.profile_dir.empty() && folded(a.profile_dir) == key) throw AccountError(taken);
    // A folder may exist without a row, so the directory itself is compared as well. With a folder
    // Shop present, the label shop is refused even where the file system tells the two apart.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(profile_root, ec))
        if (case_fold(entry.path().filename().string()) == case_fold(label)) throw AccountError(taken);
    fs::create_directory(folder);

    Account account;
    account.name = label;
    account.group = group;
    account.profile_dir = folder.string();
    account.port = port;
    account.proxy_id = proxy ? proxy->proxy_id : std::string();

    int pid = 0;
    try {
        pid = spawn_chrome_(_creation_command(chrome, proxy_switches, folder, port));
        if (!_wait_for_account_chrome(pid, port, 12s)) throw AccountError("账号浏览器没有正常启动或无法访问目标页面");
    } catch (const std::exception& e) {
        // pid is still 0 when the spawn itself failed, and then there is nothing to stop.
        // Otherwise the process tree gets 5 seconds before it is killed, because a live browser
        // would go on writing into the folder removed next.
        if (pid > 0 && process_alive(pid)) {
            terminate_process_tree(pid);
            if (!wait_child(pid, 5s)) {
                kill_process_tree(pid);
                wait_child(pid, 5s);
            }
        }
        fs::remove_all(folder, ec);
        // Without a proxy the original exception goes on unchanged; with one, the proxy record is
        // marked and the error is wrapped with the original nested inside.
        if (!proxy) throw;
        const std::string exc = e.what();
        {
            // Only the configuration that was found usable is marked failed; an edit made meanwhile stays.
            std::lock_guard guard(store_.lock);
            for (auto p : store_.proxies()) {
                if (p.proxy_id != proxy->proxy_id || p.config_fingerprint != proxy->config_fingerprint) continue;
                p.status = "检测失败";
                p.status_detail = "创建账号时实际Chrome启动/访问失败：" + exc;
                p.last_checked = now_seconds();
                p.platform_status.clear();
                p.chrome_status.clear();
                p.config_fingerprint.clear();
                p.validation_revision = 0;
                store_.upsert_proxy(p);
            }
        }
        std::throw_with_nested(AccountError("账号浏览器未能使用已保存代理启动，请先重新检测代理：" + exc + "。"));
    }
    store_.upsert_account(account);
    _keep_process(label, pid);
    return account;
}

// A browser that is headless, or has processes but no answering port, is ended first, because a
// launch on a profile in use goes to the running Chrome instead of starting a visible one. A
// visible browser that answers is kept. With no process at all, nothing is ended and the wait at
// the bottom applies.
void AccountService::open_visual(const Account& account) {
    auto matches = profile_processes(account.profile_dir);
    bool headless = std::any_of(matches.begin(), matches.end(), [](const auto& p) { return p.headless; });
    bool ready = devtools_ready(account.port);
    if (headless || (!matches.empty() && !ready)) {
        for (const auto& p : matches) terminate_process(p.pid);
        std::this_thread::sleep_for(1s);
    }
    const std::string chrome = chrome_();
    const auto proxy_switches = proxies.proxy_args(account);
    int pid = spawn_chrome_(_account_command(chrome, proxy_switches, account, false));
    _keep_process(account.name, pid);
    if (ready && !headless) return;
    // Returns without an error if the port stays silent for 12 seconds, so a caller that needs the
    // browser must check the port itself.
    auto deadline = std::chrono::steady_clock::now() + 12s;
    while (std::chrono::steady_clock::now() < deadline && !devtools_ready(account.port))
        std::this_thread::sleep_for(250ms);
}

void AccountService::delete_account(const Account& account) {
    if (account.port > 0 && port_answers(account.port)) {
        try {
            SessionOptions options;
            options.port = account.port;
            options.profile_dir = account.profile_dir;
            Page::attach(options).quit();
        } catch (const std::exception&) {
        }
    }
    if (auto pid = _take_process(account.name); pid && process_alive(*pid)) terminate_process(*pid);
    // A closing browser still writes into its profile: the folder is removed only once every browser of it has
    // ended, or the removal races the browser's last files and fails halfway.
    if (!account.profile_dir.empty()) close_profile_chrome(account.profile_dir);

    if (!account.profile_dir.empty()) {
        std::error_code ec;
        // Links and .. parts are resolved before the containment test, so the test judges the
        // folder that remove_all would really empty. A folder outside profile_root raises an error
        // before the row is touched, and both stay.
        const fs::path folder = fs::weakly_canonical(fs::absolute(fs::path(account.profile_dir)), ec);
        if (fs::exists(folder)) {
            if (!path_inside_folder(folder, profile_root)) throw AccountError("账号目录不在软件的“账号文件夹”内，为避免误删，仅取消账号记录失败。");
            fs::remove_all(folder);
        }
    }
    // The row goes last, so if removing the folder throws, the account stays listed and deletion
    // can be repeated.
    store_.delete_account(account.profile_dir);
}

void AccountService::require_browser_closable(const Account& account, const std::set<std::string>& busy) {
    if (busy.count(account.name))
        throw AccountError("【" + account.name +
                           "】有排队中或正在运行的发布任务，不能关闭它的浏览器。请先停止该账号的任务后重试。");
}

}  // namespace qv
