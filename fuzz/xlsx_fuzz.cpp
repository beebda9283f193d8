// libFuzzer target for the .xlsx reader: the input is a workbook file. It is opened and every part the console
// reads is read (cells of the active sheet, validations, comments). Any outcome but a crash, a sanitizer report,
// a time-out or an allocation beyond the fuzzer's limit is fine; a refusal is an XlsxError. The read-only scan of
// the sheet's values is read too, and must agree with the tree.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/xlsx/sheet_values.h"
#include "core/xlsx/workbook.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = "/tmp/qv_xlsx_fuzz_" + std::to_string(::getpid()) + ".xlsx";
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    // The read-only scan must give what the tree gives, refusal for refusal and value for value.
    using Rows = std::vector<std::pair<int, std::vector<qv::xlsx::CellValue>>>;
    std::optional<Rows> scanned;
    try {
        auto values = qv::xlsx::SheetValues::open(path);
        scanned.emplace();
        values.for_each_row(1, std::min(values.max_column(), 64),
                            [&](int row, auto& v) { scanned->emplace_back(row, v); });
    } catch (const qv::xlsx::XlsxError&) {
    }
    try {
        auto workbook = qv::xlsx::Workbook::open(path);
        auto& sheet = workbook.active_sheet();
        (void)workbook.sheet_names();
        const int columns = sheet.max_column();
        if (columns > qv::xlsx::MAX_COLUMN || sheet.max_row() > qv::xlsx::MAX_ROW) __builtin_trap();
        Rows tree_rows;
        sheet.for_each_row(1, std::min(columns, 64), [&](int row, auto& v) { tree_rows.emplace_back(row, v); });
        if (!scanned || *scanned != tree_rows) __builtin_trap();
        scanned.reset();  // compared: a later refusal is of parts the scan does not read
        const auto rows = tree_rows.size();
        (void)sheet.data_validations();
        (void)sheet.comments();
        (void)sheet.frozen_pane();
        (void)sheet.auto_filter();
        for (int c = 1; c <= std::min(columns, 8); ++c) (void)sheet.column_width(c);
        if (rows > 0) {
            sheet.set_value(1, 1, std::string("改"));
            (void)workbook.to_bytes();
        }
    } catch (const qv::xlsx::XlsxError&) {
        if (scanned) __builtin_trap();
    }
    return 0;
}
