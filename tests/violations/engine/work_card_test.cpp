// Reading cards: classification, the work key, the date on the card, the scan range, error kinds, the notice
// summary and the evidence folder name.
#include <gtest/gtest.h>

#include "core/devtools/devtools_error.h"
#include "core/store/json_store.h"
#include "tests/support/peer_tools.h"
#include "violations/engine/violation_monitor_service.h"
#include "violations/engine/work_card.h"

namespace qv {
namespace {

// Checks the text rules that turn what a creator page shows into a violation record, then two
// account scans that must end early with a reported error. Tables of input and expected output
// drive the parsing tests, and most failures print the input concerned. Classification, key and
// date are each tested alone; card_record is then checked against the same work_key, so the title
// and date it derives must be exactly the ones that enter the key. The scan tests use a fresh
// store and database in a temporary folder, so whatever the database holds afterwards was written
// by that scan.
TEST(ClassifyRisk, EveryMarkerAndThePriority) {
    struct Case {
        const char* text;
        const char* type;  // "" when not risky
        const char* marker;
    } cases[] = {
        {"审核不通过", "审核不通过", "审核不通过"},
        {"作品未通过审核", "审核不通过", "未通过审核"},
        {"禁止播放", "禁止播放", "禁止播放"},
        {"该作品无法播放", "禁止播放", "无法播放"},
        {"违规下架", "明确违规下架", "违规下架"},
        {"违规作品", "明确违规下架", "违规作品"},
        {"已下架", "明确违规下架", "已下架"},
        {"减少作品推荐", "减少推荐", "减少作品推荐"},
        {"减少推荐", "减少推荐", "减少推荐"},
        {"流量减少", "流量减少", "流量减少"},
        {"流量受限", "流量减少", "流量受限"},
        {"限制自己可见", "仅自己可见", "限制自己可见"},
        {"仅自己可见", "仅自己可见", "仅自己可见"},
        {"私密作品", "私密", "私密作品"},
        {"已设为私密", "私密", "已设为私密"},
        {"私密", "私密", "私密"},
        {"私密\n我的标题 审核不通过", "审核不通过", "审核不通过"},  // a higher type anywhere on the card wins
        {"仅\n自己可见", "", ""},                                     // white space breaks a marker
        {"审核\t\n  不通过", "", ""},
        {"已发布", "", ""},
        {"审核中", "", ""},
    };
    for (auto& c : cases) {
        auto m = classify_risk(c.text);
        // An empty expected type means no match, and the row ends here because m holds nothing to
        // read.
        if (!*c.type) {
            EXPECT_FALSE(m) << c.text;
            continue;
        }
        // Stops the test on a missing match, since the next lines dereference m.
        ASSERT_TRUE(m) << c.text;
        EXPECT_EQ(m->risk_type, c.type) << c.text;
        // The reason quotes the wording found on the page, not the type: 流量受限 is filed as 流量减少,
        // but its reason reads 页面检测到“流量受限”.
        EXPECT_EQ(m->reason, std::string("页面检测到“") + c.marker + "”") << c.text;
    }
}

TEST(WorkCard, KeyDateRangeAndRecord) {
    test::TempDir dir;
    // The key checked against the system's sha1sum.
    auto r = test::run_command("printf '%s' '甲|标题|2026-05-01 08:30|https://x/a' | sha1sum");
    EXPECT_EQ(work_key("甲", "标题", "2026-05-01 08:30", "https://x/a?b=1&c=2"), r.out.substr(0, 40));
    // A changed query must not make a known work look new, even when no date was read.
    EXPECT_EQ(work_key("甲", "标题", "", "https://x/a?1"), work_key("甲", "标题", "", "https://x/a?2"));
    // The account is part of the key, so equal titles and links under two accounts stay separate
    // works.
    EXPECT_NE(work_key("甲", "标题", "", "https://x/a"), work_key("乙", "标题", "", "https://x/a"));

    struct Date {
        const char* text;
        const char* found;
    } dates[] = {{"发布于 2026年5月1日 08:30 播放 3", "2026年5月1日 08:30"},
                 {"2026/5/1 8:30", "2026/5/1 8:30"},
                 {"x 2026-05-01\n其他", "2026-05-01"},
                 {"2026.05.02 12:30:00", "2026.05.02 12:30"},
                 {"1999-05-01 没有", ""},
                 {"播放 2026", ""}};
    // The date comes back as the card writes it, without padding: 8:30 stays 8:30. Seconds are
    // cut, a date without a time is accepted, and a year standing alone gives nothing.
    for (auto& d : dates) EXPECT_EQ(card_publish_time(d.text), d.found) << d.text;

    // The limit is the number after 最多, not the number of days: 7 days and 100 works give 100.
    EXPECT_EQ(scan_limit("最近7天，最多100条"), 100);
    EXPECT_EQ(scan_limit("全部作品（不推荐）"), 5000);
    EXPECT_EQ(scan_limit("最近30天，最多200条"), 200);
    // Empty or unknown ranges fall back to 200, the same limit as the 30-day choice.
    EXPECT_EQ(scan_limit(""), 200);
    EXPECT_EQ(scan_limit("随便"), 200);

    ScanAccount who{"甲", "ks1", "一组"};
    // The four values are the card's text, title, status and link. With no title given, the first
    // usable line of the text is taken and trimmed: 置顶 and 短 are passed over and 第一行标题 remains.
    // With no status given, the whole text is kept untrimmed as raw_status.
    auto rec = card_record({"置顶\n 短 \n  第一行标题  \n审核不通过\n2026-05-01 08:30", "", "", ""}, who);
    EXPECT_EQ(rec["work_title"], "第一行标题");
    EXPECT_EQ(rec["publish_time"], "2026-05-01 08:30");
    EXPECT_EQ(rec["raw_status"], "置顶\n 短 \n  第一行标题  \n审核不通过\n2026-05-01 08:30");
    EXPECT_EQ(rec["account_group"], "一组");
    EXPECT_EQ(rec["kuaishou_id"], "ks1");
    EXPECT_EQ(rec["work_key"], work_key("甲", "第一行标题", "2026-05-01 08:30", ""));
    auto titled = card_record({"ab", "标题", "私密 查看详情", "http://h/w?x"}, who);
    EXPECT_EQ(titled["work_title"], "标题");
    EXPECT_EQ(titled["raw_status"], "私密 查看详情");
    // Neither line is long enough to serve as a title, so a fixed placeholder is used.
    EXPECT_EQ(card_record({"ab\ncd", "", "", ""}, who)["work_title"], "无作品描述");
}

TEST(WorkCard, TransientErrorsAndTypeNames) {
    using K = DevToolsError::Kind;
    struct Case {
        DevToolsError error;
        const char* type;
        bool transient;
    } cases[] = {
        {{K::Disconnected, "WebSocket closed"}, "PageDisconnectedError", true},
        {{K::Detached, "target crashed"}, "PageDisconnectedError", true},
        {{K::Protocol, "Execution context was destroyed."}, "PageContextLostError", true},
        {{K::Protocol, "Cannot find context with specified id"}, "PageContextLostError", true},
        {{K::Protocol, "Could not find node with given id"}, "StaleElementError", true},
        {{K::Action, "页面上下文已失效：元素已不在当前页面中（页面被刷新或跳转）"}, "ElementActionError", true},
        {{K::Action, "元素已从页面移除，无法点击"}, "StaleElementError", true},
        {{K::NotFound, "页面上没有找到元素：x"}, "ElementNotFoundError", false},
        {{K::Timeout, "no reply"}, "PageTimeoutError", false},
        {{K::Cancelled, "操作已取消"}, "CancelledError", false},
    };
    // The kind alone does not settle the name: two Action errors get different names because of
    // their messages, and so do the Protocol errors. Missing elements, timeouts and cancellation
    // are not transient.
    for (auto& c : cases) {
        EXPECT_EQ(error_type_name(c.error), c.type) << c.error.what();
        EXPECT_EQ(is_transient_page_error(c.error), c.transient) << c.error.what();
    }
    // A plain runtime_error carries nothing but its message, so the wording has to decide.
    EXPECT_TRUE(is_transient_page_error(std::runtime_error("Target Closed by peer")));
    EXPECT_FALSE(is_transient_page_error(ScanError("甲 的作品管理页加载超时")));
    // ScanError is reported under the general name RuntimeError, while a store error keeps its own
    // name.
    EXPECT_EQ(error_text(ScanError("x")), "RuntimeError: x");
    EXPECT_EQ(error_text(ViolationStoreError("db")), "ViolationStoreError: db");
}

TEST(ReviewSummary, Sections) {
    struct Case {
        const char* text;
        const char* fallback;
        const char* summary;
    } cases[] = {
        {"作品审核通知\n审核结果：审核不通过\n违规原因\n画面\n低俗内容 画面\n修改建议\n体验调研", "", "审核不通过；低俗内容"},
        {"作品审核通知\n审核结果\n仅自己可见\n违规原因\n低\n俗\n修改建议：请修改", "", "仅自己可见；低俗"},
        {"审核结果：\n减少推荐\n违规原因\n低\n俗\n画面\n你是否已了解", "", "减少推荐；低俗"},
        {"作品审核通知\n审核结果 | 审核不通过", "x", "审核不通过"},
        {"违规原因：引人不适 文案\n修改建议", "", "引人不适"},
        {"没有任何段落", "  页面检测到“私密”  ", "页面检测到“私密”"},
        {"", "", ""},
        {"审核结果\n违规原因\n修改建议", "备用", "备用"},
    };
    // The summary is the verdict and the reason joined by “；”. In the second row the verdict
    // stands on the line after its heading, 低 and 俗 are joined into 低俗, and 修改建议 ends the reason.
    // Labels such as 画面 and 文案 are dropped. The fallback, trimmed, is used only when neither part
    // is found, as with headings that have nothing under them.
    for (auto& c : cases) EXPECT_EQ(extract_review_summary(c.text, c.fallback), c.summary) << c.text;
}

TEST(Evidence, FolderNamesStayOneFolderInsideTheEvidenceRoot) {
    struct Case {
        const char* name;
        const char* folder;
    } cases[] = {{"账号A", "账号A"}, {"a/b?c", "a_b_c"},   {"<>:\"/\\|?*", "_________"},
                 {".", "_"},       {"..", "__"},       {"", "_"},
                 {"a\nb\x7f", "a_b_"}, {"..x", "..x"}};
    // Forbidden and control characters are replaced one for one, so nine of them give nine
    // underscores. The names "." and ".." would mean the root itself or its parent, and an empty
    // name would also land in the root; "..x" is an ordinary name and stays.
    for (auto& c : cases) EXPECT_EQ(evidence_folder_name(c.name), c.folder) << c.name;
}

TEST(ViolationScan, SkipsAnAccountWithAPublishingJobAndWritesNothing) {
    test::TempDir dir;
    JsonStore store(dir / "state.json");
    ViolationRecordStore records(dir / "v.db");
    std::vector<std::string> lines;
    // The first callback collects the log lines; the second reports a publishing job for 甲 only.
    ViolationMonitorService service(dir.path(), store, records, [&](const std::string& l) { lines.push_back(l); },
                                    [](const std::string& name) { return name == "甲"; });
    Account account;
    account.name = "甲";
    account.profile_dir = (dir / "profile").string();
    auto result = service.scan_account(account, {});
    EXPECT_EQ(result.result, "巡检异常");
    EXPECT_NE(result.error.find("有排队或执行中的发布任务"), std::string::npos) << result.error;
    ASSERT_EQ(lines.size(), 1u);
    // rfind with position 0 tests the prefix: the line must begin with the account's name.
    EXPECT_EQ(lines[0].rfind("【甲】", 0), 0u);
    // This refusal leaves no scan state, unlike the proxy refusal in the next test, which is
    // stored as 巡检异常.
    EXPECT_TRUE(records.scan_states().empty());
    // A refused account must not stay listed as being scanned.
    EXPECT_FALSE(active_violation_scans().contains("甲"));
}

TEST(ViolationScan, RefusesToStartBehindAProxyThatIsGone) {
    test::TempDir dir;
    JsonStore store(dir / "state.json");
    ViolationRecordStore records(dir / "v.db");
    ViolationMonitorService service(dir.path(), store, records, [](const std::string&) {});
    Account account;
    account.name = "乙";
    account.profile_dir = (dir / "profile").string();
    account.port = 1;
    // The store is new and holds no proxy, so this id cannot be resolved.
    account.proxy_id = "deleted-proxy";
    auto result = service.scan_account(account, {});
    EXPECT_EQ(result.result, "巡检异常");
    EXPECT_NE(result.error.find("已阻止使用本机直连"), std::string::npos) << result.error;
    EXPECT_EQ(records.scan_states().at("乙")["result"], "巡检异常");
    // The profile folder is still missing, so the scan stopped before creating anything there.
    EXPECT_FALSE(std::filesystem::exists(dir / "profile"));
}

}  // namespace
}  // namespace qv
