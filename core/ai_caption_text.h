#pragma once
// Unicode text rules shared by AI captions, copywriting pools, task rows and the publishing steps. Lengths and cuts
// count code points, as operators count characters; "trim" strips Unicode white space (the ideographic space
// included); bytes that are not UTF-8 count as one character each and survive unchanged.
#include <string>
#include <string_view>
#include <vector>

namespace qv::ai_text {

std::u32string to_u32(std::string_view text);
std::string to_utf8(std::u32string_view text);

// White space in the Unicode sense, so that a full-width blank (U+3000) separates and trims like a blank.
bool is_space(char32_t c);
std::string trim(std::string_view text);
// Drops trailing characters listed in `chars` and, with `spaces`, trailing white space.
std::string trim_right(std::string_view text, std::u32string_view chars, bool spaces = true);
std::string remove_spaces(std::string_view text);
std::string remove_leading(std::string_view text, char c);
std::size_t length(std::string_view text);
// The first `n` characters.
std::string prefix(std::string_view text, std::size_t n);

// Splits at ASCII commas, full-width commas, enumeration commas and white space; empty pieces are dropped.
std::vector<std::string> split_words(std::string_view text);

// The last path component; "\" separates like "/" so names written on Windows still match.
std::string base_name(std::string_view path);
// Case folding for name comparison: Unicode lower case, code point by code point.
std::string case_fold(std::string_view text);

void replace_all(std::string& text, std::string_view from, std::string_view to);

}  // namespace qv::ai_text
