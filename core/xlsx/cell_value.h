#pragma once
// Typed cell values and A1 references.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace qv::xlsx {

// A date-time cell in the workbook's local time, without a zone (spreadsheets store none).
struct DateTime {
    int year = 1900;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int microsecond = 0;
    bool operator==(const DateTime&) const = default;
};

// Empty, text, whole number, fractional number, boolean or date-time.
using CellValue = std::variant<std::monostate, std::string, std::int64_t, double, bool, DateTime>;

inline bool is_empty(const CellValue& v) {
    return std::holds_alternative<std::monostate>(v);
}

// "YYYY-MM-DD HH:MM:SS" (microseconds appended as ".ffffff" when present).
std::string format_date_time(const DateTime& dt);

// A spreadsheet's own limits: columns A..XFD, rows 1..1,048,576.
inline constexpr int MAX_COLUMN = 16384;
inline constexpr int MAX_ROW = 1048576;

// 1 → "A", 27 → "AA".
std::string column_letters(int column);
// "A1" → row 1, column 1; false for anything that is not a plain cell reference.
bool parse_cell_ref(std::string_view ref, int& row, int& column);
std::string cell_ref(int row, int column);

// Spreadsheet serial day number (days since the epoch of the workbook's date system) and back. A serial that
// is not a finite number or lies outside 1900-01-01 .. 9999-12-31 (as spreadsheet programs show dates) gives none.
std::optional<DateTime> date_time_from_serial(double serial, bool date1904);
double serial_from_date_time(const DateTime& dt, bool date1904);

// Whether a number format code shows a date or a time (quoted text, escapes and colours are not looked at).
bool is_date_format_code(std::string_view code);
bool is_builtin_date_format(int id);

}  // namespace qv::xlsx
