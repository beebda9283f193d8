/*
 * Converts between workbook cells, JSON row values and plain text, and reads single fields or task
 * row ids from a row. Cells enter through cell_json, which keeps their type and wraps a date-time
 * in a one-member object; cell_text is the way to text and unwraps it again. The row view and
 * trimmed_field both go through cell_text, so the same cell reads the same in either.
 */
#include "core/workbooks/task_row.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/base/platform_config.h"
#include "core/base/service_constants.h"
#include "core/base/unicode_text.h"

namespace qv {

// Returns false without touching the output when the value is not a whole number.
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
        out = v.get<bool>();
        return true;
    }
    if (!v.is_string()) return false;
    auto pts = utf8_code_points(trim(v.get<std::string>()));
    if (pts.empty()) return false;
    size_t i = 0;
    bool negative = false;
    if (pts[0] == '+' || pts[0] == '-') negative = pts[i++] == '-';
    if (i == pts.size()) return false;
    long long n = 0;
    for (; i < pts.size(); ++i) {
        // An underscore is accepted after a digit and before another: "1_000" gives 1000, while
        // "1_", "_1" and "1__0" are refused.
        if (pts[i] == '_' && i + 1 < pts.size() && i > 0 && decimal_digit_value(pts[i - 1]) >= 0) continue;
        int d = decimal_digit_value(pts[i]);
        if (d < 0) return false;
        // Checked before the next digit is appended, so the number stays far below overflow; the
        // largest value accepted is 10000000000009.
        if (n > 1'000'000'000'000LL) return false;
        n = n * 10 + d;
    }
    out = negative ? -n : n;
    return true;
}

long long task_row_index(const TaskRow& row, long long fallback) {
    long long id = fallback;
    auto it = row.is_object() ? row.find(std::string(TASK_ROW_INDEX_KEY)) : row.end();
    if (it != row.end() && !whole_number(*it, id)) id = fallback;
    return std::max(0LL, id);
}

long long task_rows_total(const std::vector<TaskRow>& rows) {
    if (rows.empty()) return 0;
    long long top = 0;
    for (size_t i = 0; i < rows.size(); ++i) top = std::max(top, task_row_index(rows[i], static_cast<long long>(i)));
    // Ids start at 0 and may have gaps, so ids 0 and 5 give 6, not 2.
    return top + 1;
}

nlohmann::ordered_json date_time_value(const std::string& text) {
    return nlohmann::ordered_json{{DATE_TIME_KEY, text}};
}

bool is_date_time_value(const nlohmann::ordered_json& value) {
    if (!value.is_object() || value.size() != 1) return false;
    auto it = value.find(DATE_TIME_KEY);
    return it != value.end() && it->is_string();
}

std::string cell_text(const nlohmann::ordered_json& value) {
    if (value.is_null()) return {};
    // Tested before the general dump at the end, which would print the wrapping object as JSON.
    if (is_date_time_value(value)) return value.begin()->get<std::string>();
    if (value.is_string()) return value.get<std::string>();
    if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
    if (value.is_number_integer()) return value.dump();
    if (value.is_number_float()) {
        double d = value.get<double>();
        char buf[64];
        auto res = std::to_chars(buf, buf + sizeof buf, d);
        std::string s(buf, res.ptr);
        // The shortest form of 3.0 is "3", so ".0" is added to keep it apart from the whole number
        // 3; forms with a point or an exponent stay as they are.
        if (std::isfinite(d) && s.find_first_of(".en") == std::string::npos) s += ".0";
        return s;
    }
    return value.dump();
}

nlohmann::ordered_json cell_json(const xlsx::CellValue& value) {
    struct {
        nlohmann::ordered_json operator()(std::monostate) const { return nullptr; }
        nlohmann::ordered_json operator()(const std::string& s) const { return s; }
        nlohmann::ordered_json operator()(std::int64_t i) const { return i; }
        nlohmann::ordered_json operator()(double d) const { return d; }
        nlohmann::ordered_json operator()(bool b) const { return b; }
        nlohmann::ordered_json operator()(const xlsx::DateTime& t) const {
            return date_time_value(xlsx::format_date_time(t));
        }
    } visitor;
    return std::visit(visitor, value);
}

nlohmann::ordered_json cell_json(xlsx::CellValue&& value) {
    // Only text is moved out; other types go to the copying overload above.
    if (auto* s = std::get_if<std::string>(&value)) return nlohmann::ordered_json(std::move(*s));
    return cell_json(static_cast<const xlsx::CellValue&>(value));
}

// The index counts from 0 for column A and must stay below the size of TASK_HEADERS, since it is
// not checked here.
std::string TaskRowView::column(size_t index) const {
    if (!row_.is_object()) return {};
    auto it = row_.find(std::string(TASK_HEADERS[index]));
    return it == row_.end() ? std::string() : cell_text(*it);
}
std::string TaskRowView::account() const { return column(0); }
std::string TaskRowView::media() const { return column(1); }
std::string TaskRowView::caption() const { return column(2); }
std::string TaskRowView::topics() const { return column(3); }
std::string TaskRowView::cover() const { return column(4); }
std::string TaskRowView::pk_cover() const { return column(5); }
std::string TaskRowView::music() const { return column(6); }
std::string TaskRowView::mount_type() const { return column(7); }
std::string TaskRowView::mount_value() const { return column(8); }
std::string TaskRowView::hot_topic() const { return column(9); }
std::string TaskRowView::declaration() const { return column(10); }
std::string TaskRowView::location() const { return column(11); }
std::string TaskRowView::publish_time() const { return column(12); }
std::string TaskRowView::trimmed_account() const { return trim(account()); }
// Tells a row that lacks the media column from one whose media cell is empty, which media()
// reports alike.
bool TaskRowView::has_media_column() const {
    return row_.is_object() && row_.contains(std::string(TASK_HEADERS[1]));
}

// A row that is not an object has no keys to find and gives "" too.
std::string trimmed_field(const TaskRow& row, const std::string& key) {
    auto it = row.find(key);
    return it == row.end() ? std::string() : trim(cell_text(*it));
}

}  // namespace qv
