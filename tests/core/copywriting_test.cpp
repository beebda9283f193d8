/*
 * Checks the pool of captions from import to use: reading TXT, CSV and XLSX files, matching items
 * to an account and a video, handing them out by strategy, and writing them back as a workbook or
 * JSON. Python scripts serve as the independent side: they produce the expected shuffles and the
 * input files, and they read the exported workbook. A script's exit code is therefore asserted
 * before its output is used. The small helpers build items and targets and turn assignments into
 * one comparable line.
 */
#include "core/workbooks/copywriting.h"

#include <gtest/gtest.h>

#include <sstream>

#include "core/base/mersenne_twister.h"
#include "tests/support/peer_tools.h"

namespace qv {
namespace {

// The topic stays empty, so an item with a blank caption from this helper is unusable unless a
// test sets a topic itself.
CopywritingItem item(const std::string& caption, const std::string& account = "", const std::string& video = "") {
    return CopywritingItem{caption, "", account, video, "t"};
}

std::string captions(const std::vector<CopywritingAssignment>& got) {
    std::string out;
    // A target that got no item shows as "-", so it still takes its place in the line.
    for (const auto& a : got) out += (out.empty() ? "" : ",") + (a ? a->caption : std::string("-"));
    return out;
}

// The targets share one video, so in tables built with this helper the account alone tells them
// apart.
std::vector<CopywritingTarget> targets(std::initializer_list<const char*> accounts) {
    std::vector<CopywritingTarget> out;
    for (auto a : accounts) out.push_back({a, "/m/v.mp4"});
    return out;
}

// The reference generator is python3's random.Random(seed).shuffle; compare many lengths and seeds.
TEST(Copywriting, ShuffleMatchesTheReferenceGenerator) {
    test::TempDir dir;
    // Same values in the same order as the Python loop, since results are paired by position. They
    // cover a seed wider than 32 bits, the largest 32-bit one and a negative one, which Python
    // seeds by its absolute value.
    const std::vector<long long> seeds = {DEFAULT_COPYWRITING_SEED, 0, 1, (1LL << 40) + 5, -7, 4294967295LL};
    auto r = test::run_python(dir, R"(
import random
for seed in (20260805, 0, 1, 2**40 + 5, -7, 4294967295):
    for n in range(0, 61):
        x = list(range(n)); random.Random(seed).shuffle(x); print(" ".join(map(str, x)))
)");
    ASSERT_EQ(r.code, 0) << r.out;
    std::istringstream lines(r.out);
    for (long long seed : seeds) {
        for (int n = 0; n <= 60; ++n) {
            std::string expected;
            // A length of 0 prints an empty line, and it must be read as well or each later result
            // would be compared with the wrong line.
            std::getline(lines, expected);
            std::vector<int> x(n);
            for (int i = 0; i < n; ++i) x[i] = i;
            seeded_shuffle(x, seed);
            std::string got;
            for (int i = 0; i < n; ++i) got += (i ? " " : "") + std::to_string(x[i]);
            // Stops at the first difference, as one wrong draw usually spoils the lengths that
            // follow too.
            ASSERT_EQ(got, expected) << "seed " << seed << " n " << n;
        }
    }
}

TEST(Copywriting, AssignmentTables) {
    // Two items for anyone and one bound to account A. A always gets C, and its turns do not use
    // up a general item: targets A, B, A, B give C, G1, C, G2.
    const std::vector<CopywritingItem> mixed = {item("G1"), item("G2"), item("C", "A")};
    // With seven targets the shuffled order e3, e0, e2, e1, e4 starts again at e3, e0 and is not
    // shuffled anew.
    const std::vector<CopywritingItem> five = {item("e0"), item("e1"), item("e2"), item("e3"), item("e4")};
    struct Case {
        std::vector<CopywritingItem> pool;
        std::vector<CopywritingTarget> targets;
        // The per-account strategy keeps a separate place in the general items for each account,
        // so in A, B, D, B both B and D begin at G1 and the second B gets G2. The plain loop
        // shares one place among all accounts.
        std::string strategy;
        std::string expected;
    } cases[] = {
        {mixed, targets({"A", "B", "A", "B"}), "顺序循环", "C,G1,C,G2"},
        {mixed, targets({"A", "B", "D", "B"}), "按账号分别循环", "C,G1,G1,G2"},
        {mixed, targets({"A", "B", "A", "B"}), "指定账号/视频优先", "C,G1,C,G2"},
        {five, targets({"x", "x", "x", "x", "x"}), "随机不重复（不足时循环）", "e3,e0,e2,e1,e4"},
        {five, targets({"x", "x", "x", "x", "x", "x", "x"}), "随机不重复（不足时循环）", "e3,e0,e2,e1,e4,e3,e0"},
        {{item("e0"), item("e1"), item("e2")}, targets({"x", "x", "x"}), "随机不重复（不足时循环）", "e1,e0,e2"},
        // Only constrained items, none for B: B is served from all usable items in order.
        {{item("A1", "A"), item("A2", "A")}, targets({"B", "B", "B"}), "顺序循环", "A1,A2,A1"},
        // Unusable items (no caption, no topic) are never assigned; an empty pool gives empty assignments.
        {{item(""), item("  ")}, targets({"A", "B"}), "顺序循环", "-,-"},
        {{}, targets({"A"}), "顺序循环", "-"},
        // Two matches of one target alternate by the target's position among all targets.
        {{item("G"), item("V1", "", "a.mp4"), item("V2", "", "A.MP4")},
         {{"x", "/d/a.mp4"}, {"x", "/e/A.mp4"}},
         "顺序循环",
         "V1,V2"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(captions(assign_copywriting_items(c.pool, c.targets, c.strategy)), c.expected) << c.strategy;
    }
}

// An empty constraint fits any target, and when both are set both must hold. Videos compare by
// file name alone, across both kinds of slash and without regard to case. Accounts are trimmed but
// keep their case, so "A" does not fit "a".
TEST(Copywriting, ConstraintTest) {
    struct Case {
        CopywritingItem item;
        CopywritingTarget target;
        bool matches;
    } cases[] = {
        {item("c", "", "D:/素材/CLIP01.MP4"), {"a", "E:\\video\\clip01.mp4"}, true},
        {item("c", "", "clip01.mp4"), {"a", "/v/clip02.mp4"}, false},
        {item("c", " A "), {"A", "/v/x.mp4"}, true},
        {item("c", "A"), {"a", "/v/x.mp4"}, false},
        {item("c", "A", "x.mp4"), {"A", "/v/y.mp4"}, false},
        {item("c", "A", "X.MP4"), {"A", "/v/x.mp4"}, true},
    };
    for (const auto& c : cases) EXPECT_EQ(_matches_constraint(c.item, c.target), c.matches) << c.item.video;
}

// Other exception types pass through and fail the test, and the fallback text equals none of the
// expected messages.
std::string message_of(const std::filesystem::path& p) {
    try {
        load_copywriting_file(p);
    } catch (const CopywritingError& e) {
        return e.what();
    }
    return "<no error>";
}

TEST(Copywriting, ImportsTextFilesInEveryEncoding) {
    test::TempDir dir;
    // GB18030 and UTF-8 with a byte-order mark, written by the peer so that our decoder is not checked by itself.
    auto r = test::run_python(dir, R"(
import sys, os
d = sys.argv[1]
open(os.path.join(d, "gb.csv"), "wb").write("发布文案,标签,其他\n第一条,#甲 #乙,x\n\n\"带,逗号\",\"#丙\"\"\"\n只有文案\n".encode("gb18030"))
open(os.path.join(d, "bom.csv"), "wb").write("\ufeffCAPTION , Topics\r\n  c1 ,t1\r\n".encode("utf-8"))
open(os.path.join(d, "only_account.csv"), "wb").write("文案,话题,账号\n,,甲\n".encode("utf-8"))
open(os.path.join(d, "bad.csv"), "wb").write(b"\xff\xfe\xff\xff")
open(os.path.join(d, "bad.txt"), "wb").write(b"\x81")
open(os.path.join(d, "pool.txt"), "wb").write("第一\t#话题|账号A|v.mp4|多余|更多\n\n  \t\t账号B  \n||账号C\n".encode("gb18030"))
open(os.path.join(d, "pool.doc"), "wb").write(b"x")
)",
                              {dir.path().string()});
    ASSERT_EQ(r.code, 0) << r.out;

    auto gb = load_copywriting_file(dir / "gb.csv");
    // The blank line is skipped. A quoted comma stays in the caption, a doubled quote becomes one,
    // and the short last row gets an empty topic.
    ASSERT_EQ(gb.size(), 3u);
    EXPECT_EQ(gb[0], (CopywritingItem{"第一条", "#甲 #乙", "", "", "gb.csv"}));
    EXPECT_EQ(gb[1].caption, "带,逗号");
    EXPECT_EQ(gb[1].topic, "#丙\"");
    EXPECT_EQ(gb[2].caption, "只有文案");
    EXPECT_EQ(gb[2].topic, "");

    auto bom = load_copywriting_file(dir / "bom.csv");
    // The header is recognised despite the byte-order mark, the padding and the capitals.
    ASSERT_EQ(bom.size(), 1u);
    EXPECT_EQ(bom[0].caption, "c1");
    EXPECT_EQ(bom[0].topic, "t1");

    auto txt = load_copywriting_file(dir / "pool.txt");
    ASSERT_EQ(txt.size(), 3u);
    // TAB and "|" both separate fields, and the split stops after the third, so the rest stays in
    // the video field with its bars.
    EXPECT_EQ(txt[0], (CopywritingItem{"第一", "#话题", "账号A", "v.mp4|多余|更多", "pool.txt"}));
    EXPECT_EQ(txt[1].caption, "账号B");  // leading TABs vanish with the trim, so the account becomes the caption
    // A text line with nothing but an account is kept, whereas a table row like that is dropped,
    // as the next check shows.
    EXPECT_EQ(txt[2], (CopywritingItem{"", "", "账号C", "", "pool.txt"}));

    EXPECT_EQ(message_of(dir / "only_account.csv"), "文件中没有识别到有效的文案或话题。");
    EXPECT_EQ(message_of(dir / "bad.csv"), "CSV 编码无法识别，请另存为 UTF-8 或 GB18030。");
    // A lone 0x81 opens a two-byte character in GB18030 that never ends, and it is not valid UTF-8
    // either.
    EXPECT_EQ(message_of(dir / "bad.txt"), "TXT 编码无法识别，请另存为 UTF-8 或 GB18030。");
    EXPECT_EQ(message_of(dir / "pool.doc"), "仅支持 XLSX、CSV 和 TXT 文案文件。");
}

TEST(Copywriting, WorkbookImportAndExportRoundTrip) {
    test::TempDir dir;
    auto r = test::run_python(dir, R"(
import sys, os, openpyxl
d = sys.argv[1]
wb = openpyxl.Workbook(); ws = wb.active
ws.append(["Caption", "TOPIC", "指定视频", "备注", "文案"])
ws.append(["左", "#t", " a.mp4 ", "x", " 右 "])
ws.append([None, None, "b.mp4", "x", None])
ws.append([12, "#f", None, None, None])
wb.save(os.path.join(d, "in.xlsx"))
wb = openpyxl.Workbook(); ws = wb.active
ws.append(["文案", "话题", "账号"]); ws.append([None, None, "甲"])
wb.save(os.path.join(d, "only_account.xlsx"))
)",
                              {dir.path().string()});
    ASSERT_EQ(r.code, 0) << r.out;
    auto items = load_copywriting_file(dir / "in.xlsx");
    // Of three data rows, the one with just a video is dropped, as it has neither caption nor
    // topic.
    ASSERT_EQ(items.size(), 2u);
    // The rightmost column naming a field wins ("文案" over "Caption").
    EXPECT_EQ(items[0], (CopywritingItem{"右", "#t", "", "a.mp4", "in.xlsx"}));
    EXPECT_EQ(items[1].caption, "");  // the number under "Caption" loses to the empty "文案" cell
    EXPECT_EQ(items[1].topic, "#f");
    EXPECT_EQ(message_of(dir / "only_account.xlsx"), "文件中没有识别到有效的文案或话题。");

    std::vector<CopywritingItem> pool = {{" 一 ", "#a #b", "甲", "v.mp4", "AI"}, {"二", "", "", "", "批量导入"}};
    auto out = export_copywriting_xlsx(dir / "out.xlsx", pool);
    // An independent reader checks the sheet, because a mistake shared by our writer and reader
    // would cancel out in a round trip.
    r = test::run_python(dir, R"(
import sys, openpyxl
wb = openpyxl.load_workbook(sys.argv[1]); ws = wb.active
assert ws.title == "文案池"
assert [c.value for c in ws[1]] == ["文案", "话题", "指定账号", "指定视频", "来源"]
assert [c.value for c in ws[2]] == ["一", "#a #b", "甲", "v.mp4", "AI"], [c.value for c in ws[2]]
assert ws.freeze_panes == "A2"
assert [ws.column_dimensions[c].width for c in "ABCDE"] == [54, 34, 22, 34, 20]
print("ok")
)",
                         {out.string()});
    EXPECT_EQ(r.code, 0) << r.out;
    auto again = load_copywriting_file(out);
    ASSERT_EQ(again.size(), 2u);
    // The source is not restored from its column: "AI" was exported, but an imported item takes
    // the name of the file it came from.
    EXPECT_EQ(again[0], (CopywritingItem{"一", "#a #b", "甲", "v.mp4", "out.xlsx"}));
}

TEST(Copywriting, JsonFormKeepsKeyOrderAndText) {
    std::vector<CopywritingItem> pool = {{"文案", "#话题", "", "", "批量导入"}};
    auto text = items_to_json(pool);
    // The text must be stored as plain UTF-8 and not as escape codes, with a space after the
    // colon.
    EXPECT_NE(text.find("\"caption\": \"文案\""), std::string::npos) << text;
    EXPECT_LT(text.find("caption"), text.find("source"));
    auto back = nlohmann::ordered_json::parse(text).get<std::vector<CopywritingItem>>();
    EXPECT_EQ(back, pool);
    // Missing keys fall back to defaults, so a stored item with just a caption still loads.
    EXPECT_EQ(nlohmann::ordered_json::parse(R"({"caption":"x"})").get<CopywritingItem>().source, "批量导入");
}

}  // namespace
}  // namespace qv
