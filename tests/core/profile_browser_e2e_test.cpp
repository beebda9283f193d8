// Launching, attaching and closing account browsers with real headless Chromium.
#include "core/browser/profile_browser.h"

#include "core/browser/chrome_lookup.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/headless_chromium.h"
#include "tests/support/free_tcp_port.h"

using namespace std::chrono_literals;

namespace qv {
namespace {

// The port is chosen here and stays in the returned value, so launching the same value again
// reuses both port and profile folder.
ProfileLaunch launch_for(const std::filesystem::path& profile, const std::string& name) {
    ProfileLaunch l;
    l.name = name;
    l.profile_dir = profile;
    l.port = testing::free_tcp_port();
    l.headless = true;
    l.chrome = "/usr/bin/chromium";
    l.extra_args = {"--disable-gpu", "--disable-background-networking", "--disable-component-update",
                    "--disable-sync"};
    return l;
}

// Closes the browsers of a test's profiles and removes them, also when an assertion ends the test early.
struct ProfileRoot {
    std::filesystem::path path = testing::make_temp_dir("qv-accounts");
    // Filled by operator/ and read by the destructor, so a folder built in some other way would
    // not have its browser closed.
    std::vector<std::filesystem::path> used;
    // Not a plain path join: it also registers the folder for closing at the end of the test.
    std::filesystem::path operator/(const std::string& name) {
        used.push_back(path / name);
        return used.back();
    }
    ~ProfileRoot() {
        // Browsers go before the folders, because a running one could still write into its profile
        // during the removal.
        for (auto& p : used) close_profile_chrome(p);
        // The error-code overload keeps a failed removal from throwing out of the destructor,
        // which would end the whole test program.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

// Finds the main browser process of a profile. The argument is compared whole, so "账号1" does not
// match "账号10", and Chromium's helper processes are skipped by their "--type=" argument. Gives
// nullopt when none runs.
std::optional<int> browser_of(const std::filesystem::path& profile) {
    auto want = "--user-data-dir=" + profile.string();
    for (auto& p : list_processes())
        if (p.name == "chromium" && std::find(p.cmdline.begin(), p.cmdline.end(), want) != p.cmdline.end() &&
            std::none_of(p.cmdline.begin(), p.cmdline.end(), [](auto& a) { return a.rfind("--type=", 0) == 0; }))
            return p.pid;
    return std::nullopt;
}

TEST(ProfileBrowser, CommandLineAndProbes) {
    ProfileLaunch l;
    l.profile_dir = "/tmp/账号1";
    l.port = 9555;
    l.headless = true;
    l.chrome = "/usr/bin/chromium";
    l.proxy_args = {"--proxy-server=http://127.0.0.1:8080"};
    auto cmd = profile_chrome_command(l);
    // Guards the fixed indexes and the end() - 3 below.
    ASSERT_GE(cmd.size(), 4u);
    EXPECT_EQ(cmd[0], "/usr/bin/chromium");
    EXPECT_EQ(cmd[1], "--proxy-server=http://127.0.0.1:8080");
    EXPECT_EQ(std::vector<std::string>(cmd.end() - 3, cmd.end()),
              (std::vector<std::string>{"--window-size=1920,1080", "--headless=new", "about:blank"}));
    EXPECT_NE(std::find(cmd.begin(), cmd.end(), "--user-data-dir=/tmp/账号1"), cmd.end());
    EXPECT_NE(std::find(cmd.begin(), cmd.end(), "--remote-debugging-port=9555"), cmd.end());
    // The switch would widen which web origins may open a DevTools WebSocket, so it must not
    // appear in any argument.
    for (auto& a : cmd) EXPECT_EQ(a.find("--remote-allow-origins"), std::string::npos);
    l.headless = false;
    // Without headless mode only that switch drops out: "about:blank" stays last and the window
    // size moves up to second from the end.
    EXPECT_EQ(profile_chrome_command(l).end()[-2], "--window-size=1920,1080");
    l.chrome.clear();  // the installed browser when none is given
    EXPECT_EQ(profile_chrome_command(l)[0], chrome_path());

    int port = testing::free_tcp_port();
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(devtools_ready(port));
    // Callers may poll this probe, so a port nobody listens on has to give its answer quickly.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
    EXPECT_THROW(devtools_ws(port), std::exception);

    auto empty = testing::make_temp_dir();
    start = std::chrono::steady_clock::now();
    close_profile_chrome(empty / "无浏览器");
    // Closing has a lower time bound even when no browser matches; an early return for that case
    // would fail here.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
    std::filesystem::remove_all(empty);
}

TEST(ProfileBrowser, ClosingOneProfileLeavesItsNeighbourAndRelaunchAttachesAnew) {
    // Declared first and so destroyed last: the page below drops its connection before the
    // browsers are closed. The two folder names share a prefix on purpose, as a prefix match while
    // closing "账号1" would also end "账号10".
    ProfileRoot root;
    auto one = launch_for(root / "账号1", "账号1");
    auto ten = launch_for(root / "账号10", "账号10");
    int pid_one = launch_profile_chrome(one);
    int pid_ten = launch_profile_chrome(ten);
    EXPECT_TRUE(devtools_ready(one.port));
    EXPECT_TRUE(devtools_ready(ten.port));
    EXPECT_EQ(browser_of(one.profile_dir), pid_one);

    close_profile_chrome(one.profile_dir);
    EXPECT_FALSE(process_alive(pid_one));
    EXPECT_FALSE(devtools_ready(one.port));
    EXPECT_TRUE(process_alive(pid_ten));
    EXPECT_TRUE(devtools_ready(ten.port));

    // A relaunch after the close reaches the new browser, not a leftover of the old one.
    std::vector<std::string> lines;
    auto page = open_profile_browser(one, [&](const std::string& l) { lines.push_back(l); });
    // A line is logged when an attach fails and the session is rebuilt, so no lines means the
    // first attach worked.
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(page.url(), "about:blank");
    auto relaunched = browser_of(one.profile_dir);
    ASSERT_TRUE(relaunched);
    // Port and profile are unchanged, so only the process id tells the new browser from the old
    // one.
    EXPECT_NE(*relaunched, pid_one);
    page.get("data:text/html;charset=utf-8,<div>新浏览器</div>");
    EXPECT_EQ(page.ele("text=新浏览器").text(), "新浏览器");

    close_profile_chrome(one.profile_dir);
    close_profile_chrome(ten.profile_dir);
    EXPECT_FALSE(process_alive(pid_ten));
    EXPECT_FALSE(browser_of(one.profile_dir));
}

TEST(ProfileBrowser, OneRebuildAfterAFailedAttachThenTheSessionError) {
    ProfileRoot root;
    auto l = launch_for(root / "账号2", "账号2");
    std::vector<std::string> lines;
    int attempts = 0;
    auto page = open_profile_browser(
        l, [&](const std::string& s) { lines.push_back(s); },
        [&](const SessionOptions& o) {
            // The first call fails and the second attaches for real, so the run is: attempt 1
            // throws, one line is logged, the browser is rebuilt, attempt 2 returns the page.
            if (++attempts == 1) throw std::runtime_error("attach refused");
            return Page::attach(o);
        });
    EXPECT_EQ(attempts, 2);
    EXPECT_EQ(lines, std::vector<std::string>{"【账号2】浏览器调试会话无效，正在重建独立会话。"});
    EXPECT_EQ(page.url(), "about:blank");

    attempts = 0;
    try {
        // With an attach that keeps failing, the count must still stop at two. The null logger
        // also shows that the rebuild message is optional.
        open_profile_browser(l, nullptr, [&](const SessionOptions&) -> Page {
            ++attempts;
            throw std::runtime_error("attach refused");
        });
        // FAIL returns from the test instead of throwing, so the catch below does not swallow it,
        // and the root's destructor still closes the browsers.
        FAIL() << "no error";
    } catch (const ProfileBrowserError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "账号“账号2”无法建立浏览器控制会话。请在账号中心点击“进入创作者中心”，确认账号可以正常打开后重试。");
        try {
            // Throws the stored cause, or does nothing when there is none, in which case the next
            // line reports it.
            std::rethrow_if_nested(e);
            FAIL() << "no cause";
        } catch (const std::runtime_error& cause) {
            EXPECT_STREQ(cause.what(), "attach refused");
        }
    }
    EXPECT_EQ(attempts, 2);
}

TEST(ProfileBrowser, ABrowserThatNeverAnswersEndsInTheStartTimeOut) {
    ProfileLaunch l;
    l.name = "慢账号";
    l.profile_dir = "/nonexistent";
    l.port = testing::free_tcp_port();
    // Exits at once and never opens the port, so the launch can only end by running out of time.
    l.chrome = "/bin/true";
    auto start = std::chrono::steady_clock::now();
    try {
        launch_profile_chrome(l);
        FAIL() << "no time-out";
    } catch (const ProfileBrowserError& e) {
        EXPECT_EQ(std::string(e.what()), "账号“慢账号”的浏览器启动超时。请进入账号中心打开该账号，确认登录状态后重试。");
    }
    // This launch waits out the full start time although the program has long ended, so the test
    // takes at least 15 seconds.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 15s);
}

}  // namespace
}  // namespace qv
