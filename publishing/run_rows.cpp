/*
 * Turns loosely typed cells into bounded integers, using a default for text that does not parse.
 * Row ids feed the total, which spans the ids instead of counting rows.
 */
#include "publishing/run_rows.h"

#include <algorithm>
#include <cmath>
#include <regex>

#include "core/service_constants.h"
#include "publishing/row_text.h"

namespace qv {

int task_row_index(const nlohmann::ordered_json& row, int fallback) {
    if (!row.is_object()) return fallback;
    auto it = row.find(std::string(TASK_ROW_INDEX_KEY));
    if (it == row.end()) return fallback;
    if (it->is_number()) return std::max(0, static_cast<int>(it->get<double>()));
    if (it->is_string()) {
        try {
            size_t used = 0;
            std::string t = trim_text(it->get<std::string>());
            // Empty or out-of-range text makes stoi throw, and the catch leads to the fallback;
            // "12a" yields 12 but uses 2 of 3 characters, so it falls back too.
            int v = std::stoi(t, &used);
            if (used == t.size()) return std::max(0, v);
        } catch (const std::exception&) {
        }
    }
    return std::max(0, fallback);
}

int task_rows_total(const std::vector<nlohmann::ordered_json>& rows) {
    if (rows.empty()) return 0;
    int top = 0;
    // Ids 0 and 7 give a total of 8: gaps between ids count.
    for (size_t i = 0; i < rows.size(); ++i) top = std::max(top, task_row_index(rows[i], static_cast<int>(i)));
    return top + 1;
}

std::pair<int, int> parse_publish_interval(const nlohmann::ordered_json& value) {
    const std::pair<int, int> fallback{30, 50};
    std::string text = trim_text(cell_as_text(value));
    static const std::regex pattern(R"(^(\d+)(?:\s*(?:-|~|～|至)\s*(\d+))?$)");
    std::smatch m;
    if (!std::regex_match(text, m, pattern)) return fallback;
    auto clamp = [](const std::string& digits) {
        // Tested before stoi, which would throw on a digit run too long for int.
        if (digits.size() > 6) return 86400;
        return std::clamp(std::stoi(digits), 0, 86400);
    };
    int low = clamp(m[1].str());
    int high = m[2].matched ? clamp(m[2].str()) : low;
    // A reversed "50-30" becomes (30, 50); a lone "40" gives (40, 40).
    if (low > high) std::swap(low, high);
    return {low, high};
}

std::vector<nlohmann::ordered_json> apply_publish_timing(const std::vector<nlohmann::ordered_json>& rows,
                                                         const std::string&, const nlohmann::ordered_json&,
                                                         const std::set<int>&) {
    return rows;
}

}  // namespace qv
