// Workbooks an operator could be sent that lie about their sizes or hold numbers past a spreadsheet's limits:
// each is refused with a message (or read as the number it is) without spending the memory it claims.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "core/xlsx/workbook.h"
#include "tests/support/temp_home.h"

namespace qv {
namespace {

using testing::message_of;
using xlsx::Workbook;

const char* SHEET = "xl/worksheets/sheet1.xml";

// A small valid workbook whose active sheet's XML is replaced by `sheet_xml` (or kept when empty).
std::string crafted_workbook(const std::string& sheet_xml) {
    testing::TempDir dir;
    auto path = dir.path() / "base.xlsx";
    auto wb = Workbook::create();
    wb.active_sheet().set_value(1, 1, xlsx::DateTime{2026, 8, 10, 9, 0, 0, 0});
    wb.save(path);
    auto entries = xlsx::read_zip(path);
    for (auto& e : entries) {
        if (e.name == SHEET && !sheet_xml.empty()) e.data = sheet_xml;
    }
    return xlsx::zip_bytes(entries);
}

std::string sheet_with(const std::string& rows) {
    return R"(<?xml version="1.0" encoding="UTF-8"?><worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)" +
           rows + "</sheetData></worksheet>";
}

// Sets the uncompressed size that the local and the central header of `name` declare.
void declare_size(std::string& zip, const std::string& name, std::uint32_t size) {
    int patched = 0;
    for (size_t at = 0; (at = zip.find("PK", at)) != std::string::npos; ++at) {
        bool local = zip.compare(at, 4, "PK\3\4") == 0, central = zip.compare(at, 4, "PK\1\2") == 0;
        if (!local && !central) continue;
        size_t name_at = at + (local ? 30 : 46);
        size_t name_len = static_cast<unsigned char>(zip[at + (local ? 26 : 28)]) |
                          static_cast<unsigned char>(zip[at + (local ? 27 : 29)]) << 8;
        if (zip.compare(name_at, name_len, name) != 0) continue;
        std::memcpy(zip.data() + at + (local ? 22 : 24), &size, 4);  // little-endian, as the zip format is
        ++patched;
    }
    ASSERT_EQ(patched, 2);
}

// Runs fn in a child under a 1 GB address-space limit, so that a reader that trusts a claimed size fails the
// test instead of taking the machine's memory. The child's exit: 0 refused as asked, 1 opened, 2 other failure.
int in_bounded_child(const std::function<int()>& fn) {
    pid_t pid = ::fork();
    if (pid == 0) {
        rlimit limit{1ULL << 30, 1ULL << 30};
        ::setrlimit(RLIMIT_AS, &limit);
        int code = 2;
        try {
            code = fn();
        } catch (...) {
        }
        ::_exit(code);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

TEST(XlsxHostileInput, PartsLargerThanAllowedAreRefusedBeforeAllocating) {
    testing::TempDir dir;
    std::string zip = crafted_workbook("");
    declare_size(zip, SHEET, 0xF0000000u);  // about 4 GB claimed by a file of a few KB
    auto path = dir.path() / "claims_4gb.xlsx";
    testing::write_bytes(path, zip);
    int code = in_bounded_child([&] {
        std::string message = message_of<xlsx::XlsxError>([&] { Workbook::open(path); });
        return message.find("过大") != std::string::npos && message.find(SHEET) != std::string::npos ? 0 : 1;
    });
    EXPECT_EQ(code, 0);
}

// A part that inflates to more than it declares is broken, not read past its claim.
TEST(XlsxHostileInput, PartThatInflatesBeyondItsDeclaredSizeIsRefused) {
    testing::TempDir dir;
    std::string zip = crafted_workbook(sheet_with(R"(<row r="1"><c r="A1"><v>1</v></c></row>)"));
    declare_size(zip, SHEET, 16);
    auto path = dir.path() / "short_claim.xlsx";
    testing::write_bytes(path, zip);
    std::string message = message_of<xlsx::XlsxError>([&] { Workbook::open(path); });
    EXPECT_NE(message.find(SHEET), std::string::npos) << message;
}

TEST(XlsxHostileInput, CellsAndRowsPastTheSheetLimitsAreRefused) {
    struct Case {
        const char* rows;
        const char* named;
    } cases[] = {
        {R"(<row r="1"><c r="ZZZZZZ1"><v>1</v></c></row>)", "ZZZZZZ1"},
        {R"(<row r="1"><c r="XFE1"><v>1</v></c></row>)", "XFE1"},
        // Letters enough to overflow any integer type.
        {R"(<row r="1"><c r="AAAAAAAAAAAAAAAAAAAAAAAA1"><v>1</v></c></row>)", "AAAAAAAAAAAAAAAAAAAAAAAA1"},
        {R"(<row r="1048577"><c r="A1048577"><v>1</v></c></row>)", "1048577"},
        {R"(<row r="-3"><c r="A1"><v>1</v></c></row>)", "-3"},
        {R"(<row r="99999999999999"><c r="A1"><v>1</v></c></row>)", "99999999999999"},
    };
    testing::TempDir dir;
    for (const auto& c : cases) {
        auto path = dir.path() / "limits.xlsx";
        testing::write_bytes(path, crafted_workbook(sheet_with(c.rows)));
        int code = in_bounded_child([&] {
            std::string message = message_of<xlsx::XlsxError>([&] {
                auto wb = Workbook::open(path);
                wb.active_sheet().row_values(1, wb.active_sheet().max_column());
            });
            return message.find(c.named) != std::string::npos && message.find("超出表格的范围") != std::string::npos
                       ? 0
                       : 1;
        });
        EXPECT_EQ(code, 0) << c.rows;
    }

    // The last cell a spreadsheet can have still reads.
    auto path = dir.path() / "edge.xlsx";
    testing::write_bytes(path, crafted_workbook(sheet_with(R"(<row r="1048576"><c r="XFD1048576"><v>7</v></c></row>)")));
    auto wb = Workbook::open(path);
    EXPECT_EQ(wb.active_sheet().max_column(), xlsx::MAX_COLUMN);
    EXPECT_EQ(wb.active_sheet().max_row(), xlsx::MAX_ROW);
    EXPECT_EQ(std::get<std::int64_t>(wb.active_sheet().value(xlsx::MAX_ROW, xlsx::MAX_COLUMN)), 7);
}

TEST(XlsxHostileInput, DateSerialsOutsideTheCalendarStayNumbers) {
    // The date style that set_value gave A1 stays; only the stored serial changes.
    std::string base = crafted_workbook("");
    testing::TempDir dir;
    testing::write_bytes(dir.path() / "base.xlsx", base);
    auto entries = xlsx::read_zip(dir.path() / "base.xlsx");
    std::string sheet;
    for (auto& e : entries) {
        if (e.name == SHEET) sheet = e.data;
    }
    size_t v = sheet.find("<v>"), v_end = sheet.find("</v>");
    ASSERT_NE(v, std::string::npos);
    for (const char* serial : {"1e300", "-1e300", "-1", "2958466", "nan", "inf"}) {
        for (auto& e : entries) {
            if (e.name == SHEET) e.data = sheet.substr(0, v + 3) + serial + sheet.substr(v_end);
        }
        auto path = dir.path() / "serial.xlsx";
        testing::write_bytes(path, xlsx::zip_bytes(entries));
        auto value = Workbook::open(path).active_sheet().value(1, 1);
        EXPECT_FALSE(std::holds_alternative<xlsx::DateTime>(value)) << serial;
    }
    for (auto& e : entries) {
        if (e.name == SHEET) e.data = sheet.substr(0, v + 3) + "2958465.5" + sheet.substr(v_end);
    }
    testing::write_bytes(dir.path() / "last.xlsx", xlsx::zip_bytes(entries));
    auto last = Workbook::open(dir.path() / "last.xlsx").active_sheet().value(1, 1);
    ASSERT_TRUE(std::holds_alternative<xlsx::DateTime>(last));
    EXPECT_EQ(xlsx::format_date_time(std::get<xlsx::DateTime>(last)), "9999-12-31 12:00:00");
}

}  // namespace
}  // namespace qv
