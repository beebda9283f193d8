// Task workbooks: reading peer-made workbooks, generation, the two edits and the row emptying, each checked by
// openpyxl (and LibreOffice for the generated file) rather than by our own reader alone.
#include "core/workbooks/task_service.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/xlsx/workbook.h"
#include "tests/support/peer_tools.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace std::chrono;

// Only the name is set, since the expected workbooks and splits below depend on nothing else of
// the account.
Account account(const std::string& name) {
    Account a;
    a.name = name;
    return a;
}

// Catches every standard exception, whatever its type, because these tests compare the message
// text.
template <class Fn>
std::string message_of(Fn&& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no error>";
}

// Reading: emptied rows keep their ids, column B alone decides, extra headers are carried, types are kept;
// the same workbook after a round through LibreOffice (cached formula results) reads the same.
TEST(TaskService, ReadsPeerWorkbooksWithStableRowIds) {
    test::TempDir dir;
    TaskService service(dir.path());
    auto made = service.task_dir / "made.xlsx";
    // A row's id is its sheet row minus 2. Rows 4, 7 and 8 therefore come back as ids 2, 5 and 6,
    // while rows 2, 3, 5 and 6 drop out because column B is empty, 0 or an empty formula result.
    auto r = test::run_python(dir, R"PY(
import sys, datetime, openpyxl
wb = openpyxl.Workbook(); ws = wb.active
ws.append(["快手昵称", "视频/图片路径(必填)", "视频/图片描述(非必填)", "发布时间", "额外", "额外"])
ws.append([None, None])                                  # row 2 emptied in place
ws["A3"] = "甲"                                          # row 3: no media
ws.append(["甲", "/v/1.mp4", 12, datetime.datetime(2026, 8, 10, 9, 1), "左", "右"])   # row 4
ws.append(["乙", 0, "x"])                                 # row 5: the number 0 is empty
ws.append(["乙", '=""', "x"])                             # row 6: formula with an empty result
ws.append([None, "/v/2.mp4", True, "立即发布"])            # row 7: no nickname, still a row
ws.append(["  乙 ", "/v/3.mp4", 1.5])                     # row 8
wb.save(sys.argv[1])
)PY",
                              {made.string()});
    // Stops the test with the script's output, since nothing after this makes sense without the
    // workbook.
    ASSERT_EQ(r.code, 0) << r.out;
    // Written by LibreOffice itself: rich text runs, a date, formulas with cached results, emptied rows.
    auto fods = dir / "calc.fods";
    // The repeated empty row takes up sheet rows 2 and 3, so 甲 lands on row 4. The 乙 row after it
    // has a formula with an empty result as its media path.
    std::ofstream(fods) << R"FODS(<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0" xmlns:number="urn:oasis:names:tc:opendocument:xmlns:datastyle:1.0" xmlns:of="urn:oasis:names:tc:opendocument:xmlns:of:1.2" office:version="1.2" office:mimetype="application/vnd.oasis.opendocument.spreadsheet">
<office:automatic-styles>
<style:style style:name="T1" style:family="text"><style:text-properties fo:font-weight="bold"/></style:style>
<number:date-style style:name="N1"><number:year number:style="long"/><number:text>-</number:text><number:month number:style="long"/><number:text>-</number:text><number:day number:style="long"/><number:text> </number:text><number:hours number:style="long"/><number:text>:</number:text><number:minutes number:style="long"/></number:date-style>
<style:style style:name="ce1" style:family="table-cell" style:data-style-name="N1"/>
</office:automatic-styles>
<office:body><office:spreadsheet><table:table table:name="任务">
<table:table-row><table:table-cell office:value-type="string"><text:p>快手昵称</text:p></table:table-cell><table:table-cell office:value-type="string"><text:p>视频/图片路径(必填)</text:p></table:table-cell><table:table-cell office:value-type="string"><text:p>视频/图片描述(非必填)</text:p></table:table-cell><table:table-cell office:value-type="string"><text:p>发布时间</text:p></table:table-cell><table:table-cell office:value-type="string"><text:p>数量</text:p></table:table-cell></table:table-row>
<table:table-row table:number-rows-repeated="2"><table:table-cell table:number-columns-repeated="5"/></table:table-row>
<table:table-row><table:table-cell office:value-type="string"><text:p>甲</text:p></table:table-cell><table:table-cell office:value-type="string"><text:p>/v/1.mp4</text:p></table:table-cell><table:table-cell office:value-type="string"><text:p>富<text:span text:style-name="T1">文本</text:span>描述</text:p></table:table-cell><table:table-cell table:style-name="ce1" office:value-type="date" office:date-value="2026-08-10T09:01:00"><text:p>2026-08-10 09:01</text:p></table:table-cell><table:table-cell table:formula="of:=2*21" office:value-type="float" office:value="42"><text:p>42</text:p></table:table-cell></table:table-row>
<table:table-row><table:table-cell office:value-type="string"><text:p>乙</text:p></table:table-cell><table:table-cell table:formula="of:=&quot;&quot;" office:value-type="string" office:string-value=""><text:p/></table:table-cell></table:table-row>
</table:table></office:spreadsheet></office:body></office:document>
)FODS";
    // A folder of its own, because the converted made.xlsx has the same file name as its source.
    auto lo_dir = dir / "lo";
    fs::create_directories(lo_dir);
    auto conv = test::libreoffice_convert(dir, {made, fods}, lo_dir);
    // The output files are checked rather than an exit code, and the converter's own output is
    // printed if one is absent.
    ASSERT_TRUE(fs::exists(lo_dir / "made.xlsx")) << conv.out;
    ASSERT_TRUE(fs::exists(lo_dir / "calc.xlsx")) << conv.out;
    auto calc = TaskService::read_task(lo_dir / "calc.xlsx");
    ASSERT_EQ(calc.size(), 1u);
    // Sheet row 4 minus 2; the empty rows above still count.
    EXPECT_EQ(calc[0]["__task_row_index"], 2);
    EXPECT_EQ(calc[0]["视频/图片描述(非必填)"], "富文本描述");
    // A date-time cell keeps its type, and reads as its text wherever a cell is read as text.
    EXPECT_EQ(calc[0]["发布时间"], date_time_value("2026-08-10 09:01:00"));
    EXPECT_EQ(cell_text(calc[0]["发布时间"]), "2026-08-10 09:01:00");
    EXPECT_EQ(TaskRowView(calc[0]).publish_time(), "2026-08-10 09:01:00");
    // The cached result of =2*21 is read, not the formula text.
    EXPECT_EQ(calc[0]["数量"], 42);

    // openpyxl stores the formula in row 6 without a result and LibreOffice stores one with it;
    // both must lead to the same three rows.
    for (const auto& path : {made, lo_dir / "made.xlsx"}) {
        auto rows = TaskService::read_task(path);
        ASSERT_EQ(rows.size(), 3u) << path;
        EXPECT_EQ(rows[0]["__task_row_index"], 2);
        EXPECT_EQ(rows[0]["__task_excel_row"], 4);
        EXPECT_EQ(rows[0]["视频/图片描述(非必填)"], 12);
        EXPECT_EQ(rows[0]["发布时间"], date_time_value("2026-08-10 09:01:00"));
        EXPECT_EQ(rows[0]["额外"], "右");  // the rightmost of two equal headers wins
        // No nickname reads as null, not as empty text.
        EXPECT_TRUE(rows[1]["快手昵称"].is_null());
        EXPECT_EQ(rows[1]["视频/图片描述(非必填)"], true);
        EXPECT_EQ(rows[2]["快手昵称"], "  乙 ");  // not trimmed
        EXPECT_EQ(rows[2]["视频/图片描述(非必填)"], 1.5);
        // The total is the highest id plus one, 6 + 1 = 7, and not the number of rows returned, so
        // ids keep their meaning after rows are emptied.
        EXPECT_EQ(task_rows_total(rows), 7);
        // Names are collected trimmed and once each, and the row without a nickname adds none.
        EXPECT_EQ(TaskService::account_names_from_rows(rows), (std::vector<std::string>{"甲", "乙"}));
    }
    // Both sides are trimmed before comparing: " 乙" finds the cell holding "  乙 ".
    EXPECT_EQ(service.account_row_indices(made, " 乙"), (std::vector<long long>{6}));

    // A header-only workbook; a spreadsheet owner file that is not listed and not read.
    auto header_only = service.task_dir / "empty.xlsx";
    {
        auto wb = xlsx::Workbook::create();
        wb.active_sheet().set_value(1, 1, std::string("快手昵称"));
        wb.active_sheet().set_value(1, 2, std::string("视频/图片路径(必填)"));
        wb.save(header_only);
    }
    EXPECT_TRUE(TaskService::read_task(header_only).empty());
    // No rows means no highest id, and the total is 0.
    EXPECT_EQ(task_rows_total({}), 0);
    fs::copy_file(made, service.task_dir / "~$made.xlsx");
    fs::create_directories(service.task_dir / "sub");
    // Listing stays in the task folder itself: neither this copy in a subfolder nor the text file
    // may appear.
    fs::copy_file(made, service.task_dir / "sub" / "inner.xlsx");
    std::ofstream(service.task_dir / "notes.txt") << "x";
    EXPECT_EQ(service.task_files(), (std::vector<fs::path>{header_only, made}));
    EXPECT_EQ(message_of([&] { TaskService::read_task(service.task_dir / "~$made.xlsx"); }),
              "Excel 临时锁文件不是任务表格。");
}

// The fallback is used when the id is absent, null or not a number. A negative result becomes 0,
// even when it comes from the fallback, as with null and -4. Text is trimmed and 3.9 is cut to 3.
TEST(TaskService, TaskRowIndexFallbacks) {
    struct Case {
        TaskRow row;
        long long fallback;
        long long expected;
    } cases[] = {
        {TaskRow::object(), 7, 7},
        {TaskRow{{"__task_row_index", -3}}, 5, 0},
        {TaskRow{{"__task_row_index", "x"}}, 2, 2},
        {TaskRow{{"__task_row_index", nullptr}}, -4, 0},
        {TaskRow{{"__task_row_index", " 12 "}}, 0, 12},
        {TaskRow{{"__task_row_index", 3.9}}, 0, 3},
    };
    for (const auto& c : cases) EXPECT_EQ(task_row_index(c.row, c.fallback), c.expected) << c.row.dump();
    // Two rows, but the highest id is 4, so the total is 5.
    EXPECT_EQ(task_rows_total({TaskRow{{"__task_row_index", 2}}, TaskRow{{"__task_row_index", 4}}}), 5);
}

TEST(TaskService, ScanAndSplit) {
    test::TempDir dir;
    auto folder = dir / "素材";
    // The extensions mix upper and lower case, and two videos lie in nested folders, one of them
    // beside a picture that has to be left out.
    for (auto p : {"b.MP4", "A.mov", "notes.txt", "z/1.mp4", "a/x/2.mkv", "a/x/skip.jpg"}) {
        fs::create_directories((folder / p).parent_path());
        std::ofstream(folder / p) << "x";
    }
    auto files = TaskService::scan_videos(folder);
    std::vector<std::string> expected;
    // Files directly in the folder come before those in its subfolders, so b.MP4 precedes
    // a/x/2.mkv.
    for (auto p : {"A.mov", "b.MP4", "a/x/2.mkv", "z/1.mp4"}) expected.push_back((folder / p).string());
    EXPECT_EQ(files, expected);
    EXPECT_EQ(message_of([&] { TaskService::scan_videos(dir / "missing"); }), "素材文件夹不存在。");

    // The remainder goes to the first accounts, one file each: 10 files for 3 accounts is 3 each
    // with 1 left, hence 4, 3, 3. An account that gets nothing still appears, with an empty list.
    struct Case {
        int files, accounts;
        std::vector<size_t> sizes;
    } cases[] = {{10, 3, {4, 3, 3}}, {2, 3, {1, 1, 0}}, {6, 2, {3, 3}}};
    for (const auto& c : cases) {
        std::vector<std::string> list;
        // File names are single digits, so the length of the joined text equals the number of
        // files handed out.
        for (int i = 0; i < c.files; ++i) list.push_back(std::to_string(i));
        std::vector<Account> accounts;
        for (int i = 0; i < c.accounts; ++i) accounts.push_back(account("a" + std::to_string(i)));
        auto split = TaskService::distribute(list, accounts);
        std::vector<size_t> sizes;
        std::string order;
        for (auto& [name, own] : split) {
            sizes.push_back(own.size());
            for (auto& f : own) order += f;
        }
        EXPECT_EQ(sizes, c.sizes);
        EXPECT_EQ(order.size(), static_cast<size_t>(c.files));  // contiguous slices, in order
    }
    EXPECT_EQ(message_of([] { TaskService::distribute({"x"}, {}); }), "至少选择一个账号。");
}

// A blank task name is replaced by the account's name, or by the first account and the number of
// accounts. Characters not allowed in file names, the tab included, become underscores after
// trimming. A name made up of dots and spaces is refused.
TEST(TaskService, TaskNames) {
    test::TempDir dir;
    TaskService service(dir.path());
    struct Case {
        std::string task_name;
        std::vector<std::string> accounts;
        std::string expected;  // file name or message
    } cases[] = {
        {"", {"甲"}, "甲.xlsx"},
        {" a:b? ", {"甲"}, "a_b_.xlsx"},
        {"", {"甲", "乙", "丙"}, "甲等3个账号.xlsx"},
        {" . . ", {"甲"}, "任务名称不能只包含文件名禁用字符。"},
        {"a\tb", {"甲"}, "a_b.xlsx"},
    };
    for (const auto& c : cases) {
        TaskGeneration g;
        for (auto& n : c.accounts) g.accounts.push_back(account(n));
        g.task_name = c.task_name;
        // The file list is given directly, so generation needs no media folder and these paths
        // need not exist.
        g.scanned_files = std::vector<std::string>{"/v/1.mp4", "/v/2.mp4", "/v/3.mp4"};
        std::string got;
        // File name and error message end up in the same variable, so one table can hold both
        // outcomes.
        try {
            got = service.generate(g).begin()->second.filename().string();
        } catch (const std::exception& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.expected) << c.task_name;
    }
    // The first case above already created 甲.xlsx and this request leads to the same name. The
    // existing file must stay as it is, byte for byte.
    TaskGeneration again;
    again.accounts = {account("甲")};
    again.scanned_files = std::vector<std::string>{"/v/9.mp4"};
    auto before = test::read_file(service.task_dir / "甲.xlsx");
    EXPECT_EQ(message_of([&] { service.generate(again); }), "任务“甲”已经存在。请更换任务名称，或先删除原任务。");
    EXPECT_EQ(test::read_file(service.task_dir / "甲.xlsx"), before);
    again.scanned_files = std::vector<std::string>{};
    // A name not used yet, so the refusal comes from the empty file list and not from an existing
    // task.
    again.task_name = "新";
    EXPECT_EQ(message_of([&] { service.generate(again); }), "所选文件夹及子文件夹内没有可发布的视频。");
}

// A generated workbook as openpyxl sees it: headers, bold, both lists (the full-width comma item whole), frozen
// pane, autofilter, widths; rows, music, pool captions and timed slots per account.
TEST(TaskService, GeneratedWorkbookOpensInPeers) {
    test::TempDir dir;
    TaskService service(dir.path());
    // A fixed clock makes the timed slots in the expected output independent of the real date.
    service.clock = [] { return local_days{year{2026} / 8 / 5} + hours{9} + minutes{30}; };
    TaskGeneration g;
    g.accounts = {account("甲"), account("乙")};
    g.scanned_files = std::vector<std::string>{"/v/1.mp4", "/v/2.mp4", "/v/3.mp4", "/v/4.mp4", "/v/5.mp4", "/v/6.mp4"};
    // The last key is not a column header, and its value must not show up in the sheet. The
    // placeholder "定时发布" is what the timed slots replace.
    g.defaults = json{{"视频/图片描述(非必填)", "默认描述"},
                      {"视频/图片话题(非必填)", "#默认"},
                      {"关联热点(非必填)", "热点"},
                      {"发布时间", "定时发布"},
                      {"不是表头", "x"}};
    // Names are trimmed and blank ones dropped, which leaves X and Y to alternate down the rows.
    g.music_names = std::vector<std::string>{" X ", "", "Y"};
    // The pool's one item is tied to 乙 but, with no generic item, serves every row; its missing topic empties
    // the defaults' topic.
    g.copywriting_items = std::vector<CopywritingItem>{{"只有描述", "", "乙", "", "t"}};
    g.task_settings = json{{"publish_mode", "定时发布"}, {"timed_hour_counts", {{"9", 2}, {"12", 1}}}};
    auto made = service.generate(g);
    // The result maps the task name to the path of its workbook; with several accounts there is
    // still one workbook.
    ASSERT_EQ(made.begin()->first, "甲等2个账号");
    auto path = made.begin()->second;

    // The script checks the structure and then prints the data rows, separated by "|", for the
    // comparison below. With six files the filter range ends at row 7, the header plus six.
    auto r = test::run_python(dir, R"PY(
import sys, openpyxl
wb = openpyxl.load_workbook(sys.argv[1]); ws = wb.active
assert ws.title == "Sheet"
headers = [c.value for c in ws[1]]
assert headers == ["快手昵称", "视频/图片路径(必填)", "视频/图片描述(非必填)", "视频/图片话题(非必填)", "封面路径(非必填)", "PK封面路径(非必填)", "音乐", "作者服务(非必填)", "小程序/商品/任务(非必填)", "关联热点(非必填)", "作者声明(非必填)", "添加地点(非必填)", "发布时间"], headers
assert all(c.font.b for c in ws[1])
dvs = {str(d.sqref): d for d in ws.data_validations.dataValidation}
assert set(dvs) == {"H2:H2000", "K2:K2000"}, set(dvs)
assert dvs["H2:H2000"].formula1 == '"不挂载,关联小程序,关联商品,关联推广任务,关联变现任务"'
k = dvs["K2:K2000"]
assert k.formula1 == '"无需添加作者声明,内容由AI生成,内容为个人观点或见解,内容含营销推广信息,虚构演绎，仅供娱乐"', k.formula1
assert k.formula1.strip('"').split(",")[-1] == "虚构演绎，仅供娱乐"
for d in dvs.values():
    assert d.allow_blank and d.showErrorMessage and d.errorStyle == "stop"
    assert d.errorTitle == "无效选项" and d.error == "请从下拉选项中选择。"
assert ws.freeze_panes == "A2"
assert ws.auto_filter.ref == "A1:M7", ws.auto_filter.ref
widths = [ws.column_dimensions[c].width for c in "ABCDEFGHIJKLM"]
assert widths == [16, 52, 30, 26, 32, 32, 16, 22, 42, 24, 28, 34, 24], widths
rows = [[c.value for c in row] for row in ws.iter_rows(min_row=2, values_only=False)]
for row in rows: print("|".join("" if v is None else str(v) for v in row))
)PY",
                              {path.string()});
    ASSERT_EQ(r.code, 0) << r.out;
    // The six files split into three per account. Music runs on across accounts, so 乙 starts with
    // Y, while the timed slots start again: both accounts get 12:01 today, then 09:01 and 09:30
    // tomorrow.
    EXPECT_EQ(r.out,
              "甲|/v/1.mp4|只有描述||||X|||热点|||2026-08-05 12:01\n"
              "甲|/v/2.mp4|只有描述||||Y|||热点|||2026-08-06 09:01\n"
              "甲|/v/3.mp4|只有描述||||X|||热点|||2026-08-06 09:30\n"
              "乙|/v/4.mp4|只有描述||||Y|||热点|||2026-08-05 12:01\n"
              "乙|/v/5.mp4|只有描述||||X|||热点|||2026-08-06 09:01\n"
              "乙|/v/6.mp4|只有描述||||Y|||热点|||2026-08-06 09:30\n");

    auto lo_dir = dir / "lo";
    fs::create_directories(lo_dir);
    // The filter options ask for a comma (44) as separator, a double quote (34) around text and
    // UTF-8 (76). The search below needs the comma and the UTF-8 text.
    auto conv = test::libreoffice_convert(dir, {path}, lo_dir, "csv:Text - txt - csv (StarCalc):44,34,76");
    auto csv = lo_dir / (path.stem().string() + ".csv");
    ASSERT_TRUE(fs::exists(csv)) << conv.out;
    EXPECT_NE(test::read_file(csv).find("乙,/v/6.mp4"), std::string::npos);
}

// The template's look carries over: row-2 styles reach every row, columns beyond M and other sheets stay,
// comments without an author get "用户".
TEST(TaskService, GenerationFromTemplateKeepsItsLook) {
    test::TempDir dir;
    TaskService service(dir.path());
    // The service looks for its template at template_path, so putting a file there is enough to
    // have it used.
    fs::create_directories(service.template_path.parent_path());
    // The template is prepared with traces that can be told apart later: styles in row 2, an
    // example row, old data in row 9, a column N outside the task columns and a second sheet.
    auto r = test::run_python(dir, R"PY(
import sys, zipfile, shutil, openpyxl
from openpyxl.comments import Comment
from openpyxl.styles import Font, PatternFill, Alignment
wb = openpyxl.Workbook(); ws = wb.active; ws.title = "任务"
ws["A1"] = "旧表头"; ws["A1"].font = Font(name="黑体", size=13, color="FF0000")
ws["A1"].comment = Comment("填写快手昵称", None)
ws["B1"].comment = Comment("必填", "作者")
for c in "ABCDEFGHIJKLM":
    ws[c + "2"].fill = PatternFill("solid", fgColor="DDEEFF")
ws["M2"].number_format = "@"; ws["M2"].alignment = Alignment(horizontal="center")
ws["A2"] = "示例"; ws["N1"] = "备注"; ws["N2"] = "保留"; ws["N9"] = "也保留"
ws["A9"] = "旧行"
wb.create_sheet("说明")["A1"] = "说明文字"
tmp = sys.argv[1] + ".tmp"; wb.save(tmp)
# A comment whose author is empty, as some programs write it.
zin = zipfile.ZipFile(tmp); zout = zipfile.ZipFile(sys.argv[1], "w")
for item in zin.infolist():
    data = zin.read(item.filename)
    if item.filename.startswith("xl/comments"):
        data = data.replace(b"<author>None</author>", b"<author></author>")
    zout.writestr(item, data)
zout.close()
)PY",
                              {service.template_path.string()});
    ASSERT_EQ(r.code, 0) << r.out;
    TaskGeneration g;
    // Three files fill rows 2 to 4, so the check can tell whether rows 3 and 4 took over the style
    // of row 2.
    g.accounts = {account("甲")};
    g.scanned_files = std::vector<std::string>{"/v/1.mp4", "/v/2.mp4", "/v/3.mp4"};
    auto path = service.generate(g).begin()->second;
    // The header text is replaced, but its font name and size stay and bold is added. The filter
    // reaches row 9 and not row 4, because the template's sheet goes down that far.
    r = test::run_python(dir, R"PY(
import sys, openpyxl
wb = openpyxl.load_workbook(sys.argv[1]); ws = wb.active
assert wb.sheetnames == ["任务", "说明"] and wb["说明"]["A1"].value == "说明文字"
assert ws["A1"].value == "快手昵称" and ws["A1"].font.b and ws["A1"].font.name == "黑体" and ws["A1"].font.sz == 13
assert ws["A1"].comment.author == "用户", ws["A1"].comment.author
assert ws["B1"].comment.author == "作者"
for row in (2, 3, 4):
    assert ws["C%d" % row].fill.fgColor.rgb == "00DDEEFF", (row, ws["C%d" % row].fill.fgColor.rgb)
    assert ws["M%d" % row].number_format == "@" and ws["M%d" % row].alignment.horizontal == "center"
assert [ws["A%d" % i].value for i in range(2, 5)] == ["甲"] * 3
assert ws["A9"].value is None                     # old rows below are emptied in A..M
assert ws["N2"].value == "保留" and ws["N9"].value == "也保留"
assert ws.auto_filter.ref == "A1:M9", ws.auto_filter.ref
print("ok")
)PY",
                         {path.string()});
    EXPECT_EQ(r.code, 0) << r.out;

    // Both edits and a row emptying keep every feature; the result still converts in LibreOffice.
    service.update_task_defaults(path, json{{"作者声明(非必填)", "内容由AI生成"}, {"发布时间", "监控发布"}});
    // Row id 0 counts as completed here and keeps "监控发布" from the call before; the other two
    // become "立即发布".
    service.update_task_publish_schedule(path, json{{"publish_mode", "立即发布"}}, {0});
    // Row id 1 is sheet row 3, and that sheet row is the value returned.
    EXPECT_EQ(TaskService::clear_task_row_contents(path, 1, "甲", "/v/2.mp4"), 3);
    // Column M shows the three calls in order: row 2 has the defaults' value, row 3 is emptied and
    // row 4 has the later publish mode. The emptied row keeps its fill, since contents go but
    // styles stay.
    r = test::run_python(dir, R"PY(
import sys, openpyxl
wb = openpyxl.load_workbook(sys.argv[1]); ws = wb.active
assert wb.sheetnames == ["任务", "说明"]
assert [c.value for c in ws[1]][:13][-1] == "发布时间" and ws["A1"].font.b
assert ws["A1"].comment.author == "用户" and ws["B1"].comment.text == "必填"
dvs = ws.data_validations.dataValidation
assert len(dvs) == 2 and dvs[1].formula1.endswith('虚构演绎，仅供娱乐"'), [d.formula1 for d in dvs]
assert ws.freeze_panes == "A2" and ws.auto_filter.ref == "A1:M9"
assert ws.column_dimensions["B"].width == 52 and ws.column_dimensions["M"].width == 24
assert [ws["M%d" % i].value for i in (2, 3, 4)] == ["监控发布", None, "立即发布"], [ws["M%d" % i].value for i in (2, 3, 4)]
assert ws["K4"].value == "内容由AI生成" and ws["A3"].value is None and ws["C3"].fill.fgColor.rgb == "00DDEEFF"
assert ws["N2"].value == "保留"
print("ok")
)PY",
                         {path.string()});
    EXPECT_EQ(r.code, 0) << r.out;
    auto lo_dir = dir / "lo";
    fs::create_directories(lo_dir);
    auto conv = test::libreoffice_convert(dir, {path}, lo_dir);
    EXPECT_TRUE(fs::exists(lo_dir / path.filename())) << conv.out;
    // Three rows were generated and one was emptied.
    EXPECT_EQ(TaskService::read_task(lo_dir / path.filename()).size(), 2u);
}

// Makes a workbook with known old values in two columns, so a later edit can be told from an
// untouched cell. Files are split evenly between the accounts, in the order given.
fs::path generated(TaskService& service, const std::string& name, std::vector<std::string> accounts,
                   std::vector<std::string> files) {
    TaskGeneration g;
    for (auto& a : accounts) g.accounts.push_back(account(a));
    g.scanned_files = files;
    g.task_name = name;
    g.defaults = json{{"关联热点(非必填)", "旧热点"}, {"发布时间", "立即发布"}};
    return service.generate(g).begin()->second;
}

// Runs the two edits one after the other on the same workbook, and the second relies on the first:
// the defaults write the placeholder "定时发布", which the schedule then replaces with times.
TEST(TaskService, EditsRewriteOnlyPendingRows) {
    test::TempDir dir;
    TaskService service(dir.path());
    service.clock = [] { return local_days{year{2026} / 8 / 5} + hours{9} + minutes{30}; };
    auto path = generated(service, "编辑", {"甲", "乙"}, {"/v/1.mp4", "/v/2.mp4", "/v/3.mp4", "/v/4.mp4"});

    // Row ids 0 and 1 belong to 甲, 2 and 3 to 乙; id 1 is published.
    service.update_task_defaults(path, json{{"视频/图片描述(非必填)", "新描述"}, {"发布时间", "定时发布"}}, {1},
                                 std::vector<std::string>{"M0", "M1", "M2"}, 1);
    auto rows = TaskService::read_task(path);
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_TRUE(rows[0]["关联热点(非必填)"].is_null());  // missing from the defaults: emptied
    EXPECT_EQ(rows[1]["关联热点(非必填)"], "旧热点");    // completed: untouched
    EXPECT_EQ(rows[0]["视频/图片描述(非必填)"], "新描述");
    // The row's id, not its place among the pending rows, selects the music, so skipping a
    // completed row does not shift the names after it.
    EXPECT_EQ(rows[0]["音乐"], "M1");  // (offset 1 + id 0) mod 3
    EXPECT_EQ(rows[3]["音乐"], "M1");  // (1 + 3) mod 3
    // Nickname and media path identify a row and are not touched by the defaults.
    EXPECT_EQ(rows[2]["快手昵称"], "乙");
    EXPECT_EQ(rows[2]["视频/图片路径(必填)"], "/v/3.mp4");

    service.update_task_publish_schedule(path, json{{"publish_mode", "定时发布"}, {"timed_hour_counts", {{"9", 2}}}},
                                         {1});
    rows = TaskService::read_task(path);
    // Both of today's slots, 09:01 and 09:30, are not later than the clock, so the first is
    // tomorrow's 09:01.
    EXPECT_EQ(rows[0]["发布时间"], "2026-08-06 09:01");
    EXPECT_EQ(rows[1]["发布时间"], "立即发布");          // completed keeps its value; its slot is used up
    EXPECT_EQ(rows[2]["发布时间"], "2026-08-06 09:01");  // each account starts at the first slot
    EXPECT_EQ(rows[3]["发布时间"], "2026-08-06 09:30");
    // Settings without a mode write "立即发布" here, over the time 09:30 that row 3 had just received.
    service.update_task_publish_schedule(path, json::object());
    EXPECT_EQ(TaskService::read_task(path)[3]["发布时间"], "立即发布");

    // A workbook without the publish-time column is refused and left byte for byte.
    auto bare = service.task_dir / "bare.xlsx";
    {
        auto wb = xlsx::Workbook::create();
        wb.active_sheet().set_value(1, 1, std::string("快手昵称"));
        wb.active_sheet().set_value(1, 2, std::string("视频/图片路径(必填)"));
        // One row with media, so the refusal is due to the absent column and not to an empty
        // sheet.
        wb.active_sheet().set_value(2, 2, std::string("/v/1.mp4"));
        wb.save(bare);
    }
    auto before = test::read_file(bare);
    EXPECT_EQ(message_of([&] { service.update_task_publish_schedule(bare, json::object()); }),
              "任务表格缺少快手昵称、素材路径或发布时间字段。");
    EXPECT_EQ(test::read_file(bare), before);
}

// Account and media path decide which row is emptied; the id passed in may be out of date. When
// they match no row, or one of them is blank, the call throws and the file stays as it was.
TEST(TaskService, EmptyingAPublishedRow) {
    test::TempDir dir;
    TaskService service(dir.path());
    auto path = generated(service, "清空", {"甲", "乙"}, {"/v/a.mp4", "/v/b.mp4", "/v/c.mp4", "/v/d.mp4"});

    // The id points at 乙's row now: the row holding 甲 and the media, first from the top, is emptied.
    EXPECT_EQ(TaskService::clear_task_row_contents(path, 2, " 甲 ", "/v/x/../b.mp4"), 3);
    auto rows = TaskService::read_task(path);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0]["__task_row_index"], 0);
    EXPECT_EQ(rows[1]["__task_row_index"], 2);  // later ids are not renumbered
    // The highest id is still 3, so the total stays 4 although three rows are left.
    EXPECT_EQ(task_rows_total(rows), 4);

    auto before = test::read_file(path);
    // Id 0 is a real row in each case, yet it does not help: c.mp4 belongs to 乙, and a path that
    // differs only in letter case is not the same path.
    struct Case {
        long long id;
        std::string account, media, message;
    } refusals[] = {
        {0, "", "/v/a.mp4", "清空任务行前必须同时提供账号名和素材路径进行核对。"},
        {0, "甲", "  ", "清空任务行前必须同时提供账号名和素材路径进行核对。"},
        {0, "甲", "/v/c.mp4", "任务表格中没有找到与账号和素材路径完全匹配的任务行。"},
        {0, "甲", "/V/A.mp4", "任务表格中没有找到与账号和素材路径完全匹配的任务行。"},
    };
    for (const auto& c : refusals) {
        EXPECT_EQ(message_of([&] { TaskService::clear_task_row_contents(path, c.id, c.account, c.media); }), c.message);
    }
    EXPECT_EQ(test::read_file(path), before);
    // The lock file beside the workbook remains after the calls and is not empty.
    EXPECT_GE(fs::file_size(fs::path(path.string() + ".lock")), 1u);
    for (const auto& e : fs::directory_iterator(service.task_dir)) {
        EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();  // no temporary survives
    }
}

}  // namespace
}  // namespace qv
