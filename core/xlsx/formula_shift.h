#pragma once
// Moving a formula to another cell: the relative parts of its A1 references shift by the offset, as a spreadsheet
// program does when it fills a formula down or across. Used to keep shared formulas whole when the cell holding
// their text is emptied.
#include <string>
#include <string_view>

namespace qv::xlsx {

std::string shift_formula(std::string_view formula, int row_offset, int column_offset);

}  // namespace qv::xlsx
