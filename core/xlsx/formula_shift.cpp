/*
 * Moves the relative references in a formula's text by a row and a column offset, leaving parts
 * fixed with "$" in place. One left-to-right scan copies quoted stretches whole, tries each token
 * as a reference, and copies whatever fails that test unchanged. With offsets 2 and 1, "=B3+$C$1"
 * becomes "=C5+$C$1". The scan keeps no state between calls.
 */
#include "core/xlsx/formula_shift.h"

#include <cctype>

#include "core/xlsx/cell_value.h"

namespace qv::xlsx {

namespace {

bool is_name_char(char c) {
    // The dot keeps a decimal such as 1.5 in one token, so neither side of it is tried as a row.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '\\';
}

// Reads "$?LETTERS" or "$?DIGITS" at i; returns false when absent.
bool read_part(std::string_view f, size_t& i, bool letters, bool& absolute, long& value) {
    size_t start = i;
    absolute = i < f.size() && f[i] == '$';
    if (absolute) ++i;
    size_t begin = i;
    value = 0;
    while (i < f.size() && (letters ? std::isalpha(static_cast<unsigned char>(f[i])) != 0
                                    : std::isdigit(static_cast<unsigned char>(f[i])) != 0)) {
        value = letters ? value * 26 + (std::toupper(static_cast<unsigned char>(f[i])) - 'A' + 1)
                        : value * 10 + (f[i] - '0');
        // Stopping here keeps the next multiplication within a 32-bit long; the unread digit then
        // makes the caller copy the whole token.
        if (value > 100000000) break;
        ++i;
    }
    if (i == begin || (letters && i - begin > 3)) {
        // Giving back the "$" matters for "$3": the column attempt fails, and the row attempt must
        // still see it.
        i = start;
        return false;
    }
    return true;
}

}  // namespace

std::string shift_formula(std::string_view f, int row_offset, int column_offset) {
    std::string out;
    out.reserve(f.size() + 8);
    size_t i = 0;
    while (i < f.size()) {
        char c = f[i];
        if (c == '"' || c == '\'') {
            // Text literals and quoted sheet names are copied as they are (a doubled quote stays inside).
            size_t j = i + 1;
            while (j < f.size()) {
                if (f[j] == c) {
                    if (j + 1 < f.size() && f[j + 1] == c) {
                        j += 2;
                        continue;
                    }
                    break;
                }
                ++j;
            }
            // An unclosed quote leaves j at the end, so the cap keeps the rest as literal text.
            j = std::min(j + 1, f.size());
            out.append(f.substr(i, j - i));
            i = j;
            continue;
        }
        bool at_token_start = i == 0 || !is_name_char(f[i - 1]);
        if (at_token_start && (c == '$' || std::isalnum(static_cast<unsigned char>(c)))) {
            size_t j = i;
            bool col_abs = false, row_abs = false;
            long col = 0, row = 0;
            bool has_col = read_part(f, j, true, col_abs, col);
            bool has_row = read_part(f, j, false, row_abs, row);
            // The next character rules out look-alikes: "LOG10(" reads as column LOG, row 10, and
            // "Q1!" is a sheet name.
            bool ends = j >= f.size() || (!is_name_char(f[j]) && f[j] != '(' && f[j] != '!');
            if (ends && (has_col || has_row)) {
                // A cell ("B3"), or one end of a whole-column ("B:C") or whole-row ("3:4") range.
                bool next_colon = j < f.size() && f[j] == ':', prev_colon = i > 0 && f[i - 1] == ':';
                // Without a colon beside it, a lone 3 is a number and a lone B a name.
                bool whole_column = has_col && !has_row && (next_colon || prev_colon);
                bool whole_row = !has_col && has_row && (next_colon || prev_colon);
                // XFE1 gives column 16385, so it is copied as a name.
                if ((has_col && has_row && col <= 16384) || whole_column || whole_row) {
                    if (has_col) {
                        long shifted = col_abs ? col : col + column_offset;
                        // A shift past the left edge stops at column A, and lowercase letters come
                        // out uppercase.
                        out += (col_abs ? "$" : "") + column_letters(static_cast<int>(std::max(1L, shifted)));
                    }
                    if (has_row) {
                        long shifted = row_abs ? row : row + row_offset;
                        out += (row_abs ? "$" : "") + std::to_string(std::max(1L, shifted));
                    }
                    i = j;
                    continue;
                }
            }
            // A name, a function or a number: copied whole.
            size_t k = i;
            if (f[k] == '$') ++k;
            while (k < f.size() && is_name_char(f[k])) ++k;
            out.append(f.substr(i, std::max(k, i + 1) - i));
            i = std::max(k, i + 1);
            continue;
        }
        out += c;
        ++i;
    }
    return out;
}

}  // namespace qv::xlsx
