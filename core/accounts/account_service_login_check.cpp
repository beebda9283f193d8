// The pre-run login check: decided from the browser's list of open pages alone, never by attaching to a page.
#include <thread>

#include "core/accounts/account_service.h"
#include "core/devtools/devtools_discovery.h"
#include "core/base/endpoints.h"
#include "core/store/json_store.h"
#include "core/base/json_values.h"
#include "core/browser/profile_browser.h"
#include "platform/process.h"

namespace qv {

using namespace std::chrono_literals;

namespace {

// "host[:port]" of the creator centre, lower case.
std::string creator_host() {
    std::string o = lower_ascii(endpoints().creator_centre);
    auto scheme = o.find("://");
    if (scheme != std::string::npos) o = o.substr(scheme + 3);
    auto slash = o.find('/');
    return slash == std::string::npos ? o : o.substr(0, slash);
}

}  // namespace

std::vector<nlohmann::json> AccountService::_devtools_targets(int port) {
    std::vector<nlohmann::json> out;
    for (const auto& t : devtools_page_targets(port, 2s))
        out.push_back({{"type", t.type}, {"url", t.url}, {"title", t.title}, {"id", t.id}});
    return out;
}

// Works on its own copy of the account, so the caller sees the new state through the store and the
// returned pair. A login page decides at once, a creator page has to hold for three polls, and
// anything else ends as an unfinished check that returns false.
std::pair<bool, std::string> AccountService::validate_login(Account account) {
    const std::string state_before = account.status;
    std::string last_error;
    bool started = false;
    std::optional<std::pair<bool, std::string>> result;
    const std::string host = creator_host();
    try {
        // A browser that already answers on the account's port is used as it stands and left open
        // afterwards; one started here is closed on the way out.
        if (!devtools_ready(account.port)) {
            // Set before the launch, so that a launch that fails halfway still leads to the
            // profile's browser being closed.
            started = true;
            const std::string chrome = chrome_();
            const auto proxy_switches = proxies.proxy_args(account);
            int pid = spawn_chrome_(_account_command(chrome, proxy_switches, account, true));
            (void)pid;  // ended below by profile, with every other browser of the folder
            auto deadline = std::chrono::steady_clock::now() + 15s;
            bool ready = false;
            while (!(ready = devtools_ready(account.port)) && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(250ms);
            if (!ready) throw AccountError("账号检测浏览器启动超时");
        }
        // Counts the polls that saw a creator page and no login page. One such sighting is not
        // enough, because the page may still be about to redirect to the login. With 500 ms
        // between polls, success takes at least about one second.
        int stable = 0;
        for (int poll = 0; poll < 20 && !result; ++poll) {
            if (poll > 0) std::this_thread::sleep_for(500ms);
            std::vector<nlohmann::json> targets;
            try {
                targets = _devtools_targets(account.port);
            } catch (const std::exception& e) {
                last_error = e.what();
                // A failed query says nothing about the login, so it uses up a poll but leaves the
                // stable count as it was.
                continue;
            }
            bool login = false, creator = false;
            for (const auto& t : targets) {
                std::string url = lower_ascii(t.value("url", ""));
                std::string title = t.value("title", "");
                if (url.find(host) == std::string::npos) continue;
                // Either sign marks a login page, in the address or in the title. Pages of other
                // hosts were skipped above and count for neither side.
                if (url.find("/login") != std::string::npos || title.find("登录") != std::string::npos)
                    login = true;
                else
                    creator = true;
            }
            // Tested before the creator case, so one login page outweighs any creator pages open
            // beside it.
            if (login) {
                account.status = "登录失效";
                account.status_detail = "创作者中心已经跳转登录页";
                store_.upsert_account(account);
                result = {false, "登录失效，需要重新扫码登录"};
            } else if (creator) {
                if (++stable >= 3) {
                    account.status = "登录正常";
                    account.status_detail = "创作者中心账号路由可访问";
                    store_.upsert_account(account);
                    result = {true, "登录正常，创作者中心账号路由可访问"};
                }
            } else {
                stable = 0;
                last_error = "尚未检测到创作者中心账号页面";
            }
        }
    } catch (const StoreError&) {
        // A storage failure goes on to the caller once the browser is closed; the handler below
        // turns other standard exceptions into the detail text of an unfinished check.
        if (started) close_profile_chrome(account.profile_dir);
        throw;
    } catch (const std::exception& e) {
        last_error = e.what();
    }
    if (started) close_profile_chrome(account.profile_dir);
    if (result) return *result;

    const std::string detail = "本次独立检测未完成：" + last_error;
    // An inconclusive check does not take away a good login state: "登录正常" stays and only the
    // detail changes. Any other earlier state becomes "检测未完成". The return value is false in both
    // cases.
    if (state_before == "登录正常") {
        account.status_detail = detail + "；最近一次发布会话登录验证正常";
    } else {
        account.status = "检测未完成";
        account.status_detail = detail;
    }
    store_.upsert_account(account);
    return {false, detail};
}

}  // namespace qv
