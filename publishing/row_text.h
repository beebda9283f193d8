#pragma once
// How the engine reads task-row cells: a cell "as text" (core/task_row.h), untrimmed unless the caller trims.
#include <string>
#include <string_view>

#include "core/workbooks/task_row.h"
#include "core/base/unicode_text.h"

namespace qv {

// Text without Unicode white space at either end (full-width blanks included).
inline std::string trim_text(std::string_view text) { return trim(text); }

// The named cell of a row as text ("" when the row lacks it or is no object).
std::string row_cell_text(const nlohmann::ordered_json& row, std::string_view header);

}  // namespace qv
