// The account run's decisions against a scripted browser: limits, turns, attempts, the duplicate guard,
// stops, records and source clean-up.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "fake_publishing.h"
#include "publishing/json_scheduler_store.h"
#include "publishing/publish_scheduler.h"

namespace qv {
namespace {
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using Kind = AutomationOutcome::Kind;
using testing_fakes::Shared;

// Keeps everything in memory: it answers progress questions from preset and writes down what the
// scheduler reports, so a test can check both the reports and their absence.
struct RecordingStore : SchedulerStore {
    // Row ids that count as completed before the run starts.
    std::vector<int> preset;
    // One entry for each report, with the ids in ascending order because they come from a set. The
    // last entry is the newest state.
    std::vector<std::vector<int>> progress;
    std::vector<json> accounts;
    TaskProgressRecord task_progress(const std::string&, int total) override {
        TaskProgressRecord r;
        r.total = total;
        // An id at or beyond the total is dropped, so published never exceeds the number of rows.
        for (int id : preset)
            if (id < total) r.completed.push_back(id);
        r.published = static_cast<int>(r.completed.size());
        return r;
    }
    void set_task_progress(const std::string&, const std::set<int>& completed, int) override {
        progress.emplace_back(completed.begin(), completed.end());
    }
    void upsert_account(const json& account) override { accounts.push_back(account); }
};

// Runs a real scheduler with a real record database and real files, while browser and automation
// are fakes. Both fakes share one Shared object, which holds the scripted answers and the list of
// calls they received.
class PublishSchedulerTest : public ::testing::Test {
protected:
    // Table tests call this again for each case, so it has to reset everything: folder, logs,
    // store, script and scheduler. Pointers and references into the old scheduler are invalid
    // afterwards.
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("qv_sched_" + std::to_string(getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "任务表格目录");
        fs::create_directories(dir_ / "素材");
        workbook_ = dir_ / "任务表格目录" / "任务.xlsx";
        // Not a real workbook; the rows reach the scheduler through AccountRunInput.
        std::ofstream(workbook_) << "x";
        shared_ = std::make_shared<Shared>();
        logs_.clear();
        // Assigned in place rather than replaced, because the scheduler keeps working with this
        // object: a preset set after SetUp still takes effect.
        store_ = RecordingStore{};
        scheduler_ = std::make_unique<PublishScheduler>(dir_, store_, [this](const std::string& l) { logs_.push_back(l); });
        scheduler_->browser = std::make_shared<testing_fakes::FakeBrowser>(shared_);
        scheduler_->automation = std::make_shared<testing_fakes::FakeAutomation>(shared_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Without a media path the row gets a real file, such as v0.mp4 for id 0. A path passed in is
    // used as it is, and creating the file is then up to the test.
    json row(int id, std::string account = "甲", std::string media = "") {
        if (media.empty()) {
            media = (dir_ / "素材" / ("v" + std::to_string(id) + ".mp4")).string();
            std::ofstream(media) << "video";
        }
        return {{"快手昵称", account}, {"视频/图片路径(必填)", media}, {"作者服务(非必填)", ""},
                {"小程序/商品/任务(非必填)", ""}, {"发布时间", "立即发布"}, {"__task_row_index", id}};
    }
    // The run belongs to account 甲, so rows of another account are not its own. An interval of "0"
    // keeps runs free of the countdown between posts.
    AccountRunInput input(std::vector<json> rows, json settings = {{"interval", "0"}}) {
        AccountRunInput in;
        in.account = {{"name", "甲"}, {"group", "未分组"}, {"profile_dir", (dir_ / "p").string()}, {"port", 9600}};
        in.task_path = workbook_;
        in.dry_run = false;
        in.task_rows = std::move(rows);
        in.task_settings = std::move(settings);
        return in;
    }
    // Matches by prefix: "video" counts each video attempt, "video 1" only those whose text goes
    // on that way, and "open 甲" also counts "open 甲 via P".
    int count_calls(const std::string& prefix) {
        return static_cast<int>(std::count_if(shared_->calls.begin(), shared_->calls.end(),
                                              [&](const std::string& c) { return c.rfind(prefix, 0) == 0; }));
    }
    int count_logs(const std::string& part) {
        return static_cast<int>(std::count_if(logs_.begin(), logs_.end(),
                                              [&](const std::string& l) { return l.find(part) != std::string::npos; }));
    }
    // Newest first, so index 0 is the latest record.
    std::vector<PublishRecord> records() { return scheduler_->publish_record_store().list_records(); }

    fs::path dir_, workbook_;
    RecordingStore store_;
    std::vector<std::string> logs_;
    std::shared_ptr<Shared> shared_;
    std::unique_ptr<PublishScheduler> scheduler_;
};

// The first five cases end before the browser is opened, each with its own flag in the result
// apart from the run without rows. The others open it once and differ in what ends the run.
TEST_F(PublishSchedulerTest, LimitsAndTurnsDecideHowFarTheRunGoes) {
    struct Case {
        const char* what;
        // own_ids become rows of 甲, foreign_ids rows of 乙, and preset holds the ids already
        // completed.
        std::vector<int> own_ids, foreign_ids, preset;
        // With a limit of 5 and 3 published today, two of four rows are posted and published_today
        // ends at 5. A limit of 0 counts as 1, so one earlier post is enough to stop. Timed
        // publishing ignores the limit: 9 posts against a limit of 1 still let both rows through.
        int daily_limit, published_today;
        // A turn of two posts 2 of 5 rows and leaves 3 for later, without any limit flag in the
        // result.
        std::optional<int> max_items;
        json settings;
        std::string want;  // result JSON
        bool browser_opened;
        // Countdowns seen in the log. Two posts that reach the daily limit have one wait between
        // them; a turn of two with rows left over also waits after its second post.
        int interval_waits;
    } cases[] = {
        {"no rows", {}, {}, {}, 5, 0, {}, {{"interval", "0"}}, R"({"account":"甲","success":0,"failed":0})", false, 0},
        {"not named", {}, {0}, {}, 5, 0, {}, {{"interval", "0"}},
         R"({"account":"甲","success":0,"failed":0,"no_assigned_rows":true})", false, 0},
        {"all done", {0, 1}, {}, {0, 1}, 5, 0, {}, {{"interval", "0"}},
         R"({"account":"甲","success":0,"failed":0,"already_completed":true})", false, 0},
        {"limit reached", {0}, {}, {}, 5, 5, {}, {{"interval", "0"}},
         R"({"account":"甲","success":0,"failed":0,"daily_limit_reached":true,"published_today":5,"daily_limit":5})", false, 0},
        {"limit 0 acts as 1", {0}, {}, {}, 0, 1, {}, {{"interval", "0"}},
         R"({"account":"甲","success":0,"failed":0,"daily_limit_reached":true,"published_today":1,"daily_limit":1})", false, 0},
        {"limit within run", {0, 1, 2, 3}, {}, {}, 5, 3, {}, {{"interval", "1"}},
         R"({"account":"甲","success":2,"failed":0,"daily_limit_reached":true,"published_today":5,"daily_limit":5})", true, 1},
        {"turn of two", {0, 1, 2, 3, 4}, {}, {}, 50, 0, 2, {{"interval", "1"}},
         R"({"account":"甲","success":2,"failed":0})", true, 2},
        {"timed ignores limit", {0, 1}, {}, {}, 1, 9, {}, {{"interval", "0"}, {"publish_mode", "定时发布"}},
         R"({"account":"甲","success":2,"failed":0})", true, 0},
        {"retry only id 3", {1, 3, 5}, {}, {}, 5, 0, {}, {{"interval", "0"}, {"retry_row_indices", {"3", 9}}},
         R"({"account":"甲","success":1,"failed":0})", true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        std::vector<json> rows;
        for (int id : c.own_ids) rows.push_back(row(id));
        for (int id : c.foreign_ids) rows.push_back(row(id, "乙"));
        // Rows are built for immediate publishing, so timed cases need a publish time of their
        // own.
        for (auto& r : rows)
            if (c.settings.value("publish_mode", "") == "定时发布") r["发布时间"] = "2030-01-01 10:00";
        auto in = input(rows, c.settings);
        store_.preset = c.preset;
        in.daily_limit = c.daily_limit;
        in.published_today = c.published_today;
        in.max_items = c.max_items;
        auto result = to_json(scheduler_->_run_account(in));
        EXPECT_EQ(result, json::parse(c.want));
        EXPECT_EQ(count_calls("open"), c.browser_opened ? 1 : 0);
        EXPECT_EQ(count_logs("发布间隔倒计时"), c.interval_waits);
        if (std::string(c.what) == "turn of two") EXPECT_EQ(count_logs("本轮已发布 2 条；剩余 3 条"), 1);
        // The retry list holds "3" as text and 9, which matches no row. The text still selects id
        // 3, and rows 1 and 5 are left alone although they are open.
        if (std::string(c.what) == "retry only id 3") {
            EXPECT_EQ(count_logs("分配任务 1 条"), 1);
            EXPECT_EQ(count_calls("video 3"), 1);
        }
        // Called by hand for each case. The framework calls it once more at the end, when removing
        // a folder that is already gone does nothing.
        TearDown();
    }
}

// The worker's browser is driven over a pipe: the connecting line tells the window mode and no DevTools port.
TEST_F(PublishSchedulerTest, ConnectingLineTellsTheWindowModeOnly) {
    for (bool headless : {true, false}) {
        SCOPED_TRACE(headless);
        SetUp();
        auto in = input({row(0)});
        in.headless = headless;
        scheduler_->_run_account(in);
        const std::string line = std::string("【甲】正在连接独立浏览器（") + (headless ? "无窗口" : "可视") + "模式）";
        // Compares whole lines, so any text added to the line fails here as well.
        EXPECT_EQ(std::count(logs_.begin(), logs_.end(), line), 1) << ::testing::PrintToString(logs_);
        // The account does carry port 9600, so this shows that no log line of the run mentions it.
        EXPECT_EQ(count_logs("端口"), 0);
        TearDown();
    }
}

// A row may be tried again only while no click has happened. After an unclicked attempt the work
// list is checked first, and a post found there ends the row as a success without a second
// attempt.
TEST_F(PublishSchedulerTest, AttemptsNeverSubmitTwice) {
    // The last value tells whether the submit click took place; several cases turn on it alone.
    const AutomationOutcome not_submitted{Kind::NotSubmitted, "", false};
    const WorkListCheck found{true, "2030-01-01 10:00|作品", "2030-01-01 10:00|作品"};
    const WorkListCheck nothing{false, "", "页面仍在加载"};
    // A failure at the location step is retried without a check, so that case has one check where
    // two plain failures have two. Once the click has happened there is no retry, whatever the
    // checks say.
    struct Case {
        const char* what;
        // Used up in order, one for each attempt. An empty list leaves the fake's own outcome,
        // which the case "never confirmed" expects to count as submitted.
        std::vector<AutomationOutcome> outcomes;
        std::vector<WorkListCheck> checks;
        int attempts;
        // Checks after a click ignore a stop, because the post may already be online. A time-out
        // before the click is followed by no check and no retry; one after the click is checked
        // and can still end in success.
        std::vector<std::string> verifies;  // time-outs of the work-list checks, in order
        std::string status;                 // of the one record
        std::string stage;
    } cases[] = {
        {"found before retry", {not_submitted}, {found}, 1, {"verify 20"}, "成功", ""},
        {"retried once", {not_submitted, not_submitted}, {nothing, nothing}, 2, {"verify 20", "verify 20"}, "失败", "发布页面操作"},
        {"location step", {{Kind::NotSubmitted, "", false, PostStage::Location}, not_submitted}, {nothing}, 2,
         {"verify 20"}, "失败", "发布页面操作"},
        {"never confirmed", {}, {nothing, nothing}, 1, {"verify 45 ignoring-stop", "verify 45 ignoring-stop"}, "失败",
         "发布结果核验"},
        {"clicked, no heading, never found", {{Kind::NotSubmitted, "", true}}, {nothing, nothing}, 1,
         {"verify 20 ignoring-stop", "verify 45 ignoring-stop"}, "失败", "发布结果核验"},
        {"time-out before submit", {{Kind::TimedOut, "发布页面操作超时（60 秒）", false}}, {nothing}, 1, {}, "失败",
         "发布页面操作"},
        {"time-out after submit, post there", {{Kind::TimedOut, "发布页面操作超时（60 秒）", true}}, {found}, 1,
         {"verify 20 ignoring-stop"}, "成功", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        shared_->script.outcomes.assign(c.outcomes.begin(), c.outcomes.end());
        shared_->script.checks.assign(c.checks.begin(), c.checks.end());
        auto result = scheduler_->_run_account(input({row(0)}));
        EXPECT_EQ(count_calls("video"), c.attempts);
        std::vector<std::string> verifies;
        for (const auto& call : shared_->calls)
            if (call.rfind("verify", 0) == 0) verifies.push_back(call);
        // The whole list is compared, so number, order and time-outs of the checks all have to
        // agree.
        EXPECT_EQ(verifies, c.verifies);
        auto recs = records();
        // One record for each row, not for each attempt: two failed attempts still leave a single
        // record.
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(recs[0].status, c.status);
        EXPECT_EQ(recs[0].failure_stage, c.stage);
        EXPECT_EQ(result.failed, c.status == "失败" ? 1 : 0);
        // A time-out ends the call with an error, and is told as one.
        if (std::string(c.what) == "time-out before submit") EXPECT_EQ(count_logs("第 1 条执行异常"), 1);
        if (result.failed) {
            ASSERT_TRUE(result.error);
            // Row id 0 is reported to the operator as row 1, and the media as a bare file name
            // without its folder.
            EXPECT_EQ(result.error->row, 1);
            EXPECT_EQ(result.error->media, "v0.mp4");
        }
        TearDown();
    }
}

// The work list shows the same entry at every check. The first row takes it as its proof, after
// which it cannot prove the second row too, so that one fails at 发布结果核验.
TEST_F(PublishSchedulerTest, SecondRowIsNotConfirmedByTheFirstRowsWork) {
    const WorkListCheck same{true, "2030-01-01 10:00|作品", "2030-01-01 10:00|作品"};
    shared_->script.checks = {same, same, same, same, same};
    auto result = scheduler_->_run_account(input({row(0), row(1)}));
    EXPECT_EQ(result.success, 1);
    EXPECT_EQ(result.failed, 1);
    EXPECT_EQ(result.error->stage, "发布结果核验");
    EXPECT_EQ(count_calls("video"), 2);  // one per row: a submitted row is never retried
}

// After the first attempt the list shows a work whose caption differs from the row's description,
// so it proves nothing and the row is tried again. The second check shows the row's own caption
// and confirms the post.
TEST_F(PublishSchedulerTest, ANewerWorkWithAnotherCaptionIsNotThisRowsPost) {
    // The first attempt failed before its click; the newest work is an earlier post of the same minute.
    const WorkListCheck other{true, "2030-01-01 10:00|昨天的旧作品", "昨天的旧作品"};
    // The listed text has a topic after the caption, yet it still has to count as this row's work.
    const WorkListCheck own{true, "2030-01-01 10:01|今天的新作品 #话题", "今天的新作品"};
    shared_->script.outcomes = {{Kind::NotSubmitted, "", false}, {Kind::Submitted, "", true}};
    shared_->script.checks = {other, own};
    json r = row(0);
    r["视频/图片描述(非必填)"] = "今天的新作品";
    auto result = scheduler_->_run_account(input({r}));
    EXPECT_EQ(count_calls("video"), 2);  // not taken for posted: the row is tried again, and posted once
    EXPECT_EQ(result.success, 1);
    ASSERT_EQ(records().size(), 1u);
    EXPECT_EQ(records()[0].status, "成功");
}

// Before the click a stop leaves neither a failure nor a record. After the click the post is
// looked for despite the stop, and the row ends as a success or as a failure at 发布结果核验. The second
// row is not started in either situation.
TEST_F(PublishSchedulerTest, StopsNeverBecomeFailuresAndSubmittedPostsAreStillLookedFor) {
    struct Case {
        const char* what;
        int attempt_ms;        // the automation runs this long, a stop arriving meanwhile
        bool stop_after;       // the stop arrives right after a submit
        std::vector<WorkListCheck> checks;
        // Left empty for the case that ends in a failure, which is checked by its count and stage
        // instead of the full result.
        std::string want;
        size_t records;
        std::string verify;
    } cases[] = {
        {"stop mid-automation", 2000, false, {}, R"({"account":"甲","success":0,"failed":0})", 0, ""},
        {"stop after submit, post found", 0, true, {{true, "2030-01-01 10:00|a", "2030-01-01 10:00|a"}},
         R"({"account":"甲","success":1,"failed":0})", 1, "verify 45 ignoring-stop"},
        {"stop after submit, not found", 0, true, {{false, "", "页面仍在加载"}}, "", 1, "verify 45 ignoring-stop"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        shared_->script.attempt_ms = c.attempt_ms;
        shared_->script.checks.assign(c.checks.begin(), c.checks.end());
        // Has to come after SetUp, since each new scheduler has its own stop event and this is a
        // plain pointer to it.
        if (c.stop_after) shared_->stop_after_attempt = scheduler_->stop_event.get();
        std::thread stopper;
        // The stop comes after 200 ms, while the attempt is scripted to last 2000 ms.
        if (c.attempt_ms) stopper = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            scheduler_->stop();
        });
        auto result = to_json(scheduler_->_run_account(input({row(0), row(1)})));
        // The thread uses scheduler_, so it has to end before the next SetUp replaces that object.
        if (stopper.joinable()) stopper.join();
        if (!c.want.empty()) EXPECT_EQ(result, json::parse(c.want));
        auto recs = records();
        EXPECT_EQ(recs.size(), c.records);
        if (!c.verify.empty()) EXPECT_EQ(count_calls(c.verify), 1);
        if (c.want.empty()) {
            EXPECT_EQ(result["failed"], 1);
            EXPECT_EQ(recs.at(0).failure_stage, "发布结果核验");
        }
        EXPECT_EQ(count_calls("video 1"), 0);  // nothing after the stop
        TearDown();
    }
}

// A page asking for a login ends the run with an exception and closes the browser. An unreadable
// page proves neither state, so the run goes on but the account is not updated. Only a ready page
// writes 登录正常.
TEST_F(PublishSchedulerTest, LoginCheckUpdatesTheAccountOnlyOnAReadablePage) {
    shared_->script.state = PublishPageState::LoginRequired;
    EXPECT_THROW(scheduler_->_run_account(input({row(0)})), CreatorLoginRequired);
    EXPECT_TRUE(store_.accounts.empty());
    EXPECT_EQ(count_calls("quit"), 1);

    shared_->script.state = PublishPageState::Unreadable;
    // Drops whatever the first run may have reported, so the last check speaks for the two dry
    // runs alone.
    store_.progress.clear();
    auto in = input({row(0)});
    in.dry_run = true;
    EXPECT_TRUE(scheduler_->_run_account(in).dry_run);
    EXPECT_TRUE(store_.accounts.empty());

    shared_->script.state = PublishPageState::Ready;
    EXPECT_TRUE(scheduler_->_run_account(in).dry_run);
    ASSERT_EQ(store_.accounts.size(), 1u);
    EXPECT_EQ(store_.accounts[0]["status"], "登录正常");
    EXPECT_EQ(store_.accounts[0]["status_detail"], "发布任务已验证创作者中心登录正常");
    EXPECT_TRUE(store_.progress.empty());  // a dry run reports no progress
}

// A folder and a file with an upper-case .JPG ending both count as image posts. Deleting after
// publishing is switched on, yet the photo has to survive.
TEST_F(PublishSchedulerTest, ImagePostsGoToThePhotoAutomationAndAreKept) {
    fs::create_directories(dir_ / "素材" / "图集");
    auto photo = (dir_ / "素材" / "a.JPG").string();
    std::ofstream(photo) << "img";
    auto in = input({row(0, "甲", (dir_ / "素材" / "图集").string()), row(1, "甲", photo)},
                    {{"interval", "0"}, {"delete_after_publish", true}});
    EXPECT_EQ(scheduler_->_run_account(in).success, 2);
    EXPECT_EQ(count_calls("image"), 2);
    EXPECT_TRUE(fs::exists(photo));
    for (const auto& r : records()) EXPECT_EQ(r.publish_type, "本地图片");
}

// Deletion is limited to the cloud cache folder for cloud items and to the source folder for local
// rows. Publishing succeeds either way; only the clean-up differs.
TEST_F(PublishSchedulerTest, SourceCleanUpStaysInsideItsFolders) {
    fs::create_directories(dir_ / "云端素材缓存");
    auto cached = dir_ / "云端素材缓存" / "c0.mp4";
    std::ofstream(cached) << "cloud";
    auto outside = dir_ / "素材" / "c1.mp4";
    std::ofstream(outside) << "cloud";
    json settings = {{"interval", "0"},
                     {"source_type", "cloud"},
                     {"cloud_items", {{{"row_index", 0}, {"cache_path", cached.string()}},
                                      {{"row_index", "1"}, {"cache_path", outside.string()}},
                                      {{"row_index", 2}}}}};
    // Row 0 is posted and its cached file deleted. Row 1, whose index is given as text, is posted
    // but its file lies outside the cache and stays. Row 2 has no cache path and fails, which
    // makes two successes and one error.
    auto result = scheduler_->_run_account(input({row(0), row(1), row(2)}, settings));
    EXPECT_FALSE(fs::exists(cached));  // cache clean-up, no download: it was cached
    EXPECT_TRUE(fs::exists(outside));  // a "cache" file outside the cache folder is operator data
    EXPECT_EQ(result.success, 2);
    ASSERT_TRUE(result.error);  // the item without a cache file is a snapshot mismatch, nothing deleted
    EXPECT_EQ(result.error->stage, "云端素材下载");
    EXPECT_EQ(result.error->reason, "云端素材快照与任务表当前行不匹配，请重新生成该任务。");
    EXPECT_TRUE(fs::exists(dir_ / "素材" / "v2.mp4"));

    // Starts the local half with an empty folder and a new scheduler, so the hook below has to be
    // set after it.
    SetUp();
    std::vector<std::tuple<std::string, int, std::string, std::string>> cleared;
    // Takes the place of editing a workbook. The returned number is the row shown in the log: id 0
    // gives 2.
    scheduler_->clear_task_row = [&](const fs::path& wb, int id, const std::string& account, const std::string& media) {
        cleared.emplace_back(wb.string(), id, account, media);
        return id + 2;
    };
    auto kept = dir_ / "elsewhere.mp4";
    std::ofstream(kept) << "v";
    auto in = input({row(0), row(1, "甲", kept.string())},
                    {{"interval", "0"}, {"delete_after_publish", true}, {"source_folder", (dir_ / "素材").string()}});
    EXPECT_EQ(scheduler_->_run_account(in).success, 2);
    EXPECT_FALSE(fs::exists(dir_ / "素材" / "v0.mp4"));
    EXPECT_TRUE(fs::exists(kept));
    // Only the row whose file was deleted is cleared; the row with the file outside the source
    // folder keeps its content.
    ASSERT_EQ(cleared.size(), 1u);
    EXPECT_EQ(std::get<1>(cleared[0]), 0);
    EXPECT_EQ(std::get<3>(cleared[0]), (dir_ / "素材" / "v0.mp4").string());
    EXPECT_EQ(count_logs("已清除任务表格第 2 行内容（保留原行号）"), 1);
}

// Each download takes place when its row's turn comes, not before the run. The first row is
// downloaded, posted and cleaned up; the second is stopped while downloading and leaves neither a
// failure nor a record.
TEST_F(PublishSchedulerTest, CloudDownloadsHappenAtPublishTimeAndAStoppedOneIsNoFailure) {
    // The file is not created beforehand, so the scheduler has to call the download hook.
    auto cache = dir_ / "云端素材缓存" / "c0.mp4";
    json settings = {{"interval", "0"},
                     {"source_type", "cloud"},
                     {"cloud_items", {{{"row_index", 0}, {"cache_path", cache.string()}, {"display_name", "云片段"}},
                                      {{"row_index", 1}, {"cache_path", (dir_ / "云端素材缓存" / "c1.mp4").string()}}}}};
    int downloads = 0;
    scheduler_->cloud_download = [&](const fs::path&, const json& item, const SignalFlag&) -> fs::path {
        // The second call acts like a download broken off by a stop.
        if (++downloads == 2) throw CloudDownloadStopped();
        fs::create_directories(cache.parent_path());
        std::ofstream(item["cache_path"].get<std::string>()) << "downloaded";
        return item["cache_path"].get<std::string>();
    };
    auto result = to_json(scheduler_->_run_account(input({row(0), row(1)}, settings)));
    EXPECT_EQ(result, json::parse(R"({"account":"甲","success":1,"failed":0})"));
    EXPECT_EQ(downloads, 2);
    EXPECT_EQ(count_logs("云端素材待下载：云片段"), 1);
    EXPECT_EQ(count_logs("云端素材下载已停止，没有计入发布失败"), 1);
    EXPECT_FALSE(fs::exists(cache));  // cleaned up after the post
    ASSERT_EQ(records().size(), 1u);
    // The record names the downloaded file, not the path that stood in the task row.
    EXPECT_EQ(records()[0].media_path, cache.string());
}


// The submission journal: an intent on the disk before every click, and a row whose intent was never
// resolved (a stop, a close, a crash, a kill or a power loss came between) is looked for, never posted.
TEST_F(PublishSchedulerTest, JournalKeepsAClickThatNobodyRecordedFromBeingPostedAgain) {
    const WorkListCheck found{true, "2030-01-01 10:00|春天来了", "春天来了"};
    const WorkListCheck other{true, "2030-01-01 10:00|别的作品", "别的作品"};
    const WorkListCheck nothing{false, "", "页面仍在加载"};
    struct Case {
        const char* what;
        std::string intent_state;  // of the row's intent left by an earlier run ("" none)
        std::vector<WorkListCheck> checks;
        // Naming the row in retry_row_indices is what tells an operator's retry from an ordinary
        // later run.
        json settings;
        int attempts;          // automation calls
        // Empty for the intent already published: the row counts as a success without a check, an
        // attempt or a second record, and only the lost progress is written again.
        std::string status;    // of the newest record ("" none)
        std::string stage;
        std::string state_after;  // the newest intent's state afterwards
        int success;
    } cases[] = {
        {"open, post on the list", "open", {found}, {{"interval", "0"}}, 0, "成功", "", "published", 1},
        {"open, another title on the list", "open", {other}, {{"interval", "0"}}, 0, "失败", "发布结果核验", "open", 0},
        {"open, nothing on the list", "open", {nothing}, {{"interval", "0"}}, 0, "失败", "发布结果核验", "open", 0},
        {"open, operator retries, not on the list", "open", {nothing, found}, {{"interval", "0"}, {"retry_row_indices", {0}}},
         1, "成功", "", "published", 1},
        {"open, operator retries, on the list", "open", {found}, {{"interval", "0"}, {"retry_row_indices", {0}}}, 0,
         "成功", "", "published", 1},
        {"published, progress lost", "published", {}, {{"interval", "0"}}, 0, "", "", "published", 1},
        {"no intent: posted, intent written and closed", "", {found}, {{"interval", "0"}}, 1, "成功", "", "published", 1},
        {"not confirmed: intent stays open", "", {nothing, nothing}, {{"interval", "0"}}, 1, "失败", "发布结果核验",
         "open", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        json r = row(0);
        r["视频/图片描述(非必填)"] = "春天来了";
        // The scheduler files intents under the canonical path, so an intent left under any other
        // spelling would not be found.
        const std::string key = fs::weakly_canonical(workbook_).string();
        // Fetched anew for each case, because SetUp has just replaced the scheduler that owns the
        // store.
        auto& store = scheduler_->publish_record_store();
        if (!c.intent_state.empty()) {
            SubmissionIntent in;
            in.task_path = key;
            in.account_name = "甲";
            in.row_index = 0;
            in.media_path = r["视频/图片路径(必填)"];
            in.title = "春天来了";
            in.submitted_at = 1.0;
            store.open_intent(in);
            if (c.intent_state == "published") store.resolve_intents(key, "甲", 0, INTENT_PUBLISHED);
        }
        shared_->script.checks.assign(c.checks.begin(), c.checks.end());
        auto result = scheduler_->_run_account(input({r}, c.settings));
        EXPECT_EQ(count_calls("video"), c.attempts);
        auto recs = records();
        if (c.status.empty()) {
            EXPECT_TRUE(recs.empty());
        } else {
            ASSERT_FALSE(recs.empty());
            EXPECT_EQ(recs[0].status, c.status);
            EXPECT_EQ(recs[0].failure_stage, c.stage);
        }
        auto after = store.latest_intent(key, "甲", 0);
        ASSERT_TRUE(after);
        EXPECT_EQ(after->state, c.state_after);
        EXPECT_EQ(result.success, c.success);
        // A success marks the row as completed even when nothing was posted in this run; otherwise
        // later runs would pick it up again.
        if (c.success) EXPECT_EQ(store_.progress.back(), std::vector<int>{0});
        TearDown();
    }
}

// The first run clicks and finds nothing in two checks, which leaves the intent open. Each later
// run checks once, fails the row again and does not post, so the number of attempts stays at 1
// over three runs.
TEST_F(PublishSchedulerTest, NotFoundIntentIsNeverPostedByALaterRunEither) {
    shared_->script.checks = {{false, "", "页面仍在加载"}, {false, "", "页面仍在加载"}};
    scheduler_->_run_account(input({row(0)}));  // clicked, never confirmed
    ASSERT_EQ(count_calls("video"), 1);
    // Scheduler, database and call list are kept between these runs, so the intent carries over
    // and the count covers all of them.
    for (int run = 0; run < 2; ++run) {
        shared_->script.checks = {{false, "", "暂无作品"}};
        auto result = scheduler_->_run_account(input({row(0)}));
        EXPECT_EQ(result.failed, 1);
        EXPECT_EQ(result.error->stage, "发布结果核验");
    }
    EXPECT_EQ(count_calls("video"), 1);
}

// A post the journal confirms is a success in every respect, its clean-up included; one it cannot find keeps
// its material for the operator's decision.
TEST_F(PublishSchedulerTest, PostConfirmedFromTheJournalIsCleanedUpLikeAnyOtherSuccess) {
    const WorkListCheck found{true, "2030-01-01 10:00|春天来了", "春天来了"};
    const WorkListCheck nothing{false, "", "暂无作品"};
    struct Case {
        const char* what;
        bool cloud;
        std::string intent_state;
        std::vector<WorkListCheck> checks;
        bool material_left;
        // Clearing the task row goes with local material: the cloud case deletes its cached file
        // but leaves the row alone.
        int rows_cleared;
    } cases[] = {
        {"local, found on the list", false, "open", {found}, false, 1},
        {"local, recorded but the clean-up was cut short", false, "published", {}, false, 1},
        {"cloud, found on the list", true, "open", {found}, false, 0},
        {"local, not on the list", false, "open", {nothing}, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        int cleared = 0;
        scheduler_->clear_task_row = [&](const fs::path&, int id, const std::string&, const std::string&) {
            ++cleared;
            return id + 2;
        };
        json r = row(0);
        r["视频/图片描述(非必填)"] = "春天来了";
        // For a local row this is the file the row names; the cloud case below points it at the
        // cached copy instead.
        fs::path material = r["视频/图片路径(必填)"].get<std::string>();
        json settings = {{"interval", "0"}, {"delete_after_publish", true}};
        if (c.cloud) {
            material = dir_ / "云端素材缓存" / "c0.mp4";
            fs::create_directories(material.parent_path());
            std::ofstream(material) << "cloud";
            settings = {{"interval", "0"},
                        {"source_type", "cloud"},
                        {"cloud_items", {{{"row_index", 0}, {"cache_path", material.string()}}}}};
        }
        const std::string key = fs::weakly_canonical(workbook_).string();
        // The row index keeps its default, which matches row 0 used throughout.
        SubmissionIntent in;
        in.task_path = key;
        in.account_name = "甲";
        in.media_path = r["视频/图片路径(必填)"];
        in.title = "春天来了";
        in.submitted_at = 1.0;
        scheduler_->publish_record_store().open_intent(in);
        if (c.intent_state == "published") scheduler_->publish_record_store().resolve_intents(key, "甲", 0, INTENT_PUBLISHED);
        shared_->script.checks.assign(c.checks.begin(), c.checks.end());

        scheduler_->_run_account(input({r}, settings));
        EXPECT_EQ(count_calls("video"), 0);
        EXPECT_EQ(fs::exists(material), c.material_left);
        EXPECT_EQ(cleared, c.rows_cleared);
        TearDown();
    }
}

// Uses request_stop, which also closes the browser profile when no submitted post is being looked
// for.
TEST_F(PublishSchedulerTest, ConsoleStopKeepsTheBrowserOnlyWhileASubmittedPostIsLookedFor) {
    // Before the click: a stop in the middle of the automation closes the browser at once. It comes once the
    // attempt has begun, however slow the machine is to get there.
    shared_->script.attempt_ms = 3000;
    // Called from inside the attempt, so the stop cannot arrive before the automation has started.
    shared_->on_attempt = [&] { scheduler_->request_stop(); };
    scheduler_->_run_account(input({row(0)}));
    EXPECT_EQ(count_calls("close_profile"), 1);
    EXPECT_TRUE(records().empty());

    // After the click: the look runs to its end with the browser open, then the run closes it.
    SetUp();
    // Asks for the stop during the first check and then notes how many profiles are closed by that
    // moment. The expected "closed so far 0" shows that the browser was still open after the stop.
    shared_->on_verify = [&] {
        if (!scheduler_->stop_event->is_set()) scheduler_->request_stop();
        // The lock is taken only after request_stop, since that call can reach the fake browser,
        // which works on the same Shared object.
        std::lock_guard lock(shared_->mutex);
        shared_->calls.push_back("closed so far " + std::to_string(shared_->closed_profiles.size()));
    };
    auto result = scheduler_->_run_account(input({row(0), row(1)}));
    EXPECT_EQ(result.success, 1);
    EXPECT_EQ(count_calls("closed so far 0"), 1);
    // The stop itself closed no profile here; the run ends the browser in its own way once the
    // check is over.
    EXPECT_EQ(count_calls("close_profile"), 0);
    EXPECT_EQ(count_calls("video 1"), 0);
}


// In the console process the store knows the groups: the browser goes through the group's proxy, and a
// binding to a proxy the store no longer has never becomes a direct connection.
TEST_F(PublishSchedulerTest, ConsoleRunLaunchesThroughTheGroupProxyAndRefusesAMissingOne) {
    struct Case {
        const char* what;
        json bindings, enabled;
        std::string open_call;  // "" when the browser must not be opened
    } cases[] = {
        {"group bound and on", {{"A", "P"}}, {{"A", true}}, "open 甲 via P"},
        {"group bound, switched off", {{"A", "P"}}, {{"A", false}}, "open 甲"},
        {"group bound to a proxy that is gone", {{"A", "GONE"}}, {{"A", true}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        // Written before JsonStore is created, so that the store finds the groups and proxies in
        // the file.
        std::ofstream(dir_ / "config.json")
            << json{{"groups", {"未分组", "A"}},
                    {"group_proxy_bindings", c.bindings},
                    {"group_proxy_enabled", c.enabled},
                    {"proxy_profiles",
                     {{{"name", "P"}, {"protocol", "http"}, {"host", "1.2.3.4"}, {"port", 80}, {"proxy_id", "P"}}}}}
                   .dump();
        JsonStore state(dir_ / "config.json");
        JsonSchedulerStore store(state);
        // A scheduler of its own, because the fixture's one works with a store that knows nothing
        // about groups. The fakes still write to the shared call list.
        PublishScheduler console(dir_, store, [this](const std::string& l) { logs_.push_back(l); });
        console.browser = std::make_shared<testing_fakes::FakeBrowser>(shared_);
        console.automation = std::make_shared<testing_fakes::FakeAutomation>(shared_);
        auto in = input({row(0)});
        // Replaces the default group 未分组, which has no binding.
        in.account["group"] = "A";
        if (c.open_call.empty()) {
            try {
                console._run_account(in);
                ADD_FAILURE() << "the run went ahead";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "账号分组绑定的代理IP已经不存在，已阻止使用本机直连发布。");
            }
            EXPECT_EQ(count_calls("open"), 0);
        } else {
            console._run_account(in);
            EXPECT_EQ(count_calls(c.open_call), 1);
            // The count above matches by prefix, so "open 甲" would also accept a launch through P.
            // This line rules that out for the switched-off case.
            EXPECT_EQ(count_calls(c.open_call + " via"), 0);
        }
        TearDown();
    }
}

}  // namespace
}  // namespace qv
