// Reading an account's identity in its own browser: after the first login (confirm_login) and on request from
// the open creator-centre tab (reread_account_from_current_page).
#include <array>
#include <thread>

#include "core/accounts/account_service.h"
#include "core/devtools/devtools_connection.h"
#include "core/devtools/devtools_discovery.h"
#include "core/devtools/page.h"
#include "core/base/endpoints.h"
#include "core/store/json_store.h"
#include "core/base/json_values.h"
#include "core/base/local_secret.h"
#include "core/base/platform_config.h"
#include "core/browser/profile_browser.h"
#include "platform/process.h"

namespace qv {

using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

constexpr std::array<std::string_view, 3> LOGIN_MARKERS = {"扫码登录", "验证码登录", "登录后免费"};

bool has(const std::string& text, std::string_view word) {
    return text.find(word) != std::string::npos;
}

bool shows_login(const std::string& body) {
    for (auto m : LOGIN_MARKERS)
        if (has(body, m)) return true;
    return false;
}

// Drops trailing slashes so that reread_account_from_current_page can add exactly one. With that
// slash the prefix test cannot match a longer host name that merely starts with the same text.
std::string creator_origin() {
    std::string o = endpoints().creator_centre;
    while (!o.empty() && o.back() == '/') o.pop_back();
    return o;
}

const char* BODY_SCRIPT = "return document.body ? document.body.innerText : '';";

// Finds elements whose own text nodes contain 快手号; testing innerText instead would also match
// their ancestors up to the body. From such an element it looks at four levels, itself and three
// ancestors, and collects the trimmed text of their children, without repeats and only up to 80
// code points, so short labels near the id are kept and whole sections are not.
const char* CANDIDATE_SCRIPT = R"JS(
const out = [];
if (!document.body) return out;
const own = (e) => Array.from(e.childNodes).filter(n => n.nodeType === 3).map(n => n.textContent.trim())
    .filter(t => t).join(' ');
for (const e of document.body.querySelectorAll('*')) {
  if (!own(e).includes('快手号')) continue;
  let level = e;
  for (let i = 0; i < 4 && level; i++, level = level.parentElement) {
    for (const child of level.children) {
      const t = ((child.innerText !== undefined && child.innerText !== null) ? child.innerText : child.textContent || '').trim();
      if (t && Array.from(t).length <= 80 && !out.includes(t)) out.push(t);
    }
  }
}
return out;
)JS";

// opened tells whether this click opened the popover. One that was already showing is reported
// with opened false and is left open at the end, so the page returns to the state the operator
// had.
const char* POPOVER_OPEN_SCRIPT = R"JS(
const shown = (e) => { if (!e) return false; const r = e.getBoundingClientRect();
  return r.width > 0 && r.height > 0 && getComputedStyle(e).display !== 'none'; };
const avatar = document.querySelector('.user-info-dpd');
if (!avatar) return {ok: false};
if (shown(document.querySelector('.user-info-popper'))) return {ok: true, opened: false};
avatar.click();
return {ok: true, opened: true};
)JS";

// ready stays false until the popover has a size, since it may be in the page while hidden. For
// followers the label and all white space are removed: an item reading 1.2万 粉丝 gives 1.2万, and
// without such an item the text is empty.
const char* POPOVER_READ_SCRIPT = R"JS(
const pop = document.querySelector('.user-info-popper');
const shown = (e) => { if (!e) return false; const r = e.getBoundingClientRect();
  return r.width > 0 && r.height > 0 && getComputedStyle(e).display !== 'none'; };
if (!shown(pop)) return {ready: false};
const text = (sel) => { const e = pop.querySelector(sel); return e ? (e.innerText || e.textContent || '').trim() : ''; };
let fans = '';
for (const item of pop.querySelectorAll('.user-cnt__item')) {
  const t = item.innerText || item.textContent || '';
  if (t.includes('粉丝')) { fans = t.replace(/粉丝/g, '').replace(/\s+/g, ''); break; }
}
return {ready: true, nickname: text('.user-name'), id: text('.user-kwai-id'), followers: fans};
)JS";

// The avatar click that opens the popover also closes it, so it is sent only while the popover has
// a width; on a closed one it would open it again.
const char* POPOVER_CLOSE_SCRIPT = R"JS(
const pop = document.querySelector('.user-info-popper');
const avatar = document.querySelector('.user-info-dpd');
if (pop && avatar && pop.getBoundingClientRect().width > 0) avatar.click();
return true;
)JS";

// A non-object, a missing key and a value of another type all give an empty text, so replies from
// the page or the browser can be read without a type exception.
std::string json_string(const Json& v, const char* key) {
    if (!v.is_object() || !v.contains(key) || !v[key].is_string()) return {};
    return v[key].get<std::string>();
}

// The first run of 4 or more id characters, after an optional "快手号" label.
std::string popover_id(const std::string& text) {
    auto points = utf8_code_points(text);
    auto id_char = [](char32_t c) {
        return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') || c == U'_' ||
               c == U'-';
    };
    // A run shorter than 4 is skipped whole, and a character outside the set moves the scan by
    // one, without which the loop would stand still. For 快手号：ab_12 the first four characters are
    // stepped over and ab_12 is returned; for ID: kw-90 the run ID is too short and kw-90 is
    // taken.
    for (size_t i = 0; i < points.size();) {
        size_t e = i;
        while (e < points.size() && id_char(points[e])) ++e;
        if (e - i >= 4) return utf8_from_code_points(std::vector<char32_t>(points.begin() + i, points.begin() + e));
        i = e == i ? i + 1 : e;
    }
    return {};
}

std::string same_profile_key(const std::string& dir) {
    return dir.empty() ? std::string() : lower_ascii(comparable_profile_path(dir));
}

}  // namespace

std::pair<std::string, std::vector<std::string>> AccountService::_tab_text(const Page& tab) {
    auto body = tab.run_js(BODY_SCRIPT);
    auto list = tab.run_js(CANDIDATE_SCRIPT);
    std::vector<std::string> candidates;
    if (list.is_array())
        for (auto& v : list)
            if (v.is_string()) candidates.push_back(v.get<std::string>());
    return {body.is_string() ? body.get<std::string>() : std::string(), candidates};
}

AccountIdentity AccountService::_tab_identity_api(const Page&) {
    return {};
}

Page AccountService::attach_(const Account& account) {
    // open_visual returns normally even when the port never answers, so the port is asked again
    // before attaching.
    if (!devtools_ready(account.port)) {
        open_visual(account);
        if (!devtools_ready(account.port))
            throw AccountError("账号浏览器没有成功启动，请检查 Chrome 或代理连接后重试。");
    }
    SessionOptions options;
    options.port = account.port;
    options.profile_dir = account.profile_dir;
    options.load_strategy = LoadStrategy::Eager;
    options.element_timeout = 10s;
    options.page_load_timeout = 15s;
    options.script_timeout = 10s;
    return Page::attach(options);
}

void AccountService::refuse_taken_nickname_(const Account& account, const std::string& nickname) {
    // Workbooks, jobs and the account centre find accounts by name, so two records may never share one. The
    // same platform account (same readable id) is one record after the store's merge and is no conflict.
    const std::string mine = same_profile_key(account.profile_dir);
    for (const auto& other : accounts_holding_keys_()) {
        if (other.name != nickname || same_profile_key(other.profile_dir) == mine) continue;
        // VALUE_NOT_READ is a placeholder shared by unread accounts, so equal placeholders must
        // not pass as the same platform account. Callers set the newly read id before this call,
        // because the test uses account.kuaishou_id.
        if (!account.kuaishou_id.empty() && account.kuaishou_id != VALUE_NOT_READ &&
            other.kuaishou_id == account.kuaishou_id)
            continue;
        throw AccountError("快手昵称“" + nickname + "”已经属于另一个账号（" + other.profile_dir +
                           "），为避免两个账号同名，本次读取没有保存，两个账号记录都没有修改。");
    }
}

std::string AccountService::cookie_copy_(const Page& page, const std::string& prefix) {
    try {
        auto cookies = page.cookies(true, true);
        // With the replace handler, bytes that are not valid UTF-8 become replacement characters;
        // the default handler would throw and no backup would be made. Both callers run this
        // before upsert_account, so a failure here leaves the stored record as it was.
        return protect_local_secret(cookies.dump(-1, ' ', false, Json::error_handler_t::replace));
    } catch (const std::exception& e) {
        throw AccountError(prefix + e.what());
    }
}

Account AccountService::reread_account_from_current_page(Account account) {
    Page page = attach_(account);
    std::vector<Page> tabs;
    try {
        tabs = page.get_tabs();
    } catch (const std::exception&) {
    }
    const std::string prefix = creator_origin() + "/";
    std::optional<Page> tab;
    // A tab whose address cannot be read is passed over, and when several match, the last in the
    // list is used.
    for (auto& t : tabs) {
        try {
            if (t.url().rfind(prefix, 0) == 0) tab = t;
        } catch (const std::exception&) {
        }
    }
    if (!tab)
        throw AccountError(
            "没有找到已打开的快手创作者服务平台页面。请保持当前登录页面打开后重新读取，软件不会再自动跳转或刷新页面。");
    std::string body;
    try {
        auto v = tab->run_js(BODY_SCRIPT);
        body = v.is_string() ? v.get<std::string>() : std::string();
    } catch (const std::exception& e) {
        throw AccountError(std::string("当前创作者页面尚未加载完成：") + e.what());
    }
    // Tested before the avatar is looked for, or a logged-out page could be reported as one that
    // is not fully displayed.
    if (shows_login(body)) throw AccountError("当前创作者页面尚未登录，请先完成登录后再重新读取。");

    auto report = tab->run_js(POPOVER_OPEN_SCRIPT);
    if (!report.is_object() || !report.value("ok", false))
        throw AccountError("当前页面没有找到右上角账号头像。请等待页面完整显示后重试，软件不会刷新当前页面。");
    const bool opened = report.value("opened", false);

    Json answer;
    try {
        // The popover can show before its name is filled in, so ready alone does not end the loop.
        // After 6 seconds the last answer is kept and the check for an empty nickname below
        // decides.
        auto deadline = std::chrono::steady_clock::now() + 6s;
        while (true) {
            answer = tab->run_js(POPOVER_READ_SCRIPT);
            if (answer.is_object() && answer.value("ready", false) && !json_string(answer, "nickname").empty()) break;
            if (std::chrono::steady_clock::now() >= deadline) break;
            std::this_thread::sleep_for(200ms);
        }
    } catch (...) {
        // The popover is closed on the error path too. A failure of the closing script is
        // swallowed so that the rethrow still carries the first error.
        if (opened) try {
                tab->run_js(POPOVER_CLOSE_SCRIPT);
            } catch (const std::exception&) {
            }
        throw;
    }
    if (opened) try {
            tab->run_js(POPOVER_CLOSE_SCRIPT);
        } catch (const std::exception&) {
        }

    const std::string nickname = trimmed(json_string(answer, "nickname"));
    const std::string id = popover_id(json_string(answer, "id"));
    const std::string followers = json_string(answer, "followers");
    if (nickname.empty()) throw AccountError("头像弹层已经打开，但没有读取到快手昵称，请稍后重试。");

    // A new value wins, then the stored one, then VALUE_NOT_READ: if the id is unreadable this
    // time, a stored kw12 stays. confirm_login differs and overwrites an unread value with
    // VALUE_NOT_READ.
    Account updated = account;
    if (!id.empty()) updated.kuaishou_id = id;
    if (updated.kuaishou_id.empty()) updated.kuaishou_id = VALUE_NOT_READ;
    if (!followers.empty()) updated.followers = followers;
    if (updated.followers.empty()) updated.followers = VALUE_NOT_READ;
    refuse_taken_nickname_(updated, nickname);
    updated.name = nickname;
    updated.cookie_secret = cookie_copy_(*tab, "账号信息已读取，但完整 Cookie 加密保存失败：");
    updated.status = "登录正常";
    store_.upsert_account(updated);
    return updated;
}

namespace {
// The browser's newest tab: the one whose page the browser created last, by the page's own time origin
// (the browser's clock when it created the document). The target list has no order to rely on.
Page newest_tab(std::vector<Page>& tabs) {
    // best is an optional so that the first tab that answers is taken whatever its number; later
    // ones need a strictly greater origin. With origins 1000, no answer and 1500, the index is 2.
    std::optional<size_t> best;
    double best_origin = 0;
    for (size_t i = 0; i < tabs.size(); ++i) {
        try {
            auto origin = tabs[i].run_js("return performance.timeOrigin");
            if (!origin.is_number()) continue;
            if (!best || origin.get<double>() > best_origin) {
                best = i;
                best_origin = origin.get<double>();
            }
        } catch (const std::exception&) {
            // A tab that cannot answer is not the one the operator just used.
        }
    }
    if (!best) throw AccountError("未找到登录浏览器页面，请重新打开账号登录窗口。");
    return tabs[*best];
}
}  // namespace

// Unlike reread_account_from_current_page, this navigates: the newest tab is sent to the creator
// home page, and the browser is closed once the account is saved.
Account AccountService::confirm_login(Account account) {
    Page page = attach_(account);
    bool login_seen = false, network_seen = false;
    std::vector<Page> tabs;
    try {
        tabs = page.get_tabs();
    } catch (const std::exception&) {
    }
    if (tabs.empty()) throw AccountError("未找到登录浏览器页面，请重新打开账号登录窗口。");
    Page tab = newest_tab(tabs);
    tab.get(CREATOR_HOME_URL());

    // Reads at least once even with a zero limit, since the deadline is tested after the read. It
    // stops early on a nickname or a login page; a failed read just waits for the next pass.
    // login_seen and network_seen are captured by reference and outlive the call, for the restore
    // step and the choice of error message.
    auto poll = [&](std::chrono::milliseconds limit) -> AccountIdentity {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            AccountIdentity found = _tab_identity_api(tab);
            if (found.nickname.empty()) {
                std::optional<std::pair<std::string, std::vector<std::string>>> text;
                try {
                    text = _tab_text(tab);
                } catch (const std::exception&) {
                }
                if (text) {
                    const auto& body = text->first;
                    if (shows_login(body)) {
                        login_seen = true;
                    } else if (has(body, "网络请求错误") || (has(body, "加载中") && !has(body, "快手号"))) {
                        // The word 加载中 counts as unfinished only while 快手号 is absent, because a
                        // page that already shows the id may still be loading other parts.
                        network_seen = true;
                    } else {
                        found = extract_identity(body, text->second);
                    }
                }
            }
            if (!found.nickname.empty() || login_seen) return found;
            if (std::chrono::steady_clock::now() >= deadline) return found;
            std::this_thread::sleep_for(750ms);
        }
    };

    AccountIdentity identity = poll(confirm_poll_limit);
    if (identity.nickname.empty() && login_seen && !account.cookie_secret.empty()) {
        try {
            auto cookies = Json::parse(unprotect_local_secret(account.cookie_secret));
            if (!cookies.is_array()) throw AccountError("Cookie 备份格式无效");
            tab.set_cookies(cookies);
            // Both flags must be cleared before the second poll: a login_seen left at true would
            // end it after one pass, before the restored session has had time to show.
            login_seen = network_seen = false;
            tab.get(CREATOR_HOME_URL());
            identity = poll(restore_poll_limit);
        } catch (const std::exception& e) {
            throw AccountError(std::string("完整 Cookie 已保存，但恢复登录失败：") + e.what());
        }
    }
    if (identity.nickname.empty()) {
        if (login_seen) throw AccountError("当前浏览器还没有完成登录，请扫码完成后再点击“已登录”。");
        if (network_seen)
            throw AccountError(
                "创作者中心临时接口未加载完成，但现有登录页没有被修改。请稍后重试，或保持已登录的创作者中心首页打开后重"
                "新读取。");
        throw AccountError("已经连接浏览器，但未读取到快手昵称。请保持创作者服务平台首页打开后重试。");
    }

    // The process map is keyed by the name at launch. After the rename the pid could no longer be
    // found under updated.name, so the old name is kept for _take_process.
    const std::string kept_name = account.name;
    Account updated = account;
    updated.kuaishou_id = identity.kuaishou_id.empty() ? std::string(VALUE_NOT_READ) : identity.kuaishou_id;
    updated.followers = identity.followers.empty() ? std::string(VALUE_NOT_READ) : identity.followers;
    refuse_taken_nickname_(updated, identity.nickname);
    updated.name = identity.nickname;
    updated.cookie_secret = cookie_copy_(tab, "账号信息已读取，但完整 Cookie 加密保存失败：");
    updated.status = "登录正常";
    store_.upsert_account(updated);

    // The account is saved: a browser that will not close is worth a log line, not a failed confirmation.
    try {
        tab.quit();
    } catch (const std::exception& e) {
        log_("【" + updated.name + "】账号信息已保存，但关闭登录浏览器失败：" + e.what());
    }
    // A quitting browser is still writing the profile (the fresh login's cookies among it): give it a bounded
    // moment to finish before it is ended.
    if (auto pid = _take_process(kept_name); pid && !wait_process_gone(*pid, std::chrono::seconds(5)))
        terminate_process(*pid);
    return updated;
}

bool AccountService::login_completed_quietly(const Account& account) {
    if (account.port <= 0 || !devtools_ready(account.port)) return false;
    auto version = devtools_http_json(account.port, "/json/version", 2s);
    const std::string ws = json_string(version, "webSocketDebuggerUrl");
    if (ws.empty()) return false;
    auto browser = DevToolsConnection::open(ws, 5s);
    // A tab of its own, opened behind the operator's tab, so the scan page keeps its state.
    const std::string target =
        json_string(browser->call("Target.createTarget", {{"url", CREATOR_HOME_URL()}, {"background", true}}, "", 5s),
                    "targetId");
    if (target.empty()) return false;
    bool logged_in = false;
    try {
        // The connection is to the browser, not to a page, so the tab needs a session of its own:
        // the sessionId goes with the evaluate calls, while the calls on targets pass an empty
        // one.
        const std::string session = json_string(
            browser->call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}}, "", 5s), "sessionId");
        const Json expression = {{"expression", "document.body ? document.body.innerText : ''"},
                                 {"returnByValue", true}};
        const auto deadline = std::chrono::steady_clock::now() + 8s;
        while (std::chrono::steady_clock::now() < deadline) {
            std::string body;
            try {
                auto r = browser->call("Runtime.evaluate", expression, session, 3s);
                body = json_string(r.value("result", Json::object()), "value");
            } catch (const DevToolsError&) {
                // Between documents while the tab loads or redirects.
            }
            // A failed evaluation leaves body empty, which matches neither test and leads to
            // another try. The login phrases come first, so a page showing both one of them and
            // 快手号 counts as not logged in.
            if (shows_login(body)) break;
            if (has(body, "快手号")) {
                logged_in = true;
                break;
            }
            std::this_thread::sleep_for(400ms);
        }
    } catch (...) {
        // The tab is closed on this path as well, or it would stay behind in the operator's
        // browser; an error in closing does not replace the first one.
        try {
            browser->call("Target.closeTarget", {{"targetId", target}}, "", 3s);
        } catch (const std::exception&) {
        }
        throw;
    }
    try {
        browser->call("Target.closeTarget", {{"targetId", target}}, "", 3s);
    } catch (const std::exception&) {
    }
    // False also when 8 seconds pass without either sign, so it means not confirmed rather than
    // logged out.
    return logged_in;
}

}  // namespace qv
