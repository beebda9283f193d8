// The publishing engine end to end: a real worker process (this program, started the way the console starts
// itself) drives a real headless Chromium against the creator-centre imitation. What the imitation recorded
// is compared with the rows; every never-twice case ends with at most one post per row and a record that
// says what happened.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "publishing/publish_records.h"
#include "tests/publishing/fake_console.h"
#include "tests/publishing/imitation_account.h"

namespace qv {
namespace {
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using imitation::CreatorBehaviour;

// Gives each test its own logged-in account, imitation site and app folder, so nothing carries
// over between tests. The usual order is to start a job, drain its events, close the worker, and
// then compare the last event, the imitation's posts and the record database.
class PublishEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        // The test's name becomes part of the folder name, which keeps tests of the same process
        // apart.
        account_ = std::make_unique<testing_e2e::ImitationAccount>(
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        dir_ = account_->dir;
        profile_ = account_->profile;
    }
    // Destroying the account closes its browser, stops the imitation and deletes the folder, so a
    // test has to read its records before this.
    void TearDown() override { account_.reset(); }

    fs::path media(const std::string& name) { return account_->media(name); }
    json row(int id, const fs::path& path) { return account_->row(id, path); }
    json job(std::vector<json> rows, json settings = {{"interval", "0"}}) { return account_->job(std::move(rows), settings); }
    std::unique_ptr<ProcessTaskController> start(const json& j) { return account_->start(j); }
    // Every event until the worker closes its channel; `on_event` may act on the way.
    static std::vector<json> drain(ProcessTaskController& c, std::chrono::seconds limit,
                                   const std::function<void(const json&)>& on_event = nullptr) {
        // Reaching the limit is not reported here. The caller gets the events so far, and its
        // check that the last one is "finished" then fails.
        std::vector<json> out;
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!c.events_ended() && std::chrono::steady_clock::now() < deadline) {
            for (auto& e : c.take_events()) {
                // The callback runs before the event is moved into the list, while it still has
                // its content. It runs on this thread, so a callback that sleeps also holds up the
                // reading of further events.
                if (on_event) on_event(e);
                out.push_back(std::move(e));
            }
            std::this_thread::sleep_for(50ms);
        }
        return out;
    }
    static bool logged(const json& e, const std::string& part) {
        // The type is tested first, so that "message" is read from log events alone.
        return e["type"] == "log" && e["message"].get<std::string>().find(part) != std::string::npos;
    }
    // Opens the database anew at each call and so sees what the worker process has written to disk
    // by then.
    std::vector<PublishRecord> records() { return PublishRecordStore(dir_ / "assets" / "publish_records.db").list_records(); }
    bool browser_running() { return !account_->browser_pids().empty(); }
    // The browser's helper processes take a moment to follow it out.
    bool browser_gone_soon() {
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (browser_running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
        // Looks once more after the loop, so a browser that went away during the last sleep still
        // counts as gone.
        return !browser_running();
    }

    std::unique_ptr<testing_e2e::ImitationAccount> account_;
    fs::path dir_, profile_;
};

TEST_F(PublishEndToEnd, VideoPostWithEveryFieldIsPostedAsTheRowSays) {
    json r = row(0, media("片段.mp4"));
    r["视频/图片描述(非必填)"] = "今天的风景";
    // One topic is stored with its # and one without, separated by two spaces. Both must arrive
    // with exactly one #.
    r["视频/图片话题(非必填)"] = "#旅行  美食";
    r["封面路径(非必填)"] = media("横封面.png").string();
    // The two covers have different file names, so a mix-up between the cover slots would show in
    // the post.
    r["PK封面路径(非必填)"] = media("竖封面.png").string();
    r["作者服务(非必填)"] = "关联小程序";
    r["小程序/商品/任务(非必填)"] = "https://mini.example/app";
    r["关联热点(非必填)"] = "春天";
    r["作者声明(非必填)"] = "内容由AI生成";
    r["添加地点(非必填)"] = "西湖";
    r["发布时间"] = "2030-05-02 10:30";
    auto c = start(job({r}));
    auto events = drain(*c, 300s);
    c->close(true);
    ASSERT_FALSE(events.empty());
    ASSERT_EQ(events.back()["type"], "finished") << events.back().dump();
    EXPECT_EQ(events.back()["result"][0]["success"], 1);
    // On a failed post the worker's whole event list goes into the test output, since the worker
    // is a separate process and its log is otherwise not shown.
    if (events.back()["result"][0]["success"] != 1)
        for (const auto& e : events) ADD_FAILURE() << e.dump();
    auto posts = account_->centre.posts();
    ASSERT_EQ(posts.size(), 1u);
    const auto& p = posts[0];
    EXPECT_EQ(p["mode"], "video");
    EXPECT_EQ(p["video"], "片段.mp4");
    std::string description = p["description"];
    // Position 0 means the description starts with the row's text and the topics come after it.
    EXPECT_EQ(description.find("今天的风景"), 0u) << description;
    EXPECT_NE(description.find("#旅行"), std::string::npos) << description;
    EXPECT_NE(description.find("#美食"), std::string::npos) << description;
    EXPECT_EQ(description.find("##"), std::string::npos) << "a stored # was doubled: " << description;
    EXPECT_EQ(p["cover"], "横封面.png");
    EXPECT_EQ(p["pk_cover"], "竖封面.png");
    EXPECT_EQ(p["mount_kind"], "关联小程序");
    EXPECT_EQ(p["mount_value"], "https://mini.example/app");
    EXPECT_EQ(p["hot_topic"], "春天");
    EXPECT_EQ(p["declaration"], "内容由AI生成");
    EXPECT_EQ(p["location"], "西湖");
    EXPECT_EQ(p["schedule_mode"], "定时发布");
    EXPECT_EQ(p["schedule_time"], "2030-05-02 10:30");
    auto recs = records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].status, "成功");
    EXPECT_EQ(recs[0].publish_type, "本地视频");
    EXPECT_TRUE(browser_gone_soon());
}

// A chosen collection reaching the page is shown end to end by the task console's wizard test; here the page
// lacks it, and the post must not go out without it.
TEST_F(PublishEndToEnd, APostWhoseCollectionIsMissingIsNotPublished) {
    CreatorBehaviour b;
    b.upload_ms = 300;
    // The page offers one collection and the job asks for another, so the choice cannot be made.
    b.collections = {"夏季合集"};
    account_->centre.set_behaviour(b);
    const json settings = {{"interval", "0"}, {"collection_enabled", true}, {"collection_name", "冬季合集"}};
    auto c = start(job({row(0, media("b.mp4"))}, settings));
    auto events = drain(*c, 300s);
    c->close(true);
    ASSERT_EQ(events.back()["type"], "finished") << events.back().dump();
    EXPECT_EQ(events.back()["result"][0]["success"], 0);
    EXPECT_TRUE(account_->centre.posts().empty());
    const auto recs = records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].status, "失败");
    // The stage shows that the row failed on the publish page, before any submit, and not in the
    // later check of the work list.
    EXPECT_EQ(recs[0].failure_stage, "发布页面操作");
}

TEST_F(PublishEndToEnd, PhotoPostFromAFolderUploadsItsImagesInNameOrder) {
    fs::create_directories(dir_ / "素材" / "图集");
    // The files are created in the order c, a, b, so an upload in creation order would not pass
    // for one in name order.
    for (const char* name : {"c.png", "a.png", "b.png"}) std::ofstream(dir_ / "素材" / "图集" / name) << name;
    json r = row(0, dir_ / "素材" / "图集");
    r["视频/图片描述(非必填)"] = "三张图";
    r["音乐"] = "random";
    auto c = start(job({r}));
    auto events = drain(*c, 300s);
    c->close(true);
    ASSERT_EQ(events.back()["type"], "finished") << events.back().dump();
    auto posts = account_->centre.posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0]["mode"], "photo");
    EXPECT_EQ(posts[0]["images"], json({"a.png", "b.png", "c.png"}));
    // Which song a random choice picks is not fixed, so the check just asks that there is one.
    EXPECT_FALSE(posts[0]["music"].get<std::string>().empty());
    EXPECT_EQ(records().at(0).publish_type, "本地图片");
}

// Whether a post counts as a success depends on the work list alone. When the work never appears,
// the row fails at the result check and is not submitted again.
TEST_F(PublishEndToEnd, NeverTwiceWhenTheWorkListIsLateOrNeverShows) {
    struct Case {
        const char* what;
        // Milliseconds from the submit until the work is listed, with -1 for never. The 30000 case
        // falls within the first look, which lasts 45 s after a confirmed submit.
        int work_delay_ms;
        bool lose;
        int success;
        std::string stage;
    } cases[] = {
        {"list at once", 0, false, 1, ""},
        {"list after 30 s", 30000, false, 1, ""},
        {"submission lost", 0, true, 0, "发布结果核验"},
        {"list never", -1, false, 0, "发布结果核验"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        // Clears the posts of the case before, so that the count of one below belongs to this
        // case. The same goes for the record database removed further down.
        account_->centre.reset();
        CreatorBehaviour b;
        b.upload_ms = 300;
        b.work_delay_ms = k.work_delay_ms;
        b.lose_submission = k.lose;
        account_->centre.set_behaviour(b);
        fs::remove(dir_ / "assets" / "publish_records.db");
        auto c = start(job({row(0, media("v.mp4"))}));
        auto events = drain(*c, 400s);
        c->close(true);
        ASSERT_EQ(events.back()["type"], "finished") << events.back().dump();
        EXPECT_EQ(events.back()["result"][0]["success"], k.success);
        if (events.back()["result"][0]["success"] != k.success)
            for (const auto& e : events) ADD_FAILURE() << e.dump();
        // The imitation counts a lost submission as a post too, so one is expected in all four
        // cases.
        EXPECT_EQ(account_->centre.posts().size(), 1u) << "a row was posted more than once";
        auto recs = records();
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(recs[0].failure_stage, k.stage);
    }
}

TEST_F(PublishEndToEnd, StopDuringTheAutomationPostsNothingAndRecordsNothing) {
    CreatorBehaviour b;
    b.upload_ms = -1;  // the upload never finishes: the automation waits on the page
    account_->centre.set_behaviour(b);
    // The second row shows that a stop ends the whole run and not just the row in progress.
    auto c = start(job({row(0, media("v.mp4")), row(1, media("w.mp4"))}));
    bool stopped = false;
    auto events = drain(*c, 120s, [&](const json& e) {
        if (!stopped && logged(e, "发布内容-1")) {
            // Gives the automation time to get onto the page and into its wait for the upload, so
            // the stop lands in the middle of an attempt.
            std::this_thread::sleep_for(3s);
            c->stop();
            stopped = true;
        }
    });
    c->close(true);
    // Without this check the test could pass on a run in which the stop was never sent.
    ASSERT_TRUE(stopped);
    ASSERT_EQ(events.back()["type"], "finished") << events.back().dump();
    // A stopped row counts as neither a success nor a failure, which leaves it open for a later
    // run.
    EXPECT_EQ(events.back()["result"], json::parse(R"([{"account":"甲","success":0,"failed":0}])"));
    EXPECT_TRUE(account_->centre.posts().empty());
    EXPECT_TRUE(records().empty());
    EXPECT_TRUE(browser_gone_soon());
}

TEST_F(PublishEndToEnd, TimeOutAfterTheSubmitClickIsConfirmedOnTheWorkList) {
    CreatorBehaviour b;
    b.upload_ms = 300;
    b.heading_text = "作品管理中心";  // the success heading never reads as expected: the call times out
    account_->centre.set_behaviour(b);
    auto c = start(job({row(0, media("v.mp4"))}));
    auto events = drain(*c, 300s);
    c->close(true);
    ASSERT_EQ(events.back()["type"], "finished") << events.back().dump();
    EXPECT_EQ(events.back()["result"][0]["success"], 1);
    EXPECT_EQ(account_->centre.posts().size(), 1u);
    ASSERT_EQ(records().size(), 1u);
    EXPECT_EQ(records()[0].status, "成功");
    // The abandoned call never submitted again once the work list was being read.
    int publishes = 0;
    // Adds 1 for each request to the publish address. Counting requests as well as posts also
    // catches a repeated submit that did not create a second post.
    for (const auto& r : account_->centre.requests()) publishes += r.path == "/rest/publish";
    EXPECT_EQ(publishes, 1);
}

TEST_F(PublishEndToEnd, BrowserKilledMidPostEndsTheRowAsFailedWithoutAPost) {
    CreatorBehaviour b;
    // The upload never finishes, so submit cannot have been clicked when the browser dies.
    b.upload_ms = -1;
    account_->centre.set_behaviour(b);
    auto c = start(job({row(0, media("v.mp4"))}));
    bool killed = false;
    auto events = drain(*c, 300s, [&](const json& e) {
        if (!killed && logged(e, "发布内容-1")) {
            std::this_thread::sleep_for(3s);
            // The list holds the browser and those helpers started with the same profile folder,
            // and all of them are killed.
            for (int pid : account_->browser_pids()) kill_process(pid);
            killed = true;
        }
    });
    c->close(true);
    ASSERT_TRUE(killed);
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(account_->centre.posts().empty());
    auto recs = records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].status, "失败");
    // Unlike a stop, a dead browser makes the row a failure, with one record and a count of 1 in
    // the result.
    EXPECT_EQ(events.back()["result"][0]["failed"], 1);
}

TEST_F(PublishEndToEnd, ConsoleKilledTakesWorkerAndBrowserDown) {
    std::ofstream(dir_ / "job.json") << job({row(0, media("v.mp4")), row(1, media("w.mp4"))}, {{"interval", "600"}}).dump();
    auto [console, worker] = testing_fakes::start_fake_console(dir_ / "job.json");
    ASSERT_GT(console, 0);
    ASSERT_GT(worker, 0);
    auto deadline = std::chrono::steady_clock::now() + 200s;
    while (!fs::exists(dir_ / "waiting") && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(fs::exists(dir_ / "waiting"));
    // The browser has to be running at this point, or finding it gone later would prove nothing.
    ASSERT_TRUE(browser_running());
    // SIGKILL cannot be caught, so the console gets no chance to clean up and the worker has to
    // notice its death by itself.
    kill(console, SIGKILL);
    // Reaps the console, which is this process's child. The worker is the console's child and
    // cannot be waited for here, so its end is read from its process state instead.
    waitpid(console, nullptr, 0);
    auto gone = [&] { return testing_fakes::process_gone(worker); };
    auto start = std::chrono::steady_clock::now();
    while ((!gone() || browser_running()) && std::chrono::steady_clock::now() - start < 20s)
        std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(gone()) << "the worker outlived its console";
    EXPECT_FALSE(browser_running()) << "the browser outlived its console";
}

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--fake-console") return qv::testing_fakes::run_fake_console(argv[2]);
    int code = 0;
    if (qv::maybe_run_worker(argc, argv, &code)) return code;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
