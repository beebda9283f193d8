// The creator-centre imitation driven in real headless Chromium through our DevTools client, and the work-list
// checks against it.
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <thread>

#include "core/browser/creator_page_checks.h"
#include "core/devtools/devtools_error.h"
#include "core/base/endpoints.h"
#include "core/base/platform_config.h"
#include "tests/support/headless_chromium.h"
#include "tests/imitations/creator_centre/creator_centre.h"

using namespace std::chrono_literals;
using qv::imitation::CreatorBehaviour;
using qv::imitation::CreatorCentre;
using qv::imitation::CreatorWork;

namespace qv {
namespace {

// Wall-clock seconds since the epoch with their fraction. It uses the system clock, not the steady
// one, because the result is compared with the epoch times that works carry.
double now_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Formats an epoch time in the process's local time zone, cut down to the minute. That is the date
// part of a work's marker, so a test can build the expected "date|title" text itself. The 16
// characters and the terminator fit in the buffer.
std::string local_minute(std::int64_t epoch) {
    std::time_t t = epoch;
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
    return buf;
}

// GoogleTest builds a new fixture object for each test, so every test has its own browser, its own
// centre and a fresh login. Behaviour and works set in one test do not reach the next.
class CreatorCentreE2e : public ::testing::Test {
protected:
    void SetUp() override {
        centre_.start();
        Endpoints e;
        e.creator_centre = centre_.origin();
        // The centre is started and its origin set before the first navigation, so that the page
        // URLs the tests ask for can lead to the imitation.
        set_endpoints(e);
        SessionOptions o;
        o.port = chromium_.port();
        o.headless = true;
        o.element_timeout = 5s;
        page_.emplace(Page::attach(o));
        page_->set_auto_handle_alert(true);
        page_->get(centre_.origin() + "/__login/scan");
        // This lookup is the wait for the login: it throws if the user menu does not show within
        // 10 s, and then SetUp fails before a test body runs.
        page_->ele("@class=user-info-dpd", 10s);
        media_ = testing::make_temp_dir("qv-media");
        // Only the file names matter, as they are what the recorded posts are compared with. Each
        // temporary stream is closed at the end of its statement, so the files are complete before
        // a test uploads them.
        for (auto name : {"clip.mp4", "cover.jpg", "pk.jpg", "3.png", "1.png", "2.png"}) std::ofstream(media_ / name) << "x";
    }
    void TearDown() override {
        page_.reset();
        std::filesystem::remove_all(media_);
    }
    std::string file(const char* name) { return (media_ / name).string(); }
    // Polls every 100 ms until no element matches. eles() returns an empty list at once instead of
    // waiting, which is why the loop is needed. ASSERT_LT leaves only this helper: on a time-out
    // the test is marked as failed, but the calling code goes on.
    void wait_gone(const std::string& locator, std::chrono::milliseconds limit = 10s) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (!page_->eles(locator).empty()) {
            ASSERT_LT(std::chrono::steady_clock::now(), end) << locator << " stayed";
            std::this_thread::sleep_for(100ms);
        }
    }
    void open_publish_page() {
        page_->get(CREATOR_PUBLISH_URL());
        page_->ele("text=上传视频", 10s);
    }
    // Runs one cover dialog from opening to closing. The video test uses it for the cover and
    // again for the PK cover, and both dialogs are found by the same texts. The final wait keeps
    // the second call from finding remains of the first dialog.
    void cover_dialog(const char* cover) {
        page_->ele("text=上传封面").click();
        page_->ele("@class^_upload-tip_").click_to_upload(file(cover));
        page_->ele("text=" + std::string(cover)).text();  // chosen file shown in the dialog
        page_->ele("text=确认").click();
        wait_gone("text=上传封面");
    }
    // Fills the fields that follow the covers: mini-program, hot topic, declaration, location and
    // schedule. Every value entered here is expected again in the recorded post. The caller must
    // have set a location delay, because the count of loading reads is checked below.
    void shared_tail() {
        page_->ele("text=选择服务类型").click();
        page_->ele("@aria-label=关联小程序").click();
        page_->ele("text=粘贴小程序链接获得更多收入").input("https://mini.example/app");
        page_->ele("@class=ant-spin-container").ele("@class=rc-virtual-list-holder").click();

        // One handle serves all three calls. The locator is the placeholder text, which need not
        // be found again once the field has been clicked and typed into.
        auto hot = page_->ele("text=输入你想关联的热点");
        hot.click();
        hot.clear();
        hot.input("春节");
        // "@class=" compares the whole attribute, so this takes the option that carries the active
        // class and passes over its plain neighbours.
        page_->ele("@class=ant-spin-container")
            .ele("@class=ant-select-item ant-select-item-option ant-select-item-option-active")
            .click();

        page_->ele("text=为作品添加补充说明").click();
        page_->ele("@label=内容由AI生成").click();

        page_->ele("text=请选择所在地区").click();
        int loading_reads = 0;
        while (true) {
            // The item is looked up again on each pass, so a list redrawn with the real place name
            // is not read through an old handle. With a delay of 700 ms and a pause of 100 ms, the
            // loading text is seen several times before the click.
            auto item = page_->ele("@class=ant-cascader-menu-item-content");
            if (item.text() == "获取定位中") {
                ++loading_reads;
                std::this_thread::sleep_for(100ms);
                continue;
            }
            item.click();
            break;
        }
        EXPECT_GT(loading_reads, 0);  // the place name comes late
        page_->ele("text=请输入视频详细地址，让同城老铁看见你").input("西湖");
        // The page has several select boxes. The long class prefix, with its focused and open
        // parts, picks the one whose list is showing now, and the option is then searched inside
        // it.
        page_->ele("@class^ant-select ant-select-focused ant-select-single ant-select-allow-clear ant-select-show-arrow "
                   "ant-select-open ant-select-show-search")
            .ele("@class^ant-select-item ant-select-item-option")
            .click();

        page_->ele("text=定时发布").click();
        auto when = page_->ele("@placeholder=选择日期时间");
        when.click();
        when.clear();
        when.input("2026-12-18 10:30");
        page_->ele("@class=ant-btn ant-btn-primary ant-btn-sm").click();
    }

    // The browser is declared first, so it is constructed before the other members and destroyed
    // after them. The page is optional because it can be attached only in SetUp.
    testing::HeadlessChromium chromium_;
    CreatorCentre centre_;
    std::optional<Page> page_;
    std::filesystem::path media_;
};

// Follows a video post through its whole life: refused while uploading, filled in, submitted,
// recorded by the centre, and then recognised as new on the work list.
TEST_F(CreatorCentreE2e, VideoPostWithEveryFieldIsRecordedAndConfirmedOnTheWorkList) {
    auto b = centre_.behaviour();
    // The upload lasts 800 ms so that the publish click made right after choosing the file still
    // falls inside it and is refused.
    b.upload_ms = 800;
    b.location_delay_ms = 700;
    centre_.set_behaviour(b);
    // A work from one day earlier (86400 s) is already listed, so the check at the end has to pick
    // the new post out of a list that is not empty.
    centre_.set_works({{"旧作品", "已发布", static_cast<std::int64_t>(now_seconds()) - 86400, false}});
    open_publish_page();
    EXPECT_EQ(page_->title(), "发布作品 - 创作者服务平台");

    page_->ele("@class^_upload-icon_").click_to_upload(file("clip.mp4"));
    // The phone label is present while the upload runs. Its disappearance further down serves as
    // the sign that publishing is now allowed.
    EXPECT_FALSE(page_->eles("@class^_phone-label").empty());
    page_->ele("text=发布").click();  // refused while the upload runs
    EXPECT_EQ(page_->ele("@id=toast").text(), "视频上传中，请稍后发布");
    wait_gone("@class^_phone-label");

    auto desc = page_->ele("@class^_description_");
    desc.clear();
    desc.input("今天的视频");
    // The second input is added to the first, and the topic is then chosen from the suggestions.
    // The recorded description is both texts joined with nothing between them.
    desc.input("#美食");
    page_->ele("@class^_topic-item_").click();
    page_->ele("@class^_cover-full-editor_").click();
    cover_dialog("cover.jpg");
    page_->ele("@class=ant-switch-handle").click();
    page_->ele("@class^_pk-upload-icon_").click();
    cover_dialog("pk.jpg");
    shared_tail();

    // The time is taken before the click, so the post cannot be older than it. The same value
    // gives the expected minute in the marker below.
    double submitted = now_seconds();
    page_->ele("text=发布").click();
    EXPECT_EQ(page_->ele("//*[@id=\"main-container\"]/div/div/div[1]/div/h2", 10s).text(), "视频管理");

    auto posts = centre_.posts();
    // ASSERT rather than EXPECT: with no recorded post, the access to posts[0] below would be out
    // of range.
    ASSERT_EQ(posts.size(), 1u);
    auto& p = posts[0];
    EXPECT_EQ(p["mode"], "video");
    EXPECT_EQ(p["video"], "clip.mp4");
    EXPECT_EQ(p["description"], "今天的视频#美食");
    EXPECT_EQ(p["cover"], "cover.jpg");
    EXPECT_EQ(p["pk_cover"], "pk.jpg");
    EXPECT_EQ(p["mount_kind"], "关联小程序");
    EXPECT_EQ(p["mount_value"], "https://mini.example/app");
    EXPECT_EQ(p["hot_topic"], "春节");
    EXPECT_EQ(p["declaration"], "内容由AI生成");
    EXPECT_EQ(p["location"], "西湖");
    EXPECT_EQ(p["schedule_mode"], "定时发布");
    EXPECT_EQ(p["schedule_time"], "2026-12-18 10:30");
    EXPECT_EQ(p["lost"], false);

    // The empty third argument means that no earlier post is known, so the time alone decides
    // here. The repeated call below keeps the time and passes the marker just seen, which turns
    // the answer to false.
    auto [recent, snapshot] = verify_recent_creator_work(*page_, submitted, "", 10, nullptr);
    EXPECT_TRUE(recent) << snapshot.label;
    EXPECT_EQ(snapshot.marker, local_minute(static_cast<std::int64_t>(submitted)) + "|今天的视频#美食");
    // The same work again is the previous post, not a new one.
    EXPECT_FALSE(verify_recent_creator_work(*page_, submitted, snapshot.marker, 1, nullptr).first);
}

TEST_F(CreatorCentreE2e, PhotoPostUploadsImagesInOrderWithCoverAndMusic) {
    auto b = centre_.behaviour();
    // Puts the finishing button in second place, so the loop over both buttons has to pass over
    // the first one by its text.
    b.done_button_second = true;
    b.music_count = 3;
    centre_.set_behaviour(b);
    open_publish_page();
    page_->ele("text=上传图文").click();
    // The names are deliberately out of alphabetical order. If any step sorted them, the
    // comparison with the recorded image list would fail.
    page_->ele("text=上传图片").click_to_upload(std::vector<std::string>{file("3.png"), file("1.png"), file("2.png")});
    page_->ele("@class^_description_").input("图文");

    page_->ele("@class=content-upload-new").ele("div/div/div").click();
    page_->ele("@class^semi-upload upload").click_to_upload(file("cover.jpg"));
    auto buttons = page_->ele("@class^buttons-");
    for (auto step : {"button[1]", "button[2]"}) {
        auto button = buttons.ele(step, 1s);
        if (button.text() == "完成") button.click();
    }
    wait_gone("@class^buttons-");

    auto music = page_->eles("text=添加音乐");
    // The text stands twice on the page and the second one is clicked, so the count is asserted
    // before music[1] is read.
    ASSERT_EQ(music.size(), 2u);
    music[1].click();
    page_->ele("@placeholder=搜索音乐").input("晴天");
    auto drawer = page_->ele("@class^_drawer-main_");
    int added = 0;
    // With three tracks, 7 is out of range and at() throws, so nothing is added. Then 2 adds the
    // third track, recorded as "晴天 3". On the pass for 0 the drawer is gone, its click throws and
    // the loop ends with added at 1.
    for (int r : {7, 2, 0}) {  // a place beyond the list fails and the next pass draws again
        try {
            drawer.click();
        } catch (const DevToolsError&) {
            break;  // the drawer closed after a track was added
        }
        try {
            drawer.eles("@class^_info_").at(r).click();
            drawer.eles("text=添加").at(r).click();
            ++added;
        } catch (const std::out_of_range&) {
        }
    }
    EXPECT_EQ(added, 1);
    EXPECT_THROW(drawer.click(), DevToolsError);

    page_->ele("text=发布").click();
    page_->ele("text=视频管理", 10s);
    auto posts = centre_.posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0]["mode"], "photo");
    EXPECT_EQ(posts[0]["images"], nlohmann::json({"3.png", "1.png", "2.png"}));
    EXPECT_EQ(posts[0]["cover"], "cover.jpg");
    EXPECT_EQ(posts[0]["music"], "晴天 3");
}

// Loads the same two works under different date formats, count spacing, pinning and loading times,
// and then covers the three outcomes without a work: empty account, time-out and stop.
TEST_F(CreatorCentreE2e, WorkListFormatsPinsAndStates) {
    auto now = static_cast<std::int64_t>(now_seconds());
    std::int64_t may2 = 0;
    {
        std::tm tm{};
        // tm counts years from 1900 and months from 0, so this is 2 May 2024, 12:30:15 local time.
        // Building it as local time keeps the expected texts the same in any time zone.
        tm.tm_year = 124, tm.tm_mon = 4, tm.tm_mday = 2, tm.tm_hour = 12, tm.tm_min = 30, tm.tm_sec = 15;
        tm.tm_isdst = -1;
        may2 = mktime(&tm);
    }
    struct Case {
        const char* date_format;
        bool count_spaced;
        bool pinned_newest;
        int loading_ms;
        std::string marker;
    } cases[] = {
        {"minute", true, false, 0, "2024-05-02 12:30|最新"},
        {"second", false, false, 0, "2024.05.02 12:30:15|最新"},
        {"day", true, true, 1500, "2024年5月1日|次新"},
    };
    for (auto& c : cases) {
        CreatorBehaviour b;
        b.date_format = c.date_format;
        b.count_spaced = c.count_spaced;
        b.list_loading_ms = c.loading_ms;
        centre_.set_behaviour(b);
        // In the last case the newest work is pinned, so the marker must come from the second one,
        // a day earlier: "2024年5月1日|次新".
        centre_.set_works({{"最新", "审核中", may2, c.pinned_newest}, {"次新", "已发布", may2 - 86400, false}});
        auto start = std::chrono::steady_clock::now();
        auto snapshot = load_creator_work_snapshot(*page_, 10, nullptr);
        EXPECT_EQ(snapshot.marker, c.marker) << c.date_format;
        EXPECT_EQ(snapshot.label, c.marker);
        // Only the last case delays the list, by 1500 ms. The bound of 1 s shows that the snapshot
        // waited for the cards instead of reading the loading page.
        if (c.loading_ms) {
            EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
        }
    }

    // An account without works, a list that never loads, a stop before the first read.
    centre_.set_behaviour({});
    centre_.set_works({});
    // An empty account has a marker of its own, distinct from the empty marker of a list that did
    // not load. Callers can therefore tell "no works" from "not known".
    EXPECT_EQ(load_creator_work_snapshot(*page_, 5, nullptr), (CreatorWorkSnapshot{"__EMPTY__", "暂无作品"}));
    CreatorBehaviour never;
    never.list_loading_ms = -1;
    centre_.set_behaviour(never);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(load_creator_work_snapshot(*page_, 5, nullptr), (CreatorWorkSnapshot{"", "页面仍在加载"}));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 8s);  // a time-out of 5 still polls 8 s
    // The stop function answers true at once, so the result is a default snapshot. Its label is
    // empty too, unlike the time-out above.
    EXPECT_EQ(load_creator_work_snapshot(*page_, 5, [] { return true; }), CreatorWorkSnapshot{});
    (void)now;
}

TEST_F(CreatorCentreE2e, VirtualWorkListRendersCardsAroundItsScrollPosition) {
    CreatorBehaviour b;
    b.virtual_window = 6;
    centre_.set_behaviour(b);
    auto newest = static_cast<std::int64_t>(now_seconds()) - 600;
    std::vector<CreatorWork> works;
    // Each work is one hour older than the one before it, so 作品0 is the newest and 作品29 the last.
    for (int i = 0; i < 30; ++i) works.push_back({"作品" + std::to_string(i), "已发布", newest - i * 3600, false});
    centre_.set_works(works);
    auto snapshot = load_creator_work_snapshot(*page_, 5, nullptr);
    EXPECT_EQ(snapshot.marker, local_minute(newest) + "|作品0");  // the top of the list is rendered
    auto cards = page_->eles("@class^video-card-content");
    ASSERT_EQ(cards.size(), 6u);
    EXPECT_EQ(cards[0].ele("@class^info-title-text-").text(), "作品0");
    // dispatchEvent runs the page's listeners before it returns, so the script does not depend on
    // when the browser sends its own scroll event.
    page_->run_js("const s = document.querySelector('.video-list'); s.scrollTop = s.scrollHeight; "
                  "s.dispatchEvent(new Event('scroll', {bubbles: true})); return 1");
    // The cards are fetched again because the handles from before the scroll belong to the earlier
    // set.
    cards = page_->eles("@class^video-card-content");
    ASSERT_EQ(cards.size(), 6u);
    EXPECT_EQ(cards.back().ele("@class^info-title-text-").text(), "作品29");
    EXPECT_TRUE(page_->eles("text=作品0").empty());
}

TEST_F(CreatorCentreE2e, LateLostAndLoggedOutSubmissions) {
    // Posts a video with just a file and a caption. It waits for the upload to end, as publishing
    // is refused before that, and returns once the work list is open.
    auto publish_once = [&] {
        open_publish_page();
        page_->ele("@class^_upload-icon_").click_to_upload(file("clip.mp4"));
        wait_gone("@class^_phone-label");
        page_->ele("@class^_description_").input("迟到的作品");
        page_->ele("text=发布").click();
        page_->ele("text=视频管理", 10s);
    };
    auto old = static_cast<std::int64_t>(now_seconds()) - 3600;
    CreatorBehaviour b;
    b.upload_ms = 100;
    b.work_delay_ms = 4000;
    centre_.set_behaviour(b);
    centre_.set_works({{"旧作品", "已发布", old, false}});
    double submitted = now_seconds();
    publish_once();
    // The list answers at once with what it shows: the older work, not yet the new one. The refresh after the
    // delay sees it.
    auto previous = local_minute(old) + "|旧作品";
    auto first = verify_recent_creator_work(*page_, submitted, previous, 10, nullptr);
    EXPECT_FALSE(first.first);
    EXPECT_EQ(first.second.marker, previous);
    // The pause alone covers the full delay of 4000 ms, and it starts after the submission, so the
    // new work is due by the next check.
    std::this_thread::sleep_for(4s);
    auto [late, snap] = verify_recent_creator_work(*page_, submitted, previous, 10, nullptr);
    EXPECT_TRUE(late) << snap.label;

    b.lose_submission = true;
    centre_.set_behaviour(b);
    submitted = now_seconds();
    publish_once();
    // The first post is only a little older than this submission and may still count as recent by
    // its time. Passing its marker as the previous one is what makes the answer false.
    auto [lost, seen] = verify_recent_creator_work(*page_, submitted, snap.marker, 3, nullptr);
    EXPECT_FALSE(lost);
    EXPECT_EQ(seen.marker, snap.marker);  // the list still shows the previous post
    EXPECT_TRUE(centre_.posts().back()["lost"]);

    // Each variant is tried after a new log-out. The snapshot must throw its own exception type,
    // so that a lost login is not taken for an empty list.
    for (auto variant : {"扫码登录", "验证码登录", "密码登录", "登录快手", "redirect"}) {
        CreatorBehaviour out;
        out.login_variant = variant;
        centre_.set_behaviour(out);
        centre_.log_out();
        EXPECT_THROW(load_creator_work_snapshot(*page_, 5, nullptr), CreatorLoginRequired) << variant;
        page_->get(CREATOR_PUBLISH_URL());
        auto body = page_->run_js("return document.body ? document.body.innerText : ''");
        // get() does not wait for the page to load, so the body may still be missing or
        // incomplete. URL and text are read again for up to 50 passes of 100 ms, about 5 s.
        for (int i = 0; i < 50 && !creator_login_required(page_->url(), body.get<std::string>()); ++i) {
            std::this_thread::sleep_for(100ms);
            body = page_->run_js("return document.body ? document.body.innerText : ''");
        }
        EXPECT_TRUE(creator_login_required(page_->url(), body.get<std::string>())) << variant;
    }
}

TEST_F(CreatorCentreE2e, ProfileIdentityAndMissingDeclarationOption) {
    page_->get(CREATOR_HOME_URL());
    auto body = page_->ele("text=快手号：qv_test_01", 10s).text();
    EXPECT_EQ(body, "快手号：qv_test_01");
    page_->ele("@class=user-info-dpd").click();
    EXPECT_EQ(page_->ele("@class=user-info-popper").ele("@class=user-name").text(), "测试小店");
    EXPECT_EQ(page_->ele("@class=user-kwai-id").text(), "快手号：qv_test_01");

    CreatorBehaviour b;
    b.declaration_none_option = false;
    b.onboarding = true;
    centre_.set_behaviour(b);
    open_publish_page();
    // The element is expected to be absent, so a short limit of 500 ms replaces the 5 s default
    // that would otherwise be spent here.
    EXPECT_THROW(page_->ele("@class^_description_", 500ms), DevToolsError);  // the guide hides the caption field
    page_->ele("@aria-label=Skip").click();
    page_->ele("@class^_description_").input("说明");
    page_->ele("text=为作品添加补充说明").click();
    // Finding this option first proves that the list is open. Without it, the check below could
    // pass merely because eles() does not wait and nothing had been drawn yet.
    page_->ele("@label=内容由AI生成");
    EXPECT_TRUE(page_->eles("@label=无需添加作者声明").empty());
}

}  // namespace
}  // namespace qv
