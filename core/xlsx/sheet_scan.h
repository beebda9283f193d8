#pragma once
// Reading a worksheet's cells straight from its XML, without the document tree that an edit needs. Only the
// plain shape that spreadsheet writers produce is taken (numbered rows in order, numbered cells in order, no
// prefixes, comments or character references among the cells); for anything else the scan gives up and the
// caller parses the part as a tree, which reads it (or reports what is broken) as it always did. A scan that
// succeeds therefore reads exactly what the tree reader reads.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/xlsx/cell_value.h"

namespace qv::xlsx {

// What a stored cell value depends on besides its own element.
struct CellContext {
    const std::vector<std::string>* shared_strings = nullptr;
    const std::vector<char>* xf_is_date = nullptr;
    bool date1904 = false;
};

// A cell's value from its type and style attributes and the text of its <v> element (which it has).
CellValue stored_value(std::string_view type, int style, std::string_view text, const CellContext& context);

// Column number of a cell reference's letters; past the last column a spreadsheet can have it gives
// MAX_COLUMN + 1 (so that however many letters a file holds, the sum never overflows).
int column_of_ref(const char* ref);
int column_of_ref(std::string_view ref);

// One cell as the scan found it, kept small (a large sheet has hundreds of thousands).
struct ScannedCell {
    enum Holder : std::uint8_t { NONE, VALUE, INLINE_TEXT };
    // The types a value is read by; any other type reads as a number, as no type does.
    static constexpr std::string_view TYPES[] = {"", "s", "str", "e", "b", "d"};
    std::uint16_t column = 0;
    std::uint8_t type = 0;               // index into TYPES
    std::uint8_t holder : 2 = NONE;      // what the value is read from: <v>, the <is> text, or nothing
    std::uint8_t inline_string : 1 = 0;  // t="inlineStr": the value is the <is> text, never the <v>
    std::uint8_t escaped : 1 = 0;        // the text holds entity references still to be replaced
    int style = 0;
    std::uint32_t text_at = 0, text_size = 0;  // in the XML while scanning, then in ScannedSheet::texts
};

struct ScannedRow {
    int number = 0;
    std::uint32_t first_cell = 0, end_cell = 0;
};

struct ScannedSheet {
    std::string texts;             // the cells' texts, one after another
    std::vector<ScannedRow> rows;  // in increasing number
    std::vector<ScannedCell> cells;
    std::vector<std::string> shared_strings;
    std::vector<char> xf_is_date;
    bool date1904 = false;

    CellValue value(const ScannedCell& cell) const;
};

// The rows and cells of a worksheet part, or none when it is not in the plain shape (see above).
std::optional<ScannedSheet> scan_sheet(std::string_view xml);

}  // namespace qv::xlsx
