// Reading a sheet's values without its tree must read exactly what the tree reader reads: the same columns, rows
// and typed values, and the same refusal for a broken sheet. Every case is read both ways and compared; the
// table also says which sheets the quick scan takes itself, so that a scan that gave up on everything would fail.
#include <gtest/gtest.h>

#include <random>

#include "core/workbooks/task_row.h"
#include "core/xlsx/sheet_scan.h"
#include "core/xlsx/sheet_values.h"
#include "tests/support/temp_home.h"

namespace qv {
namespace {

using xlsx::CellValue;
using xlsx::SheetValues;
using xlsx::Workbook;

const char* SHEET = "xl/worksheets/sheet1.xml";
const char* WORKSHEET = R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)";

// A workbook with shared strings and a date style (xf 1) whose active sheet is `sheet_xml`.
std::string workbook_with(const std::string& sheet_xml) {
    static const std::vector<xlsx::ZipEntry> base = [] {
        auto dated = Workbook::create();
        dated.active_sheet().set_value(1, 1, xlsx::DateTime{2026, 8, 10, 9, 0, 0, 0});
        testing::TempDir dir;
        testing::write_bytes(dir.path() / "dated.xlsx", dated.to_bytes());
        auto entries = xlsx::read_zip(dir.path() / "dated.xlsx");
        for (auto& e : entries) {
            if (e.name != "xl/_rels/workbook.xml.rels") continue;
            e.data.insert(e.data.rfind("</Relationships>"),
                          R"(<Relationship Id="rIdS" Type="http://schemas.openxmlformats.org/officeDocument/)"
                          R"(2006/relationships/sharedStrings" Target="sharedStrings.xml"/>)");
        }
        entries.push_back({"xl/sharedStrings.xml",
                           R"(<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
                           R"(<si><t>共享</t></si><si><r><t>富</t></r><r><t>文本</t></r></si></sst>)"});
        return entries;
    }();
    auto entries = base;
    for (auto& e : entries) {
        if (e.name == SHEET) e.data = sheet_xml;
    }
    return xlsx::zip_bytes(entries);
}

std::string show(const std::vector<CellValue>& values) {
    std::string out;
    // As task rows hold them: typed, so that 1, 1.0, "1" and true differ.
    // (text as its bytes: an altered sheet may hold bytes that are not UTF-8)
    for (const auto& v : values) {
        const auto value = cell_json(v);
        out += (value.is_string() ? "'" + value.get<std::string>() + "'" : value.dump()) + " ";
    }
    return out;
}

// Everything a reader asks of a sheet: its width, passes over the rows (whole and narrowed), look-ups by number.
template <class Sheet>
std::string describe(const Sheet& sheet) {
    const int columns = sheet.max_column();
    std::string out = "columns " + std::to_string(columns) + "\n";
    sheet.for_each_row(1, columns, [&](int row, std::vector<CellValue>& values) {
        out += std::to_string(row) + ": " + show(values) + "\n";
    });
    sheet.for_each_row(3, 2, [&](int row, std::vector<CellValue>& values) {
        out += "narrow " + std::to_string(row) + ": " + show(values) + "\n";
    });
    for (int row : {0, 1, 2, 4, 5, 7, 9}) out += "row " + std::to_string(row) + ": " + show(sheet.row_values(row, 3));
    return out;
}

std::string read_as_tree(const std::filesystem::path& path) {
    try {
        auto wb = Workbook::open(path);
        return describe(wb.active_sheet());
    } catch (const xlsx::XlsxError& e) {
        return std::string("refused: ") + e.what();
    }
}

std::string read_as_values(const std::filesystem::path& path) {
    try {
        return describe(SheetValues::open(path));
    } catch (const xlsx::XlsxError& e) {
        return std::string("refused: ") + e.what();
    }
}

std::string sheet(const std::string& rows) {
    return std::string(WORKSHEET) + "<sheetData>" + rows + "</sheetData></worksheet>";
}

// Cells of every kind, in the plain shape writers produce; the base of the altered copies below.
const std::string PLAIN_ROWS =
    R"(<row r="1" spans="1:9"><c r="A1" t="inlineStr"><is><t>头 &amp; &lt;x&gt; &quot;q&apos;</t></is></c>)"
    R"(<c r="B1" t="s"><v>1</v></c><c r="C1" s="1"><v>46244.5</v></c><c r="D1" t="b"><v>1</v></c>)"
    R"(<c r="E1" t="str"><f>A1</f><v>a_x000D_b</v></c><c r="F1"><v> 12</v></c><c r="G1"><v>1.5e3</v></c>)"
    R"(<c r="H1" t="e"><v>#N/A</v></c><c r="I1" t="d"><v>2026-01-02T03:04:05</v></c></row>)"
    R"(<row r="2"><c r="A2" s="0" t="s"><v/></c><c r="B2" t="inlineStr"/><c r="C2" t="inlineStr"><is/></c>)"
    R"(<c r="D2" t="inlineStr"><v>9</v><is><t>x</t></is></c><c r="E2"><is><t>y</t></is><v>4</v></c></row>)"
    R"(<row r="5" ht="20"/>)"
    R"(<row r="7"><c r="$B7" t="inlineStr"><is><t xml:space="preserve">  </t></is></c>)"
    R"(<c r="D7"><v>-0.25</v><extLst><ext uri="x"/></extLst></c><c r="AA7" t="s"><v>9</v></c></row>)";

TEST(XlsxSheetValues, ReadsWhatTheTreeReads) {
    struct Case {
        const char* name;
        std::string xml;
        bool scanned;  // taken by the quick scan rather than left to the tree
    } cases[] = {
        {"cells of every kind", sheet(PLAIN_ROWS), true},
        {"declaration, blanks between elements, parts around the cells",
         "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone='yes'?>\n" + std::string(WORKSHEET) +
             "\n  <dimension ref=\"A1:C2\"/><sheetViews><sheetView workbookViewId=\"0\"/></sheetViews>\n"
             "  <sheetData>\n    <row r=\"1\">\n      <c r=\"A1\" t=\"inlineStr\">\n <is>\n <t>a</t>\n </is></c>"
             "<c r=\"C1\"><v>3</v></c>\n    </row>\n  </sheetData>\n  <x14:ext xmlns:x14=\"u\"><x14:sheetData/>"
             "</x14:ext>\n</worksheet>\n ",
         true},
        {"no cells at all", sheet(""), true},
        {"rows out of order and repeated",
         sheet(R"(<row r="3"><c r="A3"><v>1</v></c></row><row r="2"><c r="B2"><v>2</v></c></row>)"
               R"(<row r="3"><c r="A3"><v>3</v></c></row>)"),
         false},
        {"rows and cells without numbers",
         sheet(R"(<row><c t="inlineStr"><is><t>a</t></is></c><c><v>2</v></c></row><row><c r="C2"><v>3</v></c></row>)"),
         false},
        {"cells out of column order", sheet(R"(<row r="1"><c r="C1"><v>1</v></c><c r="A1"><v>2</v></c></row>)"), false},
        {"prefixed elements",
         R"(<x:worksheet xmlns:x="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><x:sheetData>)"
         R"(<x:row r="1"><x:c r="A1"><x:v>5</x:v></x:c><x:c r="B1" t="inlineStr"><x:is><x:t>p</x:t></x:is></x:c>)"
         R"(</x:row></x:sheetData></x:worksheet>)",
         false},
        {"prefixed sheetData before the plain one",
         std::string(WORKSHEET) + R"(<y:sheetData xmlns:y="u"><row r="1"><c r="A1"><v>1</v></c></row></y:sheetData>)" +
             R"(<sheetData><row r="1"><c r="A1"><v>2</v></c></row></sheetData></worksheet>)",
         false},
        {"rich inline text, character references, CDATA, comments",
         sheet(R"(<row r="1"><c r="A1" t="inlineStr"><is><r><t>a</t></r><r><t>b</t></r></is></c>)"
               R"(<c r="B1" t="str"><v>&#20013;&#x6587;</v></c><c r="C1"><v><![CDATA[7]]></v></c></row>)"
               R"(<!-- note --><row r="2"><c r="A2"><v>1</v></c></row>)"),
         false},
        {"two texts in one inline string",
         sheet(R"(<row r="1"><c r="A1" t="inlineStr"><is><t>a</t><t>b</t></is></c></row>)"), false},
        {"carriage return in a text", sheet("<row r=\"1\"><c r=\"A1\" t=\"str\"><v>a\r\nb</v></c></row>"), false},
        {"byte order mark", "\xEF\xBB\xBF" + sheet(R"(<row r="1"><c r="A1"><v>1</v></c></row>)"), false},
        {"mismatched end tag", sheet(R"(<row r="1"><c r="A1"><v>1</v></row>)"), false},
        {"cut short", sheet(R"(<row r="1"><c r="A1"><v>1</v></c></row>)").substr(0, 120), false},
        {"row past the last", sheet(R"(<row r="1048577"><c r="A1048577"><v>1</v></c></row>)"), false},
        {"column past the last", sheet(R"(<row r="1"><c r="XFE1"><v>1</v></c></row>)"), false},
        {"attribute without quotes", sheet(R"(<row r=1><c r="A1"><v>1</v></c></row>)"), false},
        {"no sheetData", std::string(WORKSHEET) + "</worksheet>", false},
    };
    testing::TempDir dir;
    for (const auto& c : cases) {
        EXPECT_EQ(xlsx::scan_sheet(c.xml).has_value(), c.scanned) << c.name;
        auto path = dir.path() / "case.xlsx";
        testing::write_bytes(path, workbook_with(c.xml));
        const std::string expected = read_as_tree(path);
        EXPECT_EQ(read_as_values(path), expected) << c.name;
        if (c.scanned) {
            EXPECT_EQ(expected.find("refused"), std::string::npos) << c.name << "\n" << expected;
        }
    }
}

// Copies of the plain sheet altered at random places by the characters XML turns on: whatever the scan takes must
// read as the tree reads it, and whatever the tree refuses must be refused with the same message.
TEST(XlsxSheetValues, AlteredSheetsReadAsTheTreeReadsThem) {
    const std::string base = "<?xml version=\"1.0\"?>\n" + sheet(PLAIN_ROWS);
    const std::string alphabet = "<>/=\"'& \n\r\tacrstv0159:!?-;#x";
    std::mt19937 random(20261218);
    testing::TempDir dir;
    int scanned = 0;
    for (int round = 0; round < 3000; ++round) {
        std::string xml = base;
        for (int edits = random() % 4 == 0 ? 2 : 1; edits > 0; --edits) {
            const size_t at = random() % xml.size();
            const char c = alphabet[random() % alphabet.size()];
            switch (random() % 4) {
                case 0:
                    xml.insert(at, 1, c);
                    break;
                case 1:
                    xml[at] = c;
                    break;
                case 2:
                    xml.erase(at, 1 + random() % 8);
                    break;
                default:
                    xml.insert(at, xml.substr(random() % xml.size(), 1 + random() % 12));
                    break;
            }
        }
        if (xlsx::scan_sheet(xml)) ++scanned;
        auto path = dir.path() / "altered.xlsx";
        testing::write_bytes(path, workbook_with(xml));
        ASSERT_EQ(read_as_values(path), read_as_tree(path)) << xml;
    }
    // Enough of the copies stay in the scan's shape for the comparison to test it.
    EXPECT_GT(scanned, 600) << scanned;
}

}  // namespace
}  // namespace qv
