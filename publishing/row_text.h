#pragma once
// How the engine reads task-row cells: every comparison and message works on a cell "as text", trimmed of
// Unicode white space (full-width blanks included, since operators paste from Chinese input methods).
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qv {

// A cell value as text: strings unchanged, null as "", whole numbers without a fraction, booleans
// "True"/"False", other numbers in their shortest JSON spelling.
std::string cell_as_text(const nlohmann::ordered_json& value);
// The named cell of a row as text ("" when the row lacks it or is no object).
std::string row_cell_text(const nlohmann::ordered_json& row, std::string_view header);
// Text without leading and trailing Unicode white space.
std::string trim_text(std::string_view text);

}  // namespace qv
