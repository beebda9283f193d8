#pragma once
// Text rules of the task workbooks and copywriting pools: "trimmed" strips Unicode white space (the ideographic
// space included), "digits" are the Unicode decimal digits (full-width ones included), and "case-folded"
// compares by Unicode lower case, code point by code point.
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// Code points of UTF-8 text; a byte that is not valid UTF-8 stands for itself (so nothing is lost).
std::vector<char32_t> utf8_code_points(std::string_view text);
std::string utf8_from_code_points(const std::vector<char32_t>& points);
// Strict UTF-8: no overlong forms, surrogates or values past U+10FFFF.
bool is_valid_utf8(std::string_view text);

bool is_unicode_space(char32_t c);
// 0..9 for a decimal digit of any script, -1 otherwise.
int decimal_digit_value(char32_t c);

std::string trim(std::string_view text);
// Every run of white space becomes one blank, then the text is trimmed.
std::string collapse_space(std::string_view text);
std::string case_fold(std::string_view text);

}  // namespace qv
