// libFuzzer target for the .xlsx reader: the input is a workbook file. It is opened and every part the console
// reads is read (cells of the active sheet, validations, comments). Any outcome but a crash, a sanitizer report,
// a time-out or an allocation beyond the fuzzer's limit is fine; a refusal is an XlsxError.
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <fstream>
#include <string>

#include "core/xlsx/workbook.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = "/tmp/qv_xlsx_fuzz_" + std::to_string(::getpid()) + ".xlsx";
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    try {
        auto workbook = qv::xlsx::Workbook::open(path);
        auto& sheet = workbook.active_sheet();
        (void)workbook.sheet_names();
        const int columns = sheet.max_column();
        if (columns > qv::xlsx::MAX_COLUMN || sheet.max_row() > qv::xlsx::MAX_ROW) __builtin_trap();
        int rows = 0;
        sheet.for_each_row(1, std::min(columns, 64), [&](int, auto&) { ++rows; });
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
    }
    return 0;
}
