// Accounts against the creator-centre imitation in real headless Chromium: creation, the first login through the
// imitation's login page, confirmation with the cookie copy and its restore, re-reading from the popover, and the
// login check.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "core/accounts/account_service.h"
#include "core/devtools/page.h"
#include "core/base/endpoints.h"
#include "core/store/json_store.h"
#include "core/base/local_secret.h"
#include "core/browser/profile_browser.h"
#include "platform/file_lock.h"
#include "tests/support/error_text.h"
#include "tests/support/headless_chromium.h"
#include "tests/support/temp_home.h"
#include "tests/imitations/creator_centre/creator_centre.h"

using namespace std::chrono_literals;
using qv::imitation::CreatorBehaviour;
using qv::imitation::CreatorCentre;
using qv::testing::error_of;

namespace qv {
namespace {

// Runs the account service against a local imitation of the site, with real browsers on profiles
// in a temporary home. The usual path is create_and_launch, then scan_login in the same browser,
// then confirm_login, which stores the identity it read and closes that browser. Tests steer the
// imitation's pages through set() and look at the result through stored() or through their own
// attached Page.
class AccountServiceE2e : public ::testing::Test {
protected:
    void SetUp() override {
        centre_.start();
        Endpoints e;
        e.creator_centre = centre_.origin();
        e.main_site = centre_.origin();
        // Both addresses lead to the imitation and are set before any browser is launched, so the
        // service opens the imitation's pages instead of the real site.
        set_endpoints(e);
        store_ = std::make_unique<JsonStore>(home_.path() / "assets" / "config.json");
        service_ = std::make_unique<AccountService>(home_.path(), *store_);
        service_->chrome_program = "/usr/bin/chromium";
        service_->extra_chrome_switches = {"--headless=new", "--disable-gpu", "--disable-background-networking",
                                           "--disable-component-update", "--disable-sync"};
        service_->confirm_poll_limit = 4s;
        service_->restore_poll_limit = 8s;
        service_->log = [this](const std::string& line) { log_.push_back(line); };
    }
    void TearDown() override {
        std::error_code ec;
        // Walking the profile folders also reaches browsers that a refused confirmation or an
        // aborted test left open. With the error_code form a root that cannot be opened gives an
        // empty range instead of an exception.
        for (auto& entry : std::filesystem::directory_iterator(service_->profile_root, ec))
            close_profile_chrome(entry.path());
        centre_.stop();
    }

    // Opens a second DevTools session next to the service's own, found by the account's port and
    // folder. The browser must already be running, so callers come here after create_and_launch or
    // open_visual.
    Page attach(const Account& a) {
        SessionOptions o;
        o.port = a.port;
        o.profile_dir = a.profile_dir;
        o.load_strategy = LoadStrategy::Eager;
        return Page::attach(o);
    }
    // The operator scans the code: the imitation's login completes in the account's own browser.
    void scan_login(const Account& a) { attach(a).get(centre_.origin() + "/__login/scan"); }
    // Looks up by folder because confirmation replaces the name with the platform nickname while
    // the folder stays. A missing record throws, so the test fails at once instead of comparing an
    // empty account.
    Account stored(const std::string& profile_dir) {
        for (auto& a : store_->accounts())
            if (a.profile_dir == profile_dir) return a;
        throw std::runtime_error("no stored account " + profile_dir);
    }
    // The confirmation closes the login browser, so a test that wants a page afterwards has to
    // call open_visual first.
    Account logged_in_account() {
        auto a = service_->create_and_launch("", "账号A");
        scan_login(a);
        return service_->confirm_login(a);
    }
    // Changes the current behaviour instead of starting from a default one, so settings add up
    // during a test. A login_variant set earlier, for example, stays until another call replaces
    // it.
    void set(const std::function<void(CreatorBehaviour&)>& change) {
        auto b = centre_.behaviour();
        change(b);
        centre_.set_behaviour(b);
    }

    // Account browsers take ports of the fixed DevTools range, chosen by probing; tests of other processes that
    // launch into that range wait for each other so that two never pick the same port.
    FileLock ports_lock_{std::filesystem::temp_directory_path() / "qv-account-debug-ports.lock",
                         std::chrono::minutes(10), "account port range busy"};
    // The lock above is declared first and so released last, after TearDown has closed the
    // browsers and the members below are gone.
    testing::TempHome home_;
    CreatorCentre centre_;
    std::unique_ptr<JsonStore> store_;
    std::unique_ptr<AccountService> service_;
    std::vector<std::string> log_;
};

TEST_F(AccountServiceE2e, CreateLogInConfirmAndRestoreTheDeletedCookie) {
    // The padded group and label check that both are trimmed before they become the record and the
    // folder name.
    auto created = service_->create_and_launch(" 分组一 ", "  账号A ");
    EXPECT_EQ(created.name, "账号A");
    EXPECT_EQ(created.group, "分组一");
    EXPECT_EQ(created.status, "等待登录");
    EXPECT_EQ(std::filesystem::path(created.profile_dir), service_->profile_root / "账号A");
    // Kept processes are found by the folder's name. That is why the same key is used again below,
    // after the account has taken its nickname.
    EXPECT_TRUE(service_->_process_of("账号A"));

    // Before the scan the browser shows the login page: nothing is saved.
    EXPECT_EQ(error_of([&] { service_->confirm_login(created); }),
              "当前浏览器还没有完成登录，请扫码完成后再点击“已登录”。");
    EXPECT_EQ(stored(created.profile_dir).status, "等待登录");

    scan_login(created);
    auto confirmed = service_->confirm_login(created);
    // The label typed at creation gives way to the nickname read from the platform, while folder
    // and port keep identifying the account.
    EXPECT_EQ(confirmed.name, "测试小店");
    EXPECT_EQ(confirmed.kuaishou_id, "qv_test_01");
    EXPECT_EQ(confirmed.followers, "1.2万");
    EXPECT_EQ(confirmed.status, "登录正常");
    auto saved = stored(created.profile_dir);
    EXPECT_EQ(saved.name, "测试小店");
    // A port that no longer answers means the profile is free for the next launch.
    EXPECT_FALSE(devtools_ready(created.port));  // the login browser was closed
    EXPECT_FALSE(service_->_process_of("账号A"));
    // The stored text carries the "dpapi:" marker and, once unprotected, is a JSON array of
    // cookies. The session cookie has to be among them, or the restore below would have nothing to
    // bring back.
    auto cookies = nlohmann::json::parse(unprotect_local_secret(saved.cookie_secret));
    ASSERT_TRUE(cookies.is_array());
    EXPECT_NE(saved.cookie_secret.find("dpapi:"), std::string::npos);
    bool has_session = false;
    for (auto& c : cookies) has_session = has_session || c.value("name", "") == centre_.session_cookie_name();
    EXPECT_TRUE(has_session);

    // The cookie goes missing from the profile; the protected copy brings the login back.
    service_->open_visual(saved);
    auto page = attach(saved);
    page.get(centre_.origin() + "/profile");
    // Max-Age=0 expires the cookie at once. Name and path must match those of the stored cookie,
    // otherwise the browser would treat this as a different one and keep the login.
    page.run_js("document.cookie = '" + centre_.session_cookie_name() + "=; Max-Age=0; path=/'; return true;");
    page.get(centre_.origin() + "/profile");
    // Makes sure the login is really lost. If it were not, the confirmation below would succeed
    // without any restore.
    ASSERT_NE(page.run_js("return document.body.innerText").get<std::string>().find("扫码登录"), std::string::npos);
    // There is no scan in between, so the login can only return through the protected copy in the
    // record.
    auto restored = service_->confirm_login(saved);
    EXPECT_EQ(restored.name, "测试小店");
    EXPECT_EQ(stored(created.profile_dir).status, "登录正常");
    // Neither confirmation nor the restore wrote a log line.
    EXPECT_TRUE(log_.empty());
}

// Covers two kinds of refusal: a page that asks for a login, and a page that is logged in but does
// not yield the identity. Each has its own message, and neither may touch the record.
TEST_F(AccountServiceE2e, EveryLoginMarkerAloneIsALoginPageAndUnreadablePagesChangeNothing) {
    auto created = service_->create_and_launch("", "账号B");
    // The whole record is kept as JSON so that a change in any stored field shows up at the end.
    const auto before = stored(created.profile_dir).to_json();
    for (std::string marker : {"扫码登录", "验证码登录", "登录后免费"}) {
        set([&](CreatorBehaviour& b) { b.login_variant = marker; });
        // A refused confirmation leaves the browser open, which lets the same account be tried
        // with the next marker without a new launch.
        EXPECT_EQ(error_of([&] { service_->confirm_login(created); }),
                  "当前浏览器还没有完成登录，请扫码完成后再点击“已登录”。")
            << marker;
    }
    set([](CreatorBehaviour& b) { b.login_variant = "扫码登录"; });
    // From here on the login itself is good, so the refusals below can only come from the state of
    // the profile data.
    scan_login(created);
    struct Case {
        std::string state;
        std::string message;
    };
    const std::string network =
        "创作者中心临时接口未加载完成，但现有登录页没有被修改。请稍后重试，或保持已登录的创作者中心首页打开后重新读取"
        "。";
    for (const auto& c : std::vector<Case>{{"network_error", network}, {"loading", network}}) {
        set([&](CreatorBehaviour& b) { b.profile_state = c.state; });
        EXPECT_EQ(error_of([&] { service_->confirm_login(created); }), c.message) << c.state;
    }
    // Three login refusals and two unreadable profiles later, the record is still the one written
    // at creation.
    EXPECT_EQ(stored(created.profile_dir).to_json(), before);
}

// The nickname is what the imitation reports for the account that logs in. Whether its owner in
// the store counts as a conflict depends on the platform id.
TEST_F(AccountServiceE2e, ANicknameAnotherAccountHoldsIsRefusedAndBothStayUnchanged) {
    Account other;
    other.name = "测试小店";
    other.group = "未分组";
    other.profile_dir = (service_->profile_root / "别的账号").string();
    other.port = 9998;
    // The same nickname with a different id means two different platform accounts, so the
    // confirmation has to refuse.
    other.kuaishou_id = "someone_else";
    store_->upsert_account(other);
    auto created = service_->create_and_launch("", "账号C");
    scan_login(created);
    auto message = error_of([&] { service_->confirm_login(created); });
    EXPECT_NE(message.find("已经属于另一个账号"), std::string::npos) << message;
    EXPECT_EQ(stored(created.profile_dir).name, "账号C");
    EXPECT_EQ(stored(other.profile_dir).kuaishou_id, "someone_else");

    // The same platform account (same id) is no conflict: the store keeps one record for both.
    other.kuaishou_id = "qv_test_01";
    // The folder is unchanged, so this updates the existing record instead of adding a third one.
    store_->upsert_account(other);
    EXPECT_EQ(service_->confirm_login(created).name, "测试小店");
    // Two records went in, one per folder. Sharing the id "qv_test_01", they end up as one.
    EXPECT_EQ(store_->accounts().size(), 1u);
}

// Rereading works on the page as it stands: it may open the popover but must not navigate, and it
// leaves the popover in the state it found. The test therefore loads the page itself whenever the
// imitation's data changes.
TEST_F(AccountServiceE2e, RereadFromThePopoverInItsVariants) {
    auto account = logged_in_account();
    service_->open_visual(account);
    auto page = attach(account);
    page.get(centre_.origin() + "/profile");
    // Waits up to 30 seconds for the avatar, because the reread refuses a page that does not show
    // it yet.
    page.ele("@class=user-info-dpd", 30s);

    // Popover closed: opened, read, closed again; nothing navigated.
    set([](CreatorBehaviour& b) {
        b.nickname = "新昵称";
        b.followers = "3.4万";
        b.kwai_id = "new_id_99";
    });
    page.get(centre_.origin() + "/profile");
    page.ele("@class=user-info-dpd", 30s);
    // Counted after the avatar has appeared, so a reload or navigation by the reread would raise
    // the number.
    auto requests = centre_.requests().size();
    auto read = service_->reread_account_from_current_page(account);
    EXPECT_EQ(read.name, "新昵称");
    EXPECT_EQ(read.kuaishou_id, "new_id_99");
    EXPECT_EQ(read.followers, "3.4万");
    EXPECT_EQ(centre_.requests().size(), requests);
    // The reread opened the popover itself, so it has to close it again.
    EXPECT_TRUE(page.eles("@class=user-info-popper").empty());

    // Popover already open: read and left open.
    page.ele("@class=user-info-dpd").click();
    // The account returned by the previous call is passed on, so each step starts from the
    // identity read last.
    read = service_->reread_account_from_current_page(read);
    EXPECT_EQ(read.name, "新昵称");
    EXPECT_FALSE(page.eles("@class=user-info-popper").empty());

    // No id in the popover: the known id stays.
    set([](CreatorBehaviour& b) { b.kwai_id = ""; });
    page.get(centre_.origin() + "/profile");
    page.ele("@class=user-info-dpd", 30s);
    // An empty id in the popover counts as not shown, not as a new value, so the known one
    // survives.
    read = service_->reread_account_from_current_page(read);
    EXPECT_EQ(read.kuaishou_id, "new_id_99");

    // No avatar, and a login page: refused, the record unchanged.
    const auto before = stored(account.profile_dir).to_json();
    // Only the avatar is removed and the login is still valid, so this refusal is told apart from
    // the login one below.
    page.run_js("document.querySelector('.user-info-dpd').remove(); return true;");
    EXPECT_EQ(error_of([&] { service_->reread_account_from_current_page(read); }),
              "当前页面没有找到右上角账号头像。请等待页面完整显示后重试，软件不会刷新当前页面。");
    centre_.log_out();
    // Logging out changes the imitation only; the open page has to be loaded again before it shows
    // the login.
    page.get(centre_.origin() + "/profile");
    EXPECT_EQ(error_of([&] { service_->reread_account_from_current_page(read); }),
              "当前创作者页面尚未登录，请先完成登录后再重新读取。");
    EXPECT_EQ(stored(account.profile_dir).to_json(), before);
}

// The check starts a browser of its own when none is running, judges the page it reaches and
// closes that browser again. The result goes to the caller as a pair and also into the stored
// record.
TEST_F(AccountServiceE2e, LoginCheckSeesTheCreatorRouteOrEitherLoginSign) {
    auto account = logged_in_account();
    // The confirmation has closed its browser, so the check cannot lean on one that is already
    // running.
    ASSERT_FALSE(devtools_ready(account.port));
    auto [ok, detail] = service_->validate_login(account);
    EXPECT_TRUE(ok) << detail;
    EXPECT_EQ(detail, "登录正常，创作者中心账号路由可访问");
    EXPECT_FALSE(devtools_ready(account.port));  // the check closed the browser it started

    // Inline login page (its title says 登录) and a redirect to the login route.
    for (std::string variant : {"扫码登录", "redirect"}) {
        centre_.log_out();
        set([&](CreatorBehaviour& b) { b.login_variant = variant; });
        // The record is read again for each round because the check before it has rewritten the
        // status.
        auto [lost, why] = service_->validate_login(stored(account.profile_dir));
        EXPECT_FALSE(lost);
        EXPECT_EQ(why, "登录失效，需要重新扫码登录") << variant;
        EXPECT_EQ(stored(account.profile_dir).status, "登录失效");
        // The stored detail names what was seen, while the returned text tells the operator what
        // to do, so the two differ.
        EXPECT_EQ(stored(account.profile_dir).status_detail, "创作者中心已经跳转登录页");
    }
}


// With several tabs open, the confirmation works in the one opened last. It navigates that tab,
// and this is how the test finds out which one was chosen.
TEST_F(AccountServiceE2e, ConfirmationUsesTheNewestTabWhicheverWasOpenedFirst) {
    // Both orders are tried so that a choice by address or by a fixed list position could not pass
    // by chance. Each round needs its own label because the first account's name and folder stay
    // taken.
    for (auto order : {std::pair{"#a", "#b"}, std::pair{"#b", "#a"}}) {
        SCOPED_TRACE(std::string(order.first) + " then " + order.second);
        auto created = service_->create_and_launch("", order.first == std::string("#a") ? "账号A" : "账号B");
        scan_login(created);
        auto page = attach(created);
        const std::string list = centre_.origin() + "/article/manage/video";
        // Both tabs show the same address and differ only in the fragment, which serves as the
        // marker.
        page.run_js("window.open('" + list + order.first + "'); return 1");
        // The pause lets the first tab exist before the second is opened; otherwise their order
        // would not be settled.
        std::this_thread::sleep_for(300ms);
        page.run_js("window.open('" + list + order.second + "'); return 1");
        std::this_thread::sleep_for(500ms);
        // The identity stays unreadable, so the confirmation fails and leaves its browser open to look at.
        set([](CreatorBehaviour& b) { b.profile_state = "network_error"; });
        EXPECT_FALSE(error_of([&] { service_->confirm_login(created); }).empty());
        set([](CreatorBehaviour& b) { b.profile_state = "ok"; });
        // A tab that was navigated has lost its fragment and gets no entry. An address still
        // ending in "#a" gives an entry for "#a", so that tab was left alone.
        std::map<std::string, std::string> urls;  // marker -> the tab's address now
        for (auto& tab : page.get_tabs()) {
            // The size is checked before subtracting 2, because a shorter address would wrap the
            // unsigned position round and make compare throw.
            std::string url = tab.url();
            for (const char* marker : {"#a", "#b"})
                if (url.size() > 2 && url.compare(url.size() - 2, 2, marker) == 0) urls[marker] = url;
        }
        EXPECT_EQ(urls.count(order.first), 1u) << "the older tab was navigated";
        EXPECT_EQ(urls.count(order.second), 0u) << "the newest tab was left alone";
        // The failed confirmation left this browser open, so it is closed before the next round
        // launches its own.
        close_profile_chrome(created.profile_dir);
    }
}

}  // namespace
}  // namespace qv
