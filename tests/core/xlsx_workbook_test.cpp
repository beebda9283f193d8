// The .xlsx layer against independent peers: workbooks made by openpyxl, by LibreOffice and in the shape other
// spreadsheet programs write (rich text, inline strings, missing row and cell numbers) must read correctly, and
// whatever we write or edit must open in openpyxl with everything intact and convert in LibreOffice.
#include <gtest/gtest.h>

#include <fstream>

#include "core/xlsx/formula_shift.h"
#include "core/xlsx/workbook.h"
#include "tests/support/peer_tools.h"

namespace qv {
namespace {

using xlsx::CellValue;
using xlsx::DateTime;
using xlsx::Workbook;

// Renders a value with a prefix for its kind, so the comparisons below check type as well as
// content: 42 gives "i:42", 42.0 gives "d:42.000000" and the text "42" gives "s:42". An empty cell
// gives "<empty>", which differs from an empty string's "s:".
std::string show(const CellValue& v) {
    struct {
        std::string operator()(std::monostate) const { return "<empty>"; }
        std::string operator()(const std::string& s) const { return "s:" + s; }
        std::string operator()(std::int64_t i) const { return "i:" + std::to_string(i); }
        // std::to_string writes six decimals, so the expected strings need them too: 1.5 becomes
        // "d:1.500000". Two doubles that differ only past the sixth decimal look the same here.
        std::string operator()(double d) const { return "d:" + std::to_string(d); }
        std::string operator()(bool b) const { return b ? "b:1" : "b:0"; }
        std::string operator()(const DateTime& t) const { return "t:" + xlsx::format_date_time(t); }
    } visitor;
    // std::visit compiles only if the visitor accepts every alternative, so a new kind of cell
    // value needs its own overload above. Without one, an arithmetic kind might convert to a
    // neighbouring overload and show the wrong prefix.
    return std::visit(visitor, v);
}

// Written by openpyxl, then recalculated and saved by LibreOffice, so formulas carry cached results.
TEST(XlsxWorkbook, ReadsWhatOpenpyxlAndLibreOfficeWrite) {
    test::TempDir dir;
    auto src = dir / "made.xlsx";
    auto r = test::run_python(dir, R"(
import sys, datetime, openpyxl
wb = openpyxl.Workbook(); ws = wb.active
ws.append(["名字", 42, 1.5, True, datetime.datetime(2026, 8, 10, 9, 1), "=B1*2", '=""', datetime.date(2026, 1, 2)])
ws["A4"] = "  padded  "
ws["B4"] = 0
ws["C4"] = 3.0
ws["D4"] = False
wb.create_sheet("Other")["A1"] = "elsewhere"
wb.save(sys.argv[1])
)",
                              {src.string()});
    // Everything below reads the file the script writes, so a failed script ends the test here and
    // shows its output.
    ASSERT_EQ(r.code, 0) << r.out;
    auto lo_dir = dir / "lo";
    std::filesystem::create_directories(lo_dir);
    // The converted copy keeps the name made.xlsx, so it goes into a directory of its own beside
    // the source.
    auto conv = test::libreoffice_convert(dir, {src}, lo_dir);
    ASSERT_TRUE(std::filesystem::exists(lo_dir / "made.xlsx")) << conv.out;

    // only_after_recalc marks F1 (=B1*2), whose 84 exists only once LibreOffice has calculated 42
    // * 2. G1 (="") is a formula too but needs no mark: without a cached result, or with an empty
    // one, it must read as empty. H1 holds a date without a time and reads as midnight.
    struct Expect {
        int row, col;
        std::string value;
        bool only_after_recalc;
    } expected[] = {
        {1, 1, "s:名字", false},
        {1, 2, "i:42", false},
        {1, 3, "d:1.500000", false},
        {1, 4, "b:1", false},
        {1, 5, "t:2026-08-10 09:01:00", false},
        {1, 6, "i:84", true},
        {1, 7, "<empty>", false},
        {1, 8, "t:2026-01-02 00:00:00", false},
        {2, 1, "<empty>", false},
        {4, 1, "s:  padded  ", false},
        {4, 2, "i:0", false},
        {4, 4, "b:0", false},
    };
    for (auto path : {src, lo_dir / "made.xlsx"}) {
        auto wb = Workbook::open(path);
        auto& sheet = wb.active_sheet();
        // Rows 2 and 3 have no cells but lie inside the extent, because the script fills row 1 and
        // then row 4. The width of 8 comes from H1 alone.
        EXPECT_EQ(sheet.max_row(), 4) << path;
        EXPECT_EQ(sheet.max_column(), 8) << path;
        // The formula must be reported in both files, whether or not a cached result stands beside
        // it.
        EXPECT_TRUE(sheet.has_formula(1, 6)) << path;
        for (const auto& e : expected) {
            if (e.only_after_recalc && path == src) continue;  // openpyxl stores formulas without results
            EXPECT_EQ(show(sheet.value(e.row, e.col)), e.value) << path << " " << xlsx::cell_ref(e.row, e.col);
        }
        EXPECT_EQ(wb.sheet_names(), (std::vector<std::string>{"Sheet", "Other"}));
    }
}

// Parts in the shape other programs write: shared strings with rich-text runs and phonetic hints, inline strings,
// rows and cells without numbers, a gap of empty rows, cached string and error results, custom date formats,
// and a second sheet that is the active one.
TEST(XlsxWorkbook, ReadsHandWrittenPartsOfOtherWriters) {
    test::TempDir dir;
    auto path = dir / "other.xlsx";
    auto r = test::run_python(dir, R"(
import sys, zipfile
M = 'xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"'
R = 'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"'
parts = {
 '[Content_Types].xml': '<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/><Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/><Override PartName="/xl/worksheets/sheet2.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/><Override PartName="/xl/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"/><Override PartName="/xl/sharedStrings.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/></Types>',
 '_rels/.rels': '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="/xl/workbook.xml"/></Relationships>',
 'xl/workbook.xml': '<?xml version="1.0"?><workbook %s %s><bookViews><workbookView activeTab="1"/></bookViews><sheets><sheet name="First" sheetId="1" r:id="rId1"/><sheet name="任务" sheetId="2" r:id="rId2"/></sheets></workbook>' % (M, R),
 'xl/_rels/workbook.xml.rels': '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/><Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet2.xml"/><Relationship Id="rId3" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/><Relationship Id="rId4" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.xml"/></Relationships>',
 'xl/styles.xml': '<?xml version="1.0"?><styleSheet %s><numFmts count="1"><numFmt numFmtId="164" formatCode="yyyy\\-mm\\-dd\\ hh:mm"/></numFmts><fonts count="1"><font/></fonts><fills count="1"><fill/></fills><borders count="1"><border/></borders><cellXfs count="4"><xf numFmtId="0"/><xf numFmtId="164"/><xf numFmtId="14"/><xf numFmtId="2"/></cellXfs></styleSheet>' % M,
 'xl/sharedStrings.xml': '<?xml version="1.0"?><sst %s count="3" uniqueCount="3"><si><t>快手昵称</t></si><si><r><rPr><b/></rPr><t>富</t></r><r><t xml:space="preserve">文本 </t></r><rPh sb="0" eb="1"><t>ふ</t></rPh></si><si><t>a_x000D_b</t></si></sst>' % M,
 'xl/worksheets/sheet1.xml': '<?xml version="1.0"?><worksheet %s><sheetData><row r="1"><c r="A1"><v>1</v></c></row></sheetData></worksheet>' % M,
 'xl/worksheets/sheet2.xml': '<?xml version="1.0"?><worksheet %s><sheetData>'
   '<row><c t="s"><v>0</v></c><c t="s"><v>1</v></c><c t="inlineStr"><is><r><t>行</t></r><r><t>内</t></r></is></c></row>'
   '<row><c s="1"><v>46244.375</v></c><c s="2"><v>46244</v></c><c s="3"><v>7</v></c></row>'
   '<row r="6"><c r="B6" t="str"><f>A1&amp;""</f><v>结果</v></c><c r="C6" t="e"><f>1/0</f><v>#DIV/0!</v></c><c r="D6" t="b"><v>1</v></c></row>'
   '<row r="7"><c r="A7" t="s"><v>2</v></c><c r="C7"><v>1E3</v></c></row>'
   '</sheetData></worksheet>' % M,
}
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    for name, text in parts.items():
        z.writestr(name, text)
)",
                              {path.string()});
    ASSERT_EQ(r.code, 0) << r.out;
    auto wb = Workbook::open(path);
    // The workbook part sets activeTab="1", which counts from zero, so the active sheet is the
    // second one. A reader that took the first would find a single cell holding 1.
    auto& sheet = wb.active_sheet();
    EXPECT_EQ(sheet.title(), "任务");
    // The first two rows carry no number and count by position as 1 and 2; the next two say 6 and
    // 7. The last row is therefore 7, although the sheet has only four row elements.
    EXPECT_EQ(sheet.max_row(), 7);
    // Cells without references take columns 1, 2, 3 in order. B1 joins its two runs, keeps the
    // trailing space and leaves out the phonetic text. In A2 the serial 46244.375 has a date
    // style, and 0.375 of a day is 09:00, while C2's number style leaves 7 an integer. The error
    // in C6 reads as its text, _x000D_ becomes a carriage return, and 1E3 reads as a double
    // although its value is whole.
    struct Expect {
        int row, col;
        std::string value;
    } expected[] = {
        {1, 1, "s:快手昵称"},
        {1, 2, "s:富文本 "},
        {1, 3, "s:行内"},
        {2, 1, "t:2026-08-10 09:00:00"},
        {2, 2, "t:2026-08-10 00:00:00"},
        {2, 3, "i:7"},
        {3, 1, "<empty>"},
        {6, 2, "s:结果"},
        {6, 3, "s:#DIV/0!"},
        {6, 4, "b:1"},
        {7, 1, "s:a\rb"},
        {7, 3, "d:1000.000000"},
    };
    for (const auto& e : expected) {
        EXPECT_EQ(show(sheet.value(e.row, e.col)), e.value) << xlsx::cell_ref(e.row, e.col);
    }
    // Index 0 is column 1, so B6 is values[1]. The request is one column wider than the row's last
    // cell, D6, and the result must still have all five places, with the last one empty. The size
    // is asserted first because the lines after it index into the vector.
    auto values = sheet.row_values(6, 5);
    ASSERT_EQ(values.size(), 5u);
    EXPECT_EQ(show(values[1]), "s:结果");
    EXPECT_TRUE(xlsx::is_empty(values[4]));
}

TEST(XlsxWorkbook, RefusesWhatIsNotAWorkbook) {
    test::TempDir dir;
    // The stream is a temporary, destroyed at the end of the statement, so the text is flushed and
    // the file closed before it is opened as a workbook.
    std::ofstream(dir / "plain.xlsx") << "not a zip";
    EXPECT_THROW(Workbook::open(dir / "plain.xlsx"), xlsx::XlsxError);
    // A path with no file behind it must raise the same exception type as a file with the wrong
    // content, so a caller can handle both in one place.
    EXPECT_THROW(Workbook::open(dir / "missing.xlsx"), xlsx::XlsxError);
}

// A pass over every row reads each row as a look-up by its number does, whatever order the file keeps them in:
// a number given twice is read from its first element (once per element), rows without cells and rows before
// the first asked for are passed over, and a cell's attributes count in any order.
TEST(XlsxWorkbook, PassOverRowsReadsAsLookUpByNumber) {
    test::TempDir dir;
    auto path = dir / "rows.xlsx";
    // Starting from a saved empty workbook supplies the other parts of the package, so only the
    // sheet's XML has to be written by hand.
    Workbook::create().save(path);
    auto entries = xlsx::read_zip(path);
    for (auto& e : entries) {
        if (e.name != "xl/worksheets/sheet1.xml") continue;
        // The rows stand in the order 3, 2, 3, 5, 1. Row 5 has a height but no cells, row 1 lies
        // before the first row asked for, and D1 lies past the requested width. In row 2 the
        // reference comes after other attributes, so a reader that expects it first would misplace
        // B2 and C2.
        e.data = R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)"
                 R"(<row r="3"><c r="A3" t="inlineStr"><is><t>first</t></is></c><c r="B3"><v>3</v></c></row>)"
                 R"(<row r="2"><c t="inlineStr" r="B2" s="0"><is><t>b</t></is></c><c s="0" t="b" r="C2"><v>1</v></c></row>)"
                 R"(<row r="3"><c r="A3" t="inlineStr"><is><t>second</t></is></c></row>)"
                 R"(<row r="5" ht="20"/>)"
                 R"(<row r="1"><c r="A1" t="inlineStr"><is><t>head</t></is></c><c r="D1"><v>1</v></c></row>)"
                 R"(</sheetData></worksheet>)";
    }
    // Binary mode keeps the zip bytes as they are, and the temporary stream closes the file before
    // the next statement opens it.
    std::ofstream(path, std::ios::binary) << xlsx::zip_bytes(entries);

    auto wb = Workbook::open(path);
    const auto& sheet = wb.active_sheet();
    std::vector<std::pair<int, std::vector<std::string>>> seen;
    // The arguments are the first row wanted and the number of columns. The callback turns the
    // values into text at once, so nothing kept in seen depends on the vector after the call
    // returns. It also calls row_values on the same sheet while the pass is running, so a look-up
    // must not disturb the pass.
    sheet.for_each_row(2, 3, [&](int row, std::vector<CellValue>& values) {
        std::vector<std::string> shown;
        for (const auto& v : values) shown.push_back(show(v));
        seen.emplace_back(row, shown);
        std::vector<std::string> looked_up;
        for (const auto& v : sheet.row_values(row, 3)) looked_up.push_back(show(v));
        EXPECT_EQ(shown, looked_up) << row;
    });
    const std::vector<std::string> row3 = {"s:first", "i:3", "<empty>"};
    // The pass goes in ascending order although row 3 comes first in the file. Row 3 appears
    // twice, both times with the values of its first element, so "second" never shows. A2 and C3
    // have no cell and are filled in as empty, which keeps each list three long.
    EXPECT_EQ(seen, (std::vector<std::pair<int, std::vector<std::string>>>{
                        {2, {"<empty>", "s:b", "b:1"}}, {3, row3}, {3, row3}}));
}

// An edit in place keeps everything it does not touch; openpyxl checks each feature, LibreOffice opens the result.
TEST(XlsxWorkbook, EditKeepsUntouchedFeaturesAndOpensInPeers) {
    test::TempDir dir;
    auto src = dir / "src.xlsx";
    auto r = test::run_python(dir, R"(
import sys, openpyxl
from openpyxl.comments import Comment
from openpyxl.styles import Font, PatternFill, Alignment
from openpyxl.worksheet.datavalidation import DataValidation
wb = openpyxl.Workbook(); ws = wb.active; ws.title = "数据"
ws.append(["h1", "h2", "h3"])
for i in range(2, 6):
    ws.append(["a%d" % i, i, "=B%d*10" % i])
ws["A1"].font = Font(name="宋体", size=14, italic=True)
ws["B2"].fill = PatternFill("solid", fgColor="FFFF00")
ws["B2"].number_format = "0.00"
ws["B2"].alignment = Alignment(horizontal="center", wrap_text=True)
ws["A1"].comment = Comment("说明", "作者")
dv = DataValidation(type="list", formula1='"是,否"', allow_blank=True, showErrorMessage=True, errorTitle="错", error="不行")
ws.add_data_validation(dv); dv.add("D2:D100")
ws.freeze_panes = "B2"
ws.auto_filter.ref = "A1:C5"
ws.column_dimensions["A"].width = 33
ws.column_dimensions["C"].width = 12
wb.create_sheet("Keep")["A1"] = "kept"
wb.save(sys.argv[1])
)",
                              {src.string()});
    ASSERT_EQ(r.code, 0) << r.out;

    auto out = dir / "edited.xlsx";
    {
        // The edits run on a copy in memory and are saved to a second path, so src.xlsx stays as
        // openpyxl wrote it.
        auto wb = Workbook::open(src);
        auto& s = wb.active_sheet();
        // The std::string is spelled out because a bare literal is a pointer, and a pointer can
        // also convert to bool, which is another kind of cell value.
        s.set_value(3, 1, std::string("新值"));
        // A default CellValue holds std::monostate, the empty kind. Only C4 may lose its formula;
        // the script below checks that C3 still has =B3*10.
        s.set_value(4, 3, CellValue{});  // a formula cell emptied
        s.set_value(5, 2, std::int64_t{99});
        // The source ends at row 5, so this write and those to rows 8 and 9 have to create rows
        // that do not exist yet.
        s.set_value(7, 2, 2.25);
        // The source cell comes first and the target second: B2's number format, fill and
        // alignment go to B7. The value 2.25 written just before must survive the change of style.
        s.copy_style(2, 2, 7, 2);
        s.set_value(8, 1, true);
        // No style is set for A9, yet openpyxl must read a datetime back. A date is stored as a
        // plain serial number, so set_value itself has to give the cell a date format.
        s.set_value(9, 1, DateTime{2026, 8, 10, 9, 1, 0, 0});
        // A1 already has an italic 14-point font of its own. Bold has to be added to that font;
        // replacing the font would lose the name, size and slant checked below.
        s.set_bold(1, 1);
        // Column B had no width and lies between A (33) and C (12), both of which must keep
        // theirs.
        s.set_column_width(2, 20);
        // The sheet already has a comment on A1 by another author, so the new one must join the
        // existing comments and authors and leave both in place.
        s.add_comment("B3", "新批注", "用户");
        wb.save(out);
    }
    r = test::run_python(dir, R"(
import sys, openpyxl, datetime
wb = openpyxl.load_workbook(sys.argv[1]); ws = wb.active
assert wb.sheetnames == ["数据", "Keep"], wb.sheetnames
assert wb["Keep"]["A1"].value == "kept"
assert ws["A3"].value == "新值", ws["A3"].value
assert ws["C4"].value is None
assert ws["C3"].value == "=B3*10"
assert ws["B5"].value == 99 and ws["B7"].value == 2.25
assert ws["B7"].number_format == "0.00" and ws["B7"].fill.fgColor.rgb == "00FFFF00"
assert ws["B7"].alignment.horizontal == "center" and ws["B7"].alignment.wrap_text
assert ws["A8"].value is True
assert ws["A9"].value == datetime.datetime(2026, 8, 10, 9, 1), ws["A9"].value
f = ws["A1"].font
assert f.b and f.i and f.name == "宋体" and f.sz == 14, f
assert ws["A1"].comment.text == "说明" and ws["A1"].comment.author == "作者"
assert ws["B3"].comment.text == "新批注" and ws["B3"].comment.author == "用户"
dvs = ws.data_validations.dataValidation
assert len(dvs) == 1 and dvs[0].formula1 == '"是,否"' and str(dvs[0].sqref) == "D2:D100" and dvs[0].error == "不行"
assert ws.freeze_panes == "B2", ws.freeze_panes
assert ws.auto_filter.ref == "A1:C5"
assert ws.column_dimensions["A"].width == 33 and ws.column_dimensions["B"].width == 20
assert ws.column_dimensions["C"].width == 12
print("ok")
)",
                         {out.string()});
    // This is a soft check, so the LibreOffice check below still runs and a failure shows what
    // both programs make of the file.
    EXPECT_EQ(r.code, 0) << r.out;
    auto lo_dir = dir / "lo";
    std::filesystem::create_directories(lo_dir);
    auto conv = test::libreoffice_convert(dir, {out}, lo_dir, "csv:Text - txt - csv (StarCalc):44,34,76");
    ASSERT_TRUE(std::filesystem::exists(lo_dir / "edited.csv")) << conv.out;
    auto csv = test::read_file(lo_dir / "edited.csv");
    EXPECT_NE(csv.find("新值"), std::string::npos) << csv;
    EXPECT_NE(csv.find("99"), std::string::npos) << csv;
}

// A new workbook carries every feature the task workbooks need, as openpyxl sees it.
TEST(XlsxWorkbook, NewWorkbookCarriesValidationsPaneFilterWidths) {
    test::TempDir dir;
    auto path = dir / "new.xlsx";
    {
        auto wb = Workbook::create("表一");
        auto& s = wb.active_sheet();
        s.set_value(1, 1, std::string("标题"));
        s.set_value(1, 2, std::string(" lead and trail "));
        // XML 1.0 cannot hold the character \x01, so it has to be stored as an escape of the form
        // _x0001_. Text that already looks like such an escape needs protection as well, or
        // _x0041_ would come back as "A". In the literal, the space after \x01 ends the hex
        // escape; a letter from a to f there would become part of it.
        s.set_value(3, 2, std::string("control \x01 and _x0041_"));
        s.set_value(2, 1, std::int64_t{-5});
        s.set_bold(1, 1);
        s.freeze_panes("A2");
        s.set_auto_filter("A1:B2");
        s.set_column_width(1, 16);
        s.set_column_width(2, 52);
        // The new sheet has no validations yet, so clearing must cope with nothing to remove and
        // still let one be added afterwards.
        s.clear_data_validations();
        // The list's own double quotes are part of the formula. Only the ASCII comma separates
        // choices, so this offers two: "甲" and "乙，丙", where the full-width comma is plain text.
        // The script also expects blanks to be allowed and the error message to be shown, neither
        // of which is passed here, so the writer has to set them itself.
        s.add_data_validation({"K2:K2000", "list", "\"甲,乙，丙\"", "stop", "无效选项", "请从下拉选项中选择。"});
        // The bytes 0xFF and 0xFE never occur in UTF-8. The refusal has to come from set_value and
        // not later from save, and the workbook must stay usable after it, since the same object
        // is edited further and saved below.
        EXPECT_THROW(s.set_value(4, 1, std::string("/v/\xff\xfe.mp4")), xlsx::XlsxError);
        s.add_comment("A1", "第一条", "用户");
        s.add_comment("B2", "第二条\n两行", "审核");
        wb.save(path);
        // Saving twice gives the same readable workbook.
        wb.save(dir / "again.xlsx");
    }
    // Both saved files are passed, and the script runs the same checks on each, so a save that
    // changed the workbook's state would show up in the second.
    auto r = test::run_python(dir, R"(
import sys, openpyxl
for p in sys.argv[1:]:
    wb = openpyxl.load_workbook(p); ws = wb.active
    assert ws.title == "表一"
    assert ws["A1"].value == "标题" and ws["A1"].font.b
    assert ws["B1"].value == " lead and trail ", repr(ws["B1"].value)
    assert ws["A2"].value == -5
    assert ws.freeze_panes == "A2" and ws.auto_filter.ref == "A1:B2"
    assert ws.column_dimensions["A"].width == 16 and ws.column_dimensions["B"].width == 52
    dv = ws.data_validations.dataValidation[0]
    assert dv.formula1 == '"甲,乙，丙"' and dv.errorStyle == "stop" and dv.errorTitle == "无效选项"
    assert dv.error == "请从下拉选项中选择。" and dv.allow_blank and dv.showErrorMessage
    assert ws["A1"].comment.text == "第一条" and ws["A1"].comment.author == "用户"
    assert ws["B2"].comment.text == "第二条\n两行" and ws["B2"].comment.author == "审核"
print("ok")
)",
                              {path.string(), (dir / "again.xlsx").string()});
    EXPECT_EQ(r.code, 0) << r.out;
    auto again = Workbook::open(path);
    // This is the round trip through our own reader: the control character and the literal _x0041_
    // must both come back exactly as they were set.
    EXPECT_EQ(show(again.active_sheet().value(3, 2)), "s:control \x01 and _x0041_");
    // The count is asserted because the next line reads the second comment. That line also relies
    // on the order, A1 before B2, which is the order they were added in.
    ASSERT_EQ(again.active_sheet().comments().size(), 2u);
    EXPECT_EQ(again.active_sheet().comments()[1].text, "第二条\n两行");
    auto lo_dir = dir / "lo";
    std::filesystem::create_directories(lo_dir);
    auto conv = test::libreoffice_convert(dir, {path}, lo_dir);
    ASSERT_TRUE(std::filesystem::exists(lo_dir / "new.xlsx")) << conv.out;
    auto converted = Workbook::open(lo_dir / "new.xlsx");
    // LibreOffice has loaded the file and written it anew, so both comments surviving shows that
    // it understood them as comments.
    EXPECT_EQ(converted.active_sheet().comments().size(), 2u);
}

TEST(XlsxWorkbook, FormulasMoveWithTheirCell) {
    // Rows and columns are the distance the cell moves, and a $ pins the part after it. With 2
    // rows and 1 column, $A$2 stays, A$2 becomes B$2 and $A2 becomes $A4. Whole columns and rows
    // move too: A:A to B:B, 2:2 to 3:3. Things that only look like references must stay: the
    // function LOG10, the quoted text "A1", the sheet name 'My A1', and the E3 inside 1.5E3.
    struct Case {
        const char* formula;
        int rows, columns;
        const char* expected;
    } cases[] = {
        {"A2&B2", 1, 0, "A3&B3"},
        {"$A$2+A$2+$A2", 2, 1, "$A$2+B$2+$A4"},
        {"SUM(A2:B2)*LOG10(2)", 1, 0, "SUM(A3:B3)*LOG10(2)"},
        {"\"A1\"&Sheet1!A1&'My A1'!B2", 1, 0, "\"A1\"&Sheet1!A2&'My A1'!B3"},
        {"SUM(A:A)+SUM(2:2)", 1, 1, "SUM(B:B)+SUM(3:3)"},
        {"1.5E3+TRUE+my_name", 1, 1, "1.5E3+TRUE+my_name"},
    };
    for (const auto& c : cases) EXPECT_EQ(xlsx::shift_formula(c.formula, c.rows, c.columns), c.expected) << c.formula;
}

// Emptying the cell that holds a shared formula's text must not leave the rest of the group without a formula
// (spreadsheet programs then call the file damaged).
TEST(XlsxWorkbook, EmptyingASharedFormulaCellKeepsTheGroup) {
    test::TempDir dir;
    auto path = dir / "shared.xlsx";
    auto r = test::run_python(dir, R"PY(
import sys, zipfile
M = 'xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"'
parts = {
 '[Content_Types].xml': '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/><Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/><Override PartName="/xl/calcChain.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.calcChain+xml"/></Types>',
 '_rels/.rels': '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>',
 'xl/workbook.xml': '<?xml version="1.0"?><workbook %s xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets><sheet name="S" sheetId="1" r:id="rId1"/></sheets></workbook>' % M,
 'xl/_rels/workbook.xml.rels': '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/><Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/calcChain" Target="calcChain.xml"/></Relationships>',
 'xl/calcChain.xml': '<?xml version="1.0"?><calcChain %s><c r="C2" i="1"/><c r="C3"/><c r="C4"/></calcChain>' % M,
 'xl/worksheets/sheet1.xml': '<?xml version="1.0"?><worksheet %s><sheetData>'
   '<row r="1"><c r="A1" t="inlineStr"><is><t>x</t></is></c><c r="B1" t="inlineStr"><is><t>y</t></is></c><c r="C1" t="inlineStr"><is><t>xy</t></is></c></row>' % M
   + ''.join('<row r="%d"><c r="A%d" t="inlineStr"><is><t>a%d</t></is></c><c r="B%d" t="inlineStr"><is><t>b%d</t></is></c>'
             '<c r="C%d" t="str">%s<v>a%db%d</v></c></row>' % (i, i, i, i, i, i,
             '<f t="shared" ref="C2:C4" si="0">A2&amp;B2</f>' if i == 2 else '<f t="shared" si="0"/>', i, i)
             for i in (2, 3, 4)) +
   '</sheetData></worksheet>',
}
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    for name, text in parts.items():
        z.writestr(name, text)
)PY",
                              {path.string()});
    ASSERT_EQ(r.code, 0) << r.out;
    {
        auto wb = Workbook::open(path);
        // Row 2 is emptied completely, and C2 is the cell with the group's text, A2&B2, and its
        // range C2:C4. C3 and C4 hold only the group's index, so on their own they no longer say
        // what to calculate.
        for (int c = 1; c <= 3; ++c) wb.active_sheet().set_value(2, c, CellValue{});
        // Changing A3 makes the result cached in C3, a3b3, out of date, which the CSV check at the
        // end depends on.
        wb.active_sheet().set_value(3, 1, std::string("新"));
        wb.save(path);
    }
    // The calculation chain in the source lists C2 as a formula cell, which is no longer true
    // after the edit, so the saved package must not contain that part. The remaining formulas must
    // read as if moved from C2: one row down gives A3&B3, two rows give A4&B4.
    r = test::run_python(dir, R"PY(
import sys, zipfile, openpyxl
assert "xl/calcChain.xml" not in zipfile.ZipFile(sys.argv[1]).namelist()
ws = openpyxl.load_workbook(sys.argv[1]).active
assert ws["C2"].value is None
assert ws["C3"].value == "=A3&B3" and ws["C4"].value == "=A4&B4", (ws["C3"].value, ws["C4"].value)
print("ok")
)PY",
                         {path.string()});
    EXPECT_EQ(r.code, 0) << r.out;
    auto lo_dir = dir / "lo";
    std::filesystem::create_directories(lo_dir);
    auto conv = test::libreoffice_convert(dir, {path}, lo_dir, "csv:Text - txt - csv (StarCalc):44,34,76");
    ASSERT_TRUE(std::filesystem::exists(lo_dir / "shared.csv")) << conv.out;
    // Row 2 is still there but blank. C3 shows 新b3 and not the old cached a3b3, so its formula
    // survived and was calculated again with the new A3. Row 4 was not edited and keeps a4b4.
    EXPECT_EQ(test::read_file(lo_dir / "shared.csv"), "x,y,xy\n,,\n新,b3,新b3\na4,b4,a4b4\n");
}

}  // namespace
}  // namespace qv
