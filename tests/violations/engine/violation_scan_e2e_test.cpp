// Violation scans in real headless Chromium against the creator-centre imitation: classification of every
// risk type, the review notices, guarded deletion with its refreshed re-check, the limits, twins and a stop.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/store/json_store.h"
#include "tests/publishing/imitation_account.h"
#include "violations/engine/violation_monitor_service.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using imitation::CreatorWork;

// Runs whole account scans with a real browser against a local imitation of the creator centre,
// then compares three views: the returned result, the stored rows and what is left on the
// imitation. Each test sets the works and, where needed, the behaviour of the centre, calls scan
// with partial settings, and reads the rows back by title and risk type. Several tests scan twice
// over the same record store to show what carries over. Log lines are collected as well, since
// some decisions, such as a retry, are visible only there.
const char* NOTICE = "作品审核通知\n审核结果：审核不通过\n违规原因\n画面\n低俗内容 画面\n修改建议\n请修改后重新发布\n体验调研\n你是否已了解";

// The account is declared before the two stores because both build their paths from its folder,
// and members are initialised in order of declaration.
class ViolationScanE2E : public ::testing::Test {
protected:
    // The running test's name goes into the account's name, which gives each test its own name to
    // work under.
    ViolationScanE2E()
        : account_("violation_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name())),
          state_(account_.dir / "state.json"),
          records_(account_.dir / "assets" / "violation_monitor.db") {}

    Account account() const {
        Account a;
        a.name = "甲";
        a.group = "一组";
        a.kuaishou_id = "ks_jia";
        a.profile_dir = account_.profile.string();
        a.port = account_.port;
        return a;
    }

    // Builds a new service for each call, so whatever a second scan remembers must come from the
    // stores on disk. The log is not cleared between calls, and logged also finds lines of earlier
    // scans in the same test.
    ViolationScanResult scan(Json settings, ScanTimings timings = {}) {
        ViolationMonitorService service(account_.dir, state_, records_, [this](const std::string& l) {
            std::lock_guard lock(log_mutex_);
            log_.push_back(l);
        });
        // Must be set before scan_account, which blocks until the scan is over.
        service.timings = timings;
        return service.scan_account(account(), settings);
    }

    // Keys each row as "title/risk type", for example "作品一/审核不通过". Two rows with the same title
    // and type would overwrite each other here, so tests that care about the number of rows use
    // distinct titles or all_records.
    std::map<std::string, Json> by_title() {
        std::map<std::string, Json> out;
        for (auto& r : records_.all_records()) out[r["work_title"].get<std::string>() + "/" + r["risk_type"].get<std::string>()] = r;
        return out;
    }

    // Takes the same mutex as the log callback, so the list is never read while a line is being
    // added.
    bool logged(const std::string& part) {
        std::lock_guard lock(log_mutex_);
        for (auto& l : log_)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }

    // Counts back from a fixed base in seconds, so a larger argument is an older work: at(1) is
    // 1777599940. Equal arguments give equal times, which the twins rely on.
    static std::int64_t at(int minutes_ago) { return 1777600000 - minutes_ago * 60; }

    testing_e2e::ImitationAccount account_;
    JsonStore state_;
    ViolationRecordStore records_;
    std::mutex log_mutex_;
    std::vector<std::string> log_;
};

TEST_F(ViolationScanE2E, RecordsEveryRiskTypeOnceAndTheSurgeGuardHoldsDeletions) {
    std::vector<CreatorWork> works = {
        {"作品一", "审核不通过", at(1), false, NOTICE},
        {"作品二", "禁止播放", at(2)},
        {"作品三", "违规下架", at(3), false, NOTICE},  // not the type's own name: its notice is not opened
        {"作品四", "减少作品推荐", at(4)},
        {"作品五", "流量受限", at(5)},
        {"作品六", "仅自己可见", at(6)},
        {"作品七", "已设为私密", at(7)},
        {"干净的作品", "已发布", at(8)},
        {"审核中的作品", "审核中", at(9)},
    };
    account_.centre.set_works(works);
    auto result = scan(Json::object());
    EXPECT_EQ(result.result, "巡检完成") << result.error;
    // Nine works are listed, but 已发布 and 审核中 are not risks, which leaves seven.
    EXPECT_EQ(result.risk_count, 7);
    EXPECT_EQ(result.auto_deleted, 0);
    auto rows = by_title();
    ASSERT_EQ(rows.size(), 7u);
    // The keys show that stored types are normalised: the page text 减少作品推荐 is filed as 减少推荐, and
    // 流量受限 as 流量减少. The guard holds only the first three works; those meant for review or plain
    // recording keep their usual state.
    struct Expect {
        const char* key;
        const char* state;
    } expect[] = {{"作品一/审核不通过", "激增保护暂停"}, {"作品二/禁止播放", "激增保护暂停"},
                  {"作品三/明确违规下架", "激增保护暂停"}, {"作品四/减少推荐", "待复核"},
                  {"作品五/流量减少", "待复核"}, {"作品六/仅自己可见", "已记录"}, {"作品七/私密", "已记录"}};
    for (auto& e : expect) {
        ASSERT_TRUE(rows.count(e.key)) << e.key;
        EXPECT_EQ(rows[e.key]["handling_status"], e.state) << e.key;
        EXPECT_EQ(rows[e.key]["account_group"], "一组");
        EXPECT_EQ(rows[e.key]["kuaishou_id"], "ks_jia");
        // A find result of 0 means the link starts with the imitation's own address. A match
        // further along or none at all would fail.
        EXPECT_EQ(rows[e.key]["work_url"].get<std::string>().find(account_.centre.origin() + "/short-video/"), 0u);
    }
    // The reason is made of the result and the cause read from the notice. The area word 画面 and
    // the advice and survey lines after it must not end up in it.
    EXPECT_EQ(rows["作品一/审核不通过"]["reason"], "审核不通过；低俗内容");
    EXPECT_NE(rows["作品一/审核不通过"]["raw_status"].get<std::string>().find("作品审核通知"), std::string::npos);
    // With the notice left unopened, the reason falls back to the status text seen on the page.
    EXPECT_EQ(rows["作品三/明确违规下架"]["reason"], "页面检测到“违规下架”");
    EXPECT_EQ(rows["作品三/明确违规下架"]["action_result"], "超过单次处置上限，等待人工确认");
    EXPECT_EQ(rows["作品二/禁止播放"]["reason"], "页面检测到“禁止播放”");
    EXPECT_TRUE(logged("一次发现 7 条异常，超过单次处置上限；已触发激增保护"));
    EXPECT_TRUE(account_.centre.deletions().empty());
    EXPECT_EQ(records_.scan_states()["甲"]["risk_count"], 7);
    EXPECT_TRUE(account_.browser_pids().empty());

    // A second scan finds the same works and writes no new rows; a disabled type is neither counted nor stored.
    auto first_ids = rows;
    // Switches off a single type. The other types stay enabled through the merge with the
    // defaults, so the count drops from 7 to 6.
    auto again = scan({{"enabled", {{"私密", false}}}});
    EXPECT_EQ(again.result, "巡检完成") << again.error;
    EXPECT_EQ(again.risk_count, 6);
    auto rows2 = by_title();
    // Still seven, because disabling a type does not remove the row stored for it by the first
    // scan.
    ASSERT_EQ(rows2.size(), 7u);
    // The same id and discovery time show that the rows were updated in place and not deleted and
    // written anew.
    for (auto& [k, r] : rows2) {
        EXPECT_EQ(r["id"], first_ids[k]["id"]) << k;
        EXPECT_EQ(r["discovered_at"], first_ids[k]["discovered_at"]) << k;
    }
}

TEST_F(ViolationScanE2E, DeletesExactlyTheFlaggedWorksAfterEvidenceAndReCheck) {
    account_.centre.set_works({{"违规甲", "审核不通过", at(1), false, NOTICE},
                               {"违规乙", "禁止播放", at(2)},
                               {"私密的", "私密作品", at(3)},
                               {"正常的", "已发布", at(4)}});
    auto result = scan({{"actions", {{"禁止播放", "自动删除"}}}});
    EXPECT_EQ(result.result, "巡检完成") << result.error;
    // Three risks are found but only two are set to deletion; the private work is merely recorded.
    // Unlike the seven in the earlier test, three do not trigger the surge guard.
    EXPECT_EQ(result.risk_count, 3);
    EXPECT_EQ(result.auto_deleted, 2);
    // Compares the full list of remaining titles, so a wrongly deleted neighbour would be noticed
    // as well as a flagged work left behind.
    EXPECT_EQ(account_.centre.work_titles(), (std::vector<std::string>{"私密的", "正常的"}));
    auto rows = by_title();
    for (auto* key : {"违规甲/审核不通过", "违规乙/禁止播放"}) {
        auto& r = rows[key];
        EXPECT_EQ(r["handling_status"], "已删除") << key;
        EXPECT_EQ(r["action_result"], "已删除并通过刷新复核");
        EXPECT_EQ(r["rule_action"], "自动删除");
        std::string evidence = r["evidence_path"];
        auto folder = account_.dir / "assets" / "违规监控证据";
        EXPECT_EQ(evidence.find(folder.string()), 0u) << evidence;
        // A PNG file starts with one non-text byte followed by the letters "PNG", hence the offset
        // of 1. If the file cannot be read, the buffer stays zero and the comparison fails.
        std::ifstream png(evidence, std::ios::binary);
        char magic[8] = {};
        png.read(magic, 8);
        EXPECT_EQ(std::string(magic + 1, 3), "PNG") << evidence;
        EXPECT_NE(evidence.find("/甲/"), std::string::npos);
        // The file name ends with the first ten characters of the work key, which ties the picture
        // to its row.
        EXPECT_NE(evidence.find("_" + r["work_key"].get<std::string>().substr(0, 10) + ".png"), std::string::npos);
    }
    EXPECT_EQ(rows["私密的/私密"]["handling_status"], "已记录");
    EXPECT_EQ(records_.daily_auto_actions("甲"), 2);
    EXPECT_TRUE(logged("已删除异常作品：违规甲"));
}

TEST_F(ViolationScanE2E, ADeleteThatDoesNothingAndTwinsAreNeverCountedAsDeleted) {
    auto behaviour = account_.centre.behaviour();
    // The imitation takes the confirmation but keeps the work, so only the check after the refresh
    // can tell that nothing was deleted.
    behaviour.delete_mode = "noop";
    account_.centre.set_behaviour(behaviour);
    account_.centre.set_works({{"删不掉", "审核不通过", at(1)},
                               // Twins: same title and time, no link; only one shows the risk.
                               {"同名作品", "审核不通过", at(5), false, "", false},
                               {"同名作品", "已发布", at(5), false, "", false}});
    auto result = scan({{"save_evidence", false}});
    EXPECT_EQ(result.result, "巡检完成") << result.error;
    EXPECT_EQ(result.auto_deleted, 0);
    auto rows = by_title();
    EXPECT_EQ(rows["删不掉/审核不通过"]["handling_status"], "处置失败");
    EXPECT_EQ(rows["删不掉/审核不通过"]["action_result"], "已确认删除，但刷新后作品仍在列表中，未计为删除成功");
    EXPECT_EQ(rows["删不掉/审核不通过"]["evidence_path"], "");
    // The twins share title and time and have no link, so nothing tells the flagged one from the
    // clean one. The service must refuse before confirming, since a guess could remove the wrong
    // work.
    EXPECT_EQ(rows["同名作品/审核不通过"]["handling_status"], "处置失败");
    EXPECT_NE(rows["同名作品/审核不通过"]["action_result"].get<std::string>().find("未执行删除"), std::string::npos);
    // Only the work that could be told apart got a confirmation; both twins are still there.
    EXPECT_EQ(account_.centre.deletions().size(), 1u);
    EXPECT_EQ(account_.centre.work_titles().size(), 3u);
    EXPECT_EQ(records_.daily_auto_actions("甲"), 0);
    // With evidence saving off, not even the folder is created.
    EXPECT_FALSE(std::filesystem::exists(account_.dir / "assets" / "违规监控证据"));
}

TEST_F(ViolationScanE2E, OnceAndDailyLimitsCountOnlyConfirmedDeletions) {
    account_.centre.set_works({{"一", "审核不通过", at(1)}, {"二", "审核不通过", at(2)}, {"三", "审核不通过", at(3)}});
    // The surge guard is switched off because three risks against a limit of 1 would pause all
    // deletions. Without it the limit is used up in list order: the first work is deleted and the
    // other two are refused.
    auto once = scan({{"surge_pause", false}, {"once_limit", 1}, {"save_evidence", false}});
    EXPECT_EQ(once.auto_deleted, 1) << once.error;
    auto rows = by_title();
    EXPECT_EQ(rows["一/审核不通过"]["handling_status"], "已删除");
    EXPECT_EQ(rows["二/审核不通过"]["handling_status"], "超过单次限额");
    EXPECT_EQ(rows["三/审核不通过"]["action_result"], "本次自动处置额度已用完");

    // Today's confirmed deletion already fills a daily limit of 1, also after the operator cleared the records.
    records_.delete_accounts({"甲"});
    // Two works are left and this scan has not deleted anything yet, so only the daily limit can
    // stop them. The count of 1 from the first scan already equals that limit.
    auto daily = scan({{"surge_pause", false}, {"daily_limit", 1}, {"save_evidence", false}});
    EXPECT_EQ(daily.auto_deleted, 0) << daily.error;
    EXPECT_EQ(daily.risk_count, 2);
    for (auto& [k, r] : by_title()) EXPECT_EQ(r["handling_status"], "超过每日限额") << k;
    EXPECT_EQ(account_.centre.work_titles().size(), 2u);
}

TEST_F(ViolationScanE2E, NoticesInAFrameAreReadAndClosedOneAfterAnother) {
    auto behaviour = account_.centre.behaviour();
    behaviour.notice_variant = "frame";
    account_.centre.set_behaviour(behaviour);
    // The second notice puts the result on a line of its own and splits the cause over two lines,
    // 侵 and 权. The reader has to join them to 侵权.
    account_.centre.set_works(
        {{"框内一", "审核不通过", at(1), false, NOTICE},
         {"框内二", "审核不通过", at(2), false, "作品审核通知\n审核结果\n审核不通过\n违规原因\n侵\n权\n修改建议"}});
    // Recording only keeps both works in the list, so the test is about reading and closing the
    // notices and not about deletion.
    auto result = scan({{"actions", {{"审核不通过", "只记录"}}}});
    EXPECT_EQ(result.result, "巡检完成") << result.error;
    auto rows = by_title();
    EXPECT_EQ(rows["框内一/审核不通过"]["reason"], "审核不通过；低俗内容");
    // The first frame was closed: the second work shows its own notice, not the first one's.
    EXPECT_EQ(rows["框内二/审核不通过"]["reason"], "审核不通过；侵权");
    EXPECT_EQ(rows["框内二/审核不通过"]["handling_status"], "已记录");
}

TEST_F(ViolationScanE2E, AVirtualListIsReadOnceUpToTheScanRange) {
    auto behaviour = account_.centre.behaviour();
    // Cards leave the page as the list scrolls, so a scan has to collect them on the way and
    // recognise those it has already seen.
    behaviour.virtual_window = 12;  // only the cards around the scroll position exist
    account_.centre.set_behaviour(behaviour);
    std::vector<CreatorWork> works;
    // Every tenth work is private, which makes 12 among 120. The two at 100 and 110 lie past the
    // limit and must not be counted.
    for (int i = 0; i < 120; ++i)
        works.push_back({"作品" + std::to_string(i), i % 10 == 0 ? "私密作品" : "已发布", at(i)});
    account_.centre.set_works(works);
    ScanTimings quick;
    // Shortens the pause between passes to keep the test quick; the other timings stay at their
    // defaults.
    quick.pass_pause = 150ms;
    auto result = scan({{"scan_range", "最近7天，最多100条"}}, quick);
    EXPECT_EQ(result.result, "巡检完成") << result.error;
    // Works 0, 10, ..., 90 lie within the first 100; each is stored once however often it was rendered.
    EXPECT_EQ(result.risk_count, 10);
    EXPECT_EQ(records_.all_records().size(), 10u);
    EXPECT_TRUE(logged("【甲】作品管理页已稳定加载，最多排查 100 条作品"));
    EXPECT_TRUE(logged("【甲】已排查 100 条作品，识别到 10 条异常状态"));
}

TEST_F(ViolationScanE2E, ALoginPageEndsAtOnceAndAListThatNeverLoadsIsTriedThreeTimes) {
    account_.centre.log_out();
    auto login = scan(Json::object());
    EXPECT_EQ(login.result, "巡检异常");
    EXPECT_EQ(login.error, "RuntimeError: 账号登录已失效，请在账号中心重新扫码登录");
    // Must be checked before the second scan, whose retries write this very text into the shared
    // log. A lost login cannot be cured by reloading, so no retry is expected.
    EXPECT_FALSE(logged("次加载被刷新"));
    EXPECT_TRUE(account_.browser_pids().empty());
    EXPECT_EQ(records_.scan_states()["甲"]["error"], login.error);

    auto behaviour = account_.centre.behaviour();
    // The account is still logged out from the first half. Dropping the cookie check gets the
    // browser past the login page to a list that never loads.
    behaviour.cookie_required = false;
    behaviour.list_loading_ms = -1;
    account_.centre.set_behaviour(behaviour);
    ScanTimings quick;
    quick.page_ready = 1s;  // the wait still lasts its floor of 5 s
    auto never = scan(Json::object(), quick);
    EXPECT_EQ(never.result, "巡检异常");
    EXPECT_EQ(never.error, "RuntimeError: 甲 的作品管理页加载超时");
    EXPECT_TRUE(logged("【甲】第 1 次加载被刷新或网络响应超时，正在重建独立浏览器会话后继续重试"));
    EXPECT_TRUE(logged("【甲】第 2 次加载被刷新或网络响应超时"));
    // The message announces another try, so only the first two failures write it. The third one
    // ends the scan with the error.
    EXPECT_FALSE(logged("第 3 次加载"));
    EXPECT_TRUE(account_.browser_pids().empty());
}

TEST_F(ViolationScanE2E, StopMidScanEndsStoppedWithNoBrowserLeft) {
    auto behaviour = account_.centre.behaviour();
    behaviour.list_loading_ms = -1;  // the work list never arrives: the scan waits on the page
    account_.centre.set_behaviour(behaviour);
    // Points to the service on the scanner thread's stack. It is set once the service exists and
    // cleared when the scan returns, so a null value tells the test that there is no scan left to
    // stop.
    std::atomic<ViolationMonitorService*> running{nullptr};
    std::atomic<bool> started{false};
    ViolationScanResult result;
    std::thread scanner([&] {
        ViolationMonitorService service(account_.dir, state_, records_, [&](const std::string& l) {
            if (l.find("开始违规巡检") != std::string::npos) started = true;
        });
        running = &service;
        result = service.scan_account(account(), Json::object());
        running = nullptr;
    });
    // Bounds the wait for the opening log line, so a scan that never starts cannot hang the test.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!started && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(4s);  // the browser is up and the page wait is polling
    auto stop_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(running.load());
    running.load()->stop();
    // The result is a plain variable written by the scanner thread, so it may be read only after
    // the join.
    scanner.join();
    // Measured from the stop to the end of the thread, so it includes closing the browser and not
    // just leaving the page wait.
    EXPECT_LT(std::chrono::steady_clock::now() - stop_at, 8s);
    EXPECT_EQ(result.result, "已停止") << result.error;
    EXPECT_EQ(result.risk_count, 0);
    // A stopped scan still writes its scan row, which lets the account show how its last scan
    // ended.
    EXPECT_EQ(records_.scan_states()["甲"]["result"], "已停止");
    EXPECT_TRUE(account_.browser_pids().empty());
}

}  // namespace
}  // namespace qv
