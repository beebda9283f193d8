#include "core/xlsx/cell_value.h"

#include <cctype>
#include <cmath>
#include <cstdio>

namespace qv::xlsx {

namespace {

// Days from 1970-01-01 of a civil date (proleptic Gregorian), and back.
long long days_from_civil(long long y, unsigned m, unsigned d) {
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

void civil_from_days(long long z, int& y, int& m, int& d) {
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long yy = static_cast<long long>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(yy + (m <= 2));
}

// Serial 0 in the 1900 system is 1899-12-30 once the fictitious 1900-02-29 (serial 60) is accounted for.
const long long EPOCH_1900 = days_from_civil(1899, 12, 30);
const long long EPOCH_1904 = days_from_civil(1904, 1, 1);

}  // namespace

std::string format_date_time(const DateTime& dt) {
    char buf[48];
    if (dt.microsecond) {
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%06d", dt.year, dt.month, dt.day, dt.hour,
                      dt.minute, dt.second, dt.microsecond);
    } else {
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", dt.year, dt.month, dt.day, dt.hour, dt.minute,
                      dt.second);
    }
    return buf;
}

std::string column_letters(int column) {
    std::string out;
    while (column > 0) {
        int rem = (column - 1) % 26;
        out.insert(out.begin(), static_cast<char>('A' + rem));
        column = (column - 1) / 26;
    }
    return out;
}

bool parse_cell_ref(std::string_view ref, int& row, int& column) {
    size_t i = 0;
    if (i < ref.size() && ref[i] == '$') ++i;
    long long col = 0;
    size_t letters = 0;
    while (i < ref.size() && std::isalpha(static_cast<unsigned char>(ref[i]))) {
        col = col * 26 + (std::toupper(static_cast<unsigned char>(ref[i])) - 'A' + 1);
        ++i;
        if (++letters > 3) return false;
    }
    if (letters == 0) return false;
    if (i < ref.size() && ref[i] == '$') ++i;
    long long r = 0;
    size_t digits = 0;
    while (i < ref.size() && std::isdigit(static_cast<unsigned char>(ref[i]))) {
        r = r * 10 + (ref[i] - '0');
        ++i;
        if (++digits > 7) return false;
    }
    if (digits == 0 || i != ref.size() || r < 1 || col > MAX_COLUMN || r > MAX_ROW) return false;
    row = static_cast<int>(r);
    column = static_cast<int>(col);
    return true;
}

std::string cell_ref(int row, int column) {
    return column_letters(column) + std::to_string(row);
}

std::optional<DateTime> date_time_from_serial(double serial, bool date1904) {
    // 2958466 is 10000-01-01 in the 1900 system; the 1904 system counts 1462 days fewer. Checked before any
    // arithmetic, so that the millisecond count below always fits.
    const double last = date1904 ? 2958466.0 - 1462.0 : 2958466.0;
    if (!std::isfinite(serial) || serial < 0.0 || serial >= last) return std::nullopt;
    // Stored serials carry binary noise (09:01 comes back as 09:01:00.000005); whole milliseconds are all any
    // spreadsheet program keeps.
    long long millis = std::llround(serial * 86400.0 * 1e3);
    long long day = millis >= 0 ? millis / 86400000LL : -((-millis + 86400000LL - 1) / 86400000LL);
    long long rest = (millis - day * 86400000LL) * 1000;
    long long epoch = date1904 ? EPOCH_1904 : EPOCH_1900;
    if (!date1904 && day < 60 && day > 0) day += 1;  // serials 1..59 lie before the fictitious leap day
    DateTime dt;
    civil_from_days(epoch + day, dt.year, dt.month, dt.day);
    long long secs = rest / 1000000;
    dt.microsecond = static_cast<int>(rest % 1000000);
    dt.hour = static_cast<int>(secs / 3600);
    dt.minute = static_cast<int>(secs / 60 % 60);
    dt.second = static_cast<int>(secs % 60);
    return dt;
}

double serial_from_date_time(const DateTime& dt, bool date1904) {
    long long day = days_from_civil(dt.year, static_cast<unsigned>(dt.month), static_cast<unsigned>(dt.day)) -
                    (date1904 ? EPOCH_1904 : EPOCH_1900);
    if (!date1904 && day <= 60 && day > 0) day -= 1;
    double frac = (dt.hour * 3600.0 + dt.minute * 60.0 + dt.second + dt.microsecond / 1e6) / 86400.0;
    return static_cast<double>(day) + frac;
}

bool is_builtin_date_format(int id) {
    // 14-22 and 45-47 everywhere; 27-36 and 50-58 are the East Asian locales' date formats.
    return (id >= 14 && id <= 22) || (id >= 27 && id <= 36) || (id >= 45 && id <= 47) || (id >= 50 && id <= 58);
}

bool is_date_format_code(std::string_view code) {
    // Only the first section decides; "General" and text formats hold none of the date letters.
    bool in_quote = false;
    for (size_t i = 0; i < code.size(); ++i) {
        char c = code[i];
        if (in_quote) {
            if (c == '"') in_quote = false;
            continue;
        }
        if (c == '"') {
            in_quote = true;
        } else if (c == '\\' || c == '_' || c == '*') {
            ++i;  // the next character is a literal, a spacing or a fill character
        } else if (c == '[') {
            size_t end = code.find(']', i);
            if (end == std::string_view::npos) return false;
            std::string_view inner = code.substr(i + 1, end - i - 1);
            // Elapsed-time brackets [h], [mm], [ss] count as a time; colours and conditions do not.
            if (!inner.empty() && (inner[0] == 'h' || inner[0] == 'H' || inner[0] == 'm' || inner[0] == 'M' ||
                                   inner[0] == 's' || inner[0] == 'S')) {
                bool all = true;
                for (char k : inner) all = all && std::tolower(static_cast<unsigned char>(k)) == std::tolower(inner[0]);
                if (all) return true;
            }
            i = end;
        } else if (c == ';') {
            return false;
        } else {
            char l = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (l == 'd' || l == 'm' || l == 'y' || l == 'h' || l == 's') return true;
        }
    }
    return false;
}

}  // namespace qv::xlsx
