#pragma once
// The one service through which the console manages its accounts' browser environments: a Chromium profile
// folder below "账号文件夹" and a DevTools port of 9555..9999 per account, the first launch of a new account, the
// visible browser, deletion, identity reading from the creator centre, login checks and the legacy import.
// Used from the GUI thread, Qt worker threads and a plain confirmation thread at once: the store locks itself and
// the map of launched browsers has a lock of its own.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/browser/profile_process.h"  // comparable_profile_path
#include "core/proxy/proxy_validation.h"
#include "core/base/records.h"

namespace qv {

class JsonStore;
class Page;

// A refusal or failure of an account operation; the message is the finished text for the operator.
class AccountError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr std::string_view PROFILE_ROOT_NAME = "账号文件夹";
inline constexpr std::string_view VALUE_NOT_READ = "未读取到";

// (nickname, platform account id, followers); empty texts where nothing was read.
struct AccountIdentity {
    std::string nickname;
    std::string kuaishou_id;
    std::string followers;
    bool operator==(const AccountIdentity&) const = default;
};

class AccountService {
public:
    AccountService(std::filesystem::path app_dir, JsonStore& store,
                   AuthorizationClientFactory authorization_client_factory = {});

    const std::filesystem::path app_dir;
    const std::filesystem::path profile_root;
    // Saving, testing and the fail-closed judgement of proxies.
    ProxyValidation proxies;
    // Where lines about accounts go that no caller waits for (a browser that would not close after a save);
    // the console points it at its log. Standard error when empty.
    std::function<void(const std::string&)> log;

    // Browser program used for every launch; empty: chrome_path(). Switches appended to every launch command
    // (tests run the browser headless with these).
    std::filesystem::path chrome_program;
    std::vector<std::string> extra_chrome_switches;

    // ---- profiles, ports and Chrome ----
    int _migrate_saved_account_ports();
    Account create_and_launch(const std::string& group, const std::string& label);
    bool _wait_for_account_chrome(int pid, int port, std::chrono::milliseconds timeout = std::chrono::seconds(12));
    void open_visual(const Account& account);
    void delete_account(const Account& account);
    // Refuses (with a message naming the account) when the account's browser must stay open because a
    // publishing job of it is queued or running.
    static void require_browser_closable(const Account& account, const std::set<std::string>& busy_account_names);

    // The launched-browser map (account name -> pid of the process this service started).
    void _keep_process(const std::string& name, int pid);
    std::optional<int> _take_process(const std::string& name);
    std::optional<int> _process_of(const std::string& name);

    // ---- identity reading and login checks ----
    static AccountIdentity extract_identity(const std::string& body,
                                            const std::optional<std::vector<std::string>>& candidates);
    static std::pair<std::string, std::vector<std::string>> _tab_text(const Page& tab);
    static AccountIdentity _tab_identity_api(const Page& tab);
    static std::vector<nlohmann::json> _devtools_targets(int port);
    Account reread_account_from_current_page(Account account);
    Account confirm_login(Account account);
    std::pair<bool, std::string> validate_login(Account account);
    // Whether the account's open browser is logged in, judged from a background tab of the creator centre that
    // is closed again afterwards: the page the operator is scanning on is neither navigated nor reloaded. False
    // while the login page shows, the page does not settle, or no browser answers (none is started).
    bool login_completed_quietly(const Account& account);

    // Pauses and bounds of the reading operations; tests shorten them.
    std::chrono::milliseconds confirm_poll_limit{std::chrono::seconds(30)};
    std::chrono::milliseconds restore_poll_limit{std::chrono::seconds(18)};

    // ---- legacy import ----
    int import_legacy_accounts(const std::filesystem::path& config_path);

    // The command line of each launch, program first.
    std::vector<std::string> _creation_command(const std::string& chrome, const std::vector<std::string>& proxy,
                                               const std::filesystem::path& folder, int port) const;
    std::vector<std::string> _account_command(const std::string& chrome, const std::vector<std::string>& proxy,
                                              const Account& account, bool headless) const;

private:
    JsonStore& store_;
    void log_(const std::string& line) const;
    std::mutex processes_mutex_;
    std::map<std::string, int> processes_;

    std::string chrome_() const;
    int spawn_chrome_(const std::vector<std::string>& command) const;
    Page attach_(const Account& account);
    // Every stored account as far as it can be read: a row the account record refuses still holds its name,
    // folder, platform id and port, which no other account may take while the row waits to be mended.
    std::vector<Account> accounts_holding_keys_();
    void refuse_taken_nickname_(const Account& account, const std::string& nickname);
    std::string cookie_copy_(const Page& page, const std::string& prefix);
};

}  // namespace qv
