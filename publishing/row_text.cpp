/*
 * Finds a cell by its exact header without inserting a key, leaving conversion to cell_text.
 */
#include "publishing/row_text.h"

namespace qv {

std::string row_cell_text(const nlohmann::ordered_json& row, std::string_view header) {
    if (!row.is_object()) return {};
    auto it = row.find(std::string(header));
    return it == row.end() ? std::string() : cell_text(*it);
}

}  // namespace qv
