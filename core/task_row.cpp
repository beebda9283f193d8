/*
 * Turns loosely typed JSON task rows into plain values: an index, a total and display text.
 * whole_number does the lenient reading for task_row_index, which task_rows_total then runs over
 * the whole list, while trimmed_field goes through cell_text. Nothing here changes a row.
 */
#include "core/task_row.h"

#include <charconv>
#include <cmath>

#include "core/service_constants.h"
#include "core/unicode_text.h"

namespace qv {

namespace {

// A whole number from a stored id: integers as they are, fractions truncated, text only when it holds an integer.
bool whole_number(const nlohmann::ordered_json& v, long long& out) {
    if (v.is_number_integer()) {
        out = v.get<long long>();
        return true;
    }
    if (v.is_number_float()) {
        double d = v.get<double>();
        if (!std::isfinite(d)) return false;
        out = static_cast<long long>(d);
        return true;
    }
    if (v.is_boolean()) {
        out = v.get<bool>() ? 1 : 0;
        return true;
    }
    if (v.is_string()) {
        std::string t = trim(v.get<std::string>());
        // std::from_chars takes no leading plus, so it is dropped first.
        if (!t.empty() && t[0] == '+') t.erase(0, 1);
        auto res = std::from_chars(t.data(), t.data() + t.size(), out);
        return !t.empty() && res.ec == std::errc() && res.ptr == t.data() + t.size();
    }
    return false;
}

}  // namespace

long long task_row_index(const TaskRow& row, long long fallback) {
    long long id = fallback;
    auto it = row.is_object() ? row.find(std::string(TASK_ROW_INDEX_KEY)) : row.end();
    // Parsing "12ab" fails but has already stored 12 in id, so the fallback must be put back.
    if (it != row.end() && !whole_number(*it, id)) id = fallback;
    return std::max(0LL, id);
}

// One past the highest index, not the row count: rows with indexes 0 and 7 and a third without one
// give max(0, 7, 2) + 1 = 8.
long long task_rows_total(const std::vector<TaskRow>& rows) {
    if (rows.empty()) return 0;
    long long top = 0;
    for (size_t i = 0; i < rows.size(); ++i) top = std::max(top, task_row_index(rows[i], static_cast<long long>(i)));
    return top + 1;
}

std::string cell_text(const nlohmann::ordered_json& value) {
    if (value.is_null()) return {};
    if (value.is_string()) return value.get<std::string>();
    if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
    if (value.is_number_integer()) return value.dump();
    if (value.is_number_float()) {
        double d = value.get<double>();
        char buf[64];
        auto res = std::to_chars(buf, buf + sizeof buf, d);
        std::string s(buf, res.ptr);
        // Keeps a float recognisable as one: 3.0 prints as "3" and becomes "3.0", while "2.5" and
        // "1e+20" stay as they are.
        if (std::isfinite(d) && s.find_first_of(".en") == std::string::npos) s += ".0";
        return s;
    }
    return value.dump();
}

std::string trimmed_field(const TaskRow& row, const std::string& key) {
    auto it = row.find(key);
    return it == row.end() ? std::string() : trim(cell_text(*it));
}

}  // namespace qv
