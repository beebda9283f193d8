// The DevTools client against real headless Chromium on a small fixture page.
#include <httplib.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/devtools/devtools_error.h"
#include "core/devtools/page.h"
#include "tests/support/headless_chromium.h"

using namespace std::chrono_literals;
using Kind = qv::DevToolsError::Kind;

namespace qv {
namespace {

// One page with a trap for each test: 发布 in three nestings, classes that share a prefix, an
// element without size and one under a layer that fills the window. Clicks, uploads and dialog
// answers are kept in window variables, so a test can ask the page what really arrived. The text
// 迟到 is added 600 ms after the script runs. The hidden file input is created only when the upload
// area is clicked.
const char* FIXTURE = R"HTML(<!doctype html><html><head><meta charset="utf-8"><title>夹具页</title></head><body>
<div><span>发布</span></div>
<div>发布<span>附注</span></div>
<button>发布</button>
<div class="_upload-icon_a1">前缀一</div>
<div class="_upload-icon_b2">前缀二</div>
<div class="ant-switch-handle extra">多类名</div>
<div class="ant-switch-handle">单类名</div>
<div aria-label="Skip">跳过</div>
<div label="内容由AI生成">AI声明</div>
<input placeholder="搜索音乐" value="旧值">
<div id="main-container"><div><div><div><div><h2>视频管理</h2></div></div></div></div></div>
<div class="content-upload-new"><div><div><div>设置封面</div></div></div></div>
<div class="buttons-x"><button>取消</button><button>完成</button></div>
<div id="clicker" style="width:80px;height:20px">点我</div>
<div style="width:0;height:0;overflow:hidden">零尺寸</div>
<div id="doomed">将被移除</div>
<div id="covered" style="position:relative;width:80px;height:20px">被遮住</div>
<div style="position:fixed;left:0;top:0;width:100%;height:100%;z-index:9"></div>
<div id="upload" style="width:80px;height:20px">上传</div>
<div contenteditable="true" class="_description_x">开头</div>
<span id="placeholder">输入你想关联的热点</span><input id="hidden-field" style="width:10px">
<a href="/second">下一页</a>
<button id="dialogs">对话框</button>
<script>
window.clicks = 0; window.coveredClicks = 0; window.uploaded = []; window.answers = [];
document.getElementById('clicker').addEventListener('click', () => window.clicks++);
document.getElementById('covered').addEventListener('click', () => window.coveredClicks++);
document.getElementById('placeholder').addEventListener('click', () => document.getElementById('hidden-field').focus());
document.getElementById('upload').addEventListener('click', () => {
  const i = document.createElement('input'); i.type = 'file'; i.multiple = true; i.style.display = 'none';
  i.addEventListener('change', () => { window.uploaded = Array.from(i.files).map(f => f.name); });
  document.body.appendChild(i); i.click();
});
document.getElementById('dialogs').addEventListener('click', () => {
  alert('提示'); window.answers.push(confirm('确定吗')); window.answers.push(prompt('名字', '默认'));
});
setTimeout(() => { const d = document.createElement('div'); d.textContent = '迟到'; document.body.appendChild(d); }, 600);
</script></body></html>)HTML";

// Serves the pages from a thread inside the test process and attaches one page to a browser of its
// own. Each test starts on a freshly loaded fixture, with its counters at zero.
class DevToolsClient : public ::testing::Test {
protected:
    void SetUp() override {
        server_.Get("/", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(FIXTURE, "text/html; charset=utf-8");
        });
        server_.Get("/second", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<!doctype html><title>第二页</title><div>已到达第二页</div>", "text/html; charset=utf-8");
        });
        // This page objects to being left. The browser then asks the user, and the client has to
        // get past that question when it navigates on.
        server_.Get("/leave", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("<!doctype html><title>离开</title><div id='x' style='width:50px;height:20px'>改动</div>"
                            "<script>addEventListener('beforeunload', e => { e.preventDefault(); e.returnValue = '?'; });"
                            "</script>",
                            "text/html; charset=utf-8");
        });
        // Holds the whole response back for 1.5 s, so that a client returning too early would
        // still see the previous document.
        server_.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
            std::this_thread::sleep_for(1500ms);
            res.set_content("<!doctype html><title>慢页</title><div>慢页内容</div>", "text/html; charset=utf-8");
        });
        // HttpOnly hides the cookie from page scripts, so the cookie test can see it only through
        // the DevTools calls.
        server_.Get("/cookie", [](const httplib::Request&, httplib::Response& res) {
            res.set_header("Set-Cookie", "creator_session=abc123; Path=/; Max-Age=3600; HttpOnly");
            res.set_content("ok", "text/plain");
        });
        // Binding comes before the thread starts, so the port is known to the test without any
        // race.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        page_.emplace(Page::attach(options()));
        page_->get(origin() + "/");
        page_->ele("text=点我", 10s);
    }
    void TearDown() override {
        // The page goes first, while its server still runs. stop() then ends the listening loop so
        // that join() can return; a thread destroyed without a join would end the process.
        page_.reset();
        server_.stop();
        thread_.join();
    }
    SessionOptions options() const {
        SessionOptions o;
        o.port = chromium_.port();
        o.headless = true;
        // A short default for lookups that name no limit of their own, so that expected failures
        // end quickly.
        o.element_timeout = 2s;
        return o;
    }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<std::string> texts(const std::vector<Element>& list) {
        std::vector<std::string> out;
        for (auto& e : list) out.push_back(e.text());
        return out;
    }

    testing::HeadlessChromium chromium_;
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::optional<Page> page_;
};

TEST_F(DevToolsClient, EveryLocatorFormFindsTheFirstMatchInDocumentOrder) {
    struct Case {
        const char* locator;
        const char* first_text;
    } cases[] = {
        {"text=发布", "发布"},  // the inner span: its wrapper has no own text of its own
        {"@class^_upload-icon_", "前缀一"},
        {"@class=ant-switch-handle", "单类名"},  // an exact class skips "ant-switch-handle extra"
        {"@class^ant-switch-handle", "多类名"},
        {"@aria-label=Skip", "跳过"},
        {"@label=内容由AI生成", "AI声明"},
        {"//*[@id=\"main-container\"]/div/div/div[1]/div/h2", "视频管理"},
        {"xpath://button", "发布"},
    };
    for (auto& c : cases) EXPECT_EQ(page_->ele(c.locator).text(), c.first_text) << c.locator;

    // Own text: the wrapper of a nested "发布" never matches, an element with "发布" plus a child does.
    EXPECT_EQ(texts(page_->eles("text=发布")), (std::vector<std::string>{"发布", "发布附注", "发布"}));
    // The text must be equal, not merely contained: 发 is part of 发布 and still finds nothing.
    EXPECT_TRUE(page_->eles("text=发").empty());
    EXPECT_TRUE(page_->eles("text=不存在").empty());

    // Relative XPath and lookups inside an element see only its descendants.
    auto box = page_->ele("@class=content-upload-new");
    EXPECT_EQ(box.ele("div/div/div").text(), "设置封面");
    auto buttons = page_->ele("@class^buttons-");
    // A limit of 0 ms makes this a single try without waiting. The path has no leading slashes and
    // therefore starts at the element itself.
    EXPECT_EQ(buttons.ele("xpath:button[1]", 0ms).text(), "取消");
    EXPECT_EQ(buttons.ele("xpath:button[2]", 0ms).text(), "完成");
    // 点我 is on the page but outside this box, so the failure shows that the search did not leave
    // the element.
    EXPECT_THROW(buttons.ele("text=点我", 0ms), DevToolsError);
    EXPECT_EQ(page_->eles("@class^_upload-icon_").size(), 2u);
    EXPECT_THROW(page_->ele("没有前缀的文字"), DevToolsError);
    // The input has the value 旧值, yet its text is empty: text() does not report what a field
    // holds.
    EXPECT_EQ(page_->ele("@placeholder=搜索音乐").text(), "");
}

TEST_F(DevToolsClient, WaitsFindLateElementsAndExpireWithAnError) {
    // Loading the page again restarts its 600 ms timer. The late element is thus absent at first,
    // however long SetUp took.
    page_->get(origin() + "/");
    EXPECT_EQ(page_->ele("text=迟到", 5s).text(), "迟到");
    auto start = std::chrono::steady_clock::now();
    try {
        page_->ele("text=永远不会出现", 400ms);
        FAIL() << "lookup did not fail";
    } catch (const DevToolsError& e) {
        EXPECT_EQ(e.kind(), Kind::NotFound);
        EXPECT_NE(std::string(e.what()).find("text=永远不会出现"), std::string::npos);
    }
    auto waited = std::chrono::steady_clock::now() - start;
    // Both sides are bounded: the lookup must use its full 400 ms, but must not fall back to the 2
    // s default.
    EXPECT_GE(waited, 400ms);
    EXPECT_LT(waited, 2s);
    start = std::chrono::steady_clock::now();
    EXPECT_TRUE(page_->eles("text=永远不会出现").empty());
    // eles() answers with what is there now, so a missing element costs no waiting time. Polling
    // loops and checks for absence rely on this.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 300ms);
}

TEST_F(DevToolsClient, ClicksFailOnRemovedOrSizelessElements) {
    page_->ele("text=点我").click();
    page_->ele("text=点我").click();
    EXPECT_EQ(page_->run_js("return window.clicks"), 2);

    auto doomed = page_->ele("text=将被移除");
    // The handle was taken before the removal, so it still points to a node, but one that is no
    // longer part of the document.
    page_->run_js("document.getElementById('doomed').remove(); return 1");
    try {
        doomed.click();
        FAIL() << "click on a removed element passed";
    } catch (const DevToolsError& e) {
        EXPECT_EQ(e.kind(), Kind::Action);
    }
    EXPECT_EQ(doomed.text(), "将被移除");  // still readable
    // An element with zero width and height has no point to click, so the call fails instead of
    // hitting something else.
    EXPECT_THROW(page_->ele("text=零尺寸").click(), DevToolsError);

    // A covering layer does not swallow the click.
    page_->ele("text=被遮住").click();
    EXPECT_EQ(page_->run_js("return window.coveredClicks"), 1);
}

TEST_F(DevToolsClient, UploadPassesSeveralFilesInOrder) {
    auto dir = testing::make_temp_dir();
    std::vector<std::string> files;
    // The order is not alphabetical, and one name holds a space and Chinese characters, so sorting
    // or broken quoting would show in the list the page reports.
    for (auto name : {"c.png", "a.png", "b 空格.png"}) {
        std::ofstream(dir / name) << "x";
        files.push_back((dir / name).string());
    }
    page_->ele("text=上传").click_to_upload(files);
    // The page fills its list in a change event, which may come after the upload call has
    // returned. The loop allows about 1 s for it.
    for (int i = 0; i < 50 && page_->run_js("return window.uploaded.length") != 3; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(page_->run_js("return window.uploaded"), nlohmann::json({"c.png", "a.png", "b 空格.png"}));
    // An element that opens no chooser is an error, not a silent no-op.
    EXPECT_THROW(page_->ele("text=点我").click_to_upload(files[0]), DevToolsError);
    std::filesystem::remove_all(dir);
}

TEST_F(DevToolsClient, InputAppendsClearEmptiesAndPlaceholdersHandOverFocus) {
    auto desc = page_->ele("@class^_description_");
    // Input goes after the existing 开头, and the second call goes after the first, so nothing typed
    // earlier is lost.
    desc.input("，第一句");
    desc.input(" #话题");
    EXPECT_EQ(desc.text(), "开头，第一句 #话题");
    desc.clear();
    EXPECT_EQ(desc.text(), "");
    auto search = page_->ele("@placeholder=搜索音乐");
    search.clear();
    search.input("晴天");
    EXPECT_EQ(page_->run_js("return document.querySelector('[placeholder=\"搜索音乐\"]').value"), "晴天");
    // The element is a plain span that cannot take text. Its click handler moves the focus to the
    // input, and the typing has to follow the focus, not the element.
    page_->ele("text=输入你想关联的热点").input("热点词");
    EXPECT_EQ(page_->run_js("return document.getElementById('hidden-field').value"), "热点词");
    page_->ele("text=输入你想关联的热点").clear();
    EXPECT_EQ(page_->run_js("return document.getElementById('hidden-field').value"), "");
    // With the focus removed and a heading as the target, no field can be cleared. The call must
    // report that and not quietly do nothing.
    page_->run_js("document.activeElement.blur(); return 1");
    EXPECT_THROW(page_->ele("text=视频管理").clear(), DevToolsError);
}

TEST_F(DevToolsClient, DialogsAreAcceptedAndNavigationFollowsAClick) {
    page_->set_auto_handle_alert(true);
    page_->ele("text=对话框").click();
    // One click opens three dialogs in a row, and the next script runs only when the one before is
    // answered. alert stores nothing, so two answers are expected: true from confirm and the
    // default text from prompt.
    for (int i = 0; i < 100 && page_->run_js("return window.answers.length") != 2; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(page_->run_js("return window.answers"), nlohmann::json({true, "默认"}));

    // The handle is taken before the link is followed, to show that it does not act on the
    // document that comes next.
    auto old_page_element = page_->ele("text=点我");
    page_->ele("text=下一页").click();
    EXPECT_EQ(page_->ele("text=已到达第二页", 5s).text(), "已到达第二页");
    try {
        old_page_element.click();
        FAIL() << "an element of the previous document was clicked";
    } catch (const DevToolsError& e) {
        EXPECT_NE(std::string(e.what()).find("页面上下文已失效"), std::string::npos) << e.what();
    }
    EXPECT_EQ(page_->url(), origin() + "/second");
    EXPECT_EQ(page_->title(), "第二页");

    // A page that asks before leaving does not block the next navigation.
    page_->get(origin() + "/leave");
    // Chromium asks before leaving only if the user has interacted with the page, so without this
    // click the next navigation would prove nothing.
    page_->ele("@id=x", 5s).click();
    page_->get(origin() + "/second");
    EXPECT_EQ(page_->ele("text=已到达第二页", 5s).text(), "已到达第二页");
}

TEST_F(DevToolsClient, NavigationReturnsOnceTheNewDocumentIsCommitted) {
    // No wait for the load, but never a read of the previous document after get() has returned.
    page_->get(origin() + "/slow");
    // Read directly after get(), with no lookup that could hide a wait: the new document must
    // already be in place.
    EXPECT_EQ(page_->run_js("return location.pathname"), "/slow");
    EXPECT_EQ(page_->ele("text=慢页内容", 5s).text(), "慢页内容");
    EXPECT_THROW(page_->get("http://127.0.0.1:1/"), DevToolsError);  // nothing listens there
}

TEST_F(DevToolsClient, TabsCookiesAndScreenshots) {
    page_->run_js("window.open('/second'); return 1");
    std::vector<Page> tabs;
    // The new tab appears in the list with some delay, so it is polled for about 2 s.
    for (int i = 0; i < 100 && tabs.size() < 2; ++i) {
        tabs = page_->get_tabs();
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(tabs.size(), 2u);
    bool saw_second = false;
    for (auto& tab : tabs)
        if (tab.target_id() != page_->target_id()) {
            // A new tab can be listed before its document has loaded, so its title is awaited
            // first.
            for (int i = 0; i < 100 && tab.title() != "第二页"; ++i) std::this_thread::sleep_for(20ms);
            EXPECT_EQ(tab.run_js("return document.title"), "第二页");
            tab.get(origin() + "/");
            EXPECT_EQ(tab.ele("text=点我", 5s).text(), "点我");
            saw_second = true;
            // A tab that closes under its session surfaces as an error on its next call.
            tab.run_js("setTimeout(() => window.close(), 50); return 1");
            bool detached = false;
            // The tab closes 50 ms after the script was sent, which leaves time for that call's
            // own reply. The calls are repeated until one fails as detached; an error of another
            // kind leaves the flag false.
            for (int i = 0; i < 100 && !detached; ++i) {
                try {
                    tab.run_js("return 1");
                    std::this_thread::sleep_for(20ms);
                } catch (const DevToolsError& e) {
                    detached = e.kind() == Kind::Detached;
                }
            }
            EXPECT_TRUE(detached);
        }
    EXPECT_TRUE(saw_second);

    page_->get(origin() + "/cookie");
    // Returns a null value when the cookie is missing, so is_null() serves as the test for absence
    // below.
    auto find = [](const nlohmann::json& list) {
        for (auto& c : list)
            if (c["name"] == "creator_session") return c;
        return nlohmann::json();
    };
    nlohmann::json saved;
    for (int i = 0; i < 100 && saved.is_null(); ++i) {
        saved = find(page_->cookies());
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_FALSE(saved.is_null());
    EXPECT_EQ(saved["httpOnly"], true);
    // The complete list is saved while the cookie still exists, since it is what restores the
    // session further down.
    auto all = page_->cookies();
    page_->set_cookies(nlohmann::json::array());
    // Expire it from the server side of things, then restore the saved list.
    page_->set_cookies(nlohmann::json::array({{{"name", "creator_session"}, {"value", ""}, {"domain", "127.0.0.1"},
                                               {"path", "/"}, {"expires", 1}}}));
    // An expiry of 1 means one second after the epoch, long past, so the browser drops the cookie.
    // Name, domain and path must match the stored one for this to replace it.
    EXPECT_TRUE(find(page_->cookies()).is_null());
    page_->set_cookies(all);
    EXPECT_EQ(find(page_->cookies())["value"], "abc123");

    auto png = page_->screenshot_png();
    ASSERT_GT(png.size(), 8u);
    // A PNG file starts with one byte that is not text, followed by these three letters. The size
    // check above makes the access valid.
    EXPECT_EQ(png.substr(1, 3), "PNG");
}

TEST_F(DevToolsClient, ReplyPastItsDeadlineAndCancellationFailTheCall) {
    // The short script limit belongs to a second session; page_ keeps its own options for the
    // cancellation part.
    auto o = options();
    o.script_timeout = 500ms;
    auto page = Page::attach(o);
    auto start = std::chrono::steady_clock::now();
    try {
        // The loop keeps the page busy for 3 s, so no reply can come within 500 ms. The bound of 2
        // s below shows that the call did not wait for the script to end.
        page.run_js("const end = Date.now() + 3000; while (Date.now() < end) {} return 1;");
        FAIL() << "a busy page did not time out";
    } catch (const DevToolsError& e) {
        EXPECT_EQ(e.kind(), Kind::Timeout);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    // Waits until the loop has surely ended and its late reply has come in. If replies were not
    // matched to their calls, the next call could return 1 instead of 2.
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(page.run_js("return 2"), 2);  // the late reply of the first call is dropped, not mistaken

    CancellationToken token;
    page_->set_cancellation(token);
    // Cancels from another thread while the lookup still has most of its 10 s left. The error kind
    // tells this apart from an element that was not found.
    std::thread canceller([&] {
        std::this_thread::sleep_for(200ms);
        token.cancel();
    });
    start = std::chrono::steady_clock::now();
    try {
        page_->ele("text=永远不会出现", 10s);
        FAIL() << "cancel did not stop the wait";
    } catch (const DevToolsError& e) {
        EXPECT_EQ(e.kind(), Kind::Cancelled);
    }
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_THROW(page_->ele("text=点我").click(), DevToolsError);  // nothing more under the old token
    // A cancelled token stays cancelled, so the page needs a new one before it can answer the last
    // question.
    page_->set_cancellation(CancellationToken());
    EXPECT_EQ(page_->run_js("return window.clicks"), 0);  // the cancelled click never reached the page
}

TEST_F(DevToolsClient, BrowserKilledMidCommandFailsTheCallAndQuitEndsTheBrowser) {
    // The kill comes 300 ms later, when the script call in the main thread should already be
    // waiting.
    std::thread killer([&] {
        std::this_thread::sleep_for(300ms);
        kill_process_tree(chromium_.pid());
    });
    auto start = std::chrono::steady_clock::now();
    try {
        // This promise never settles, so the page itself gives no answer. The kind Disconnected
        // and the 3 s bound show that the lost connection ended the call, not a time-out.
        page_->run_js("return new Promise(() => {})");
        FAIL() << "the call survived the browser";
    } catch (const DevToolsError& e) {
        EXPECT_EQ(e.kind(), Kind::Disconnected);
    }
    killer.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_THROW(page_->url(), DevToolsError);
}

TEST_F(DevToolsClient, ACrashedPageFailsWhatItWasDoingAndLoadsAgain) {
    // The pending call runs on a second thread while this one navigates with the same page. The
    // pause that follows gives it time to reach the browser.
    auto hang = std::async(std::launch::async, [&] { return page_->run_js("return new Promise(() => {})"); });
    std::this_thread::sleep_for(300ms);
    try {
        page_->get("chrome://crash", 0, 5s);
    } catch (const DevToolsError&) {
        // The navigation itself may already see the crash.
    }
    try {
        // get() rethrows the exception from the other thread, which is how its kind can be checked
        // here.
        hang.get();
        FAIL() << "the pending call survived the crash";
    } catch (const DevToolsError& e) {
        EXPECT_EQ(e.kind(), Kind::Detached) << e.what();
    }
    // The same Page object is used again without a new attach, so a crash must not leave it
    // unusable.
    page_->get(origin() + "/");
    EXPECT_EQ(page_->ele("text=点我", 5s).text(), "点我");
}

// Uses no fixture, since the test ends its own browser and needs no server. The process itself
// must be gone within 10 s; a closed connection alone would not be enough.
TEST(DevToolsQuit, QuitClosesTheBrowserProcess) {
    testing::HeadlessChromium chromium;
    SessionOptions o;
    o.port = chromium.port();
    auto page = Page::attach(o);
    EXPECT_EQ(page.url(), "about:blank");
    page.quit();
    EXPECT_TRUE(wait_process_gone(chromium.pid(), 10s));
}

}  // namespace
}  // namespace qv
