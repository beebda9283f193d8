#pragma once
// Text rules of AI caption generation on top of the shared Unicode rules (core/unicode_text.h): lengths and cuts
// count code points, as operators count characters; bytes that are not UTF-8 survive unchanged.
#include <string>
#include <string_view>
#include <vector>

namespace qv::ai_text {

// Drops trailing characters listed in `chars` and, with `spaces`, trailing white space.
std::string trim_right(std::string_view text, std::u32string_view chars, bool spaces = true);
std::string remove_spaces(std::string_view text);
std::string remove_leading(std::string_view text, char c);
std::size_t length(std::string_view text);
// The first `n` characters.
std::string prefix(std::string_view text, std::size_t n);

// Splits at ASCII commas, full-width commas, enumeration commas and white space; empty pieces are dropped.
std::vector<std::string> split_words(std::string_view text);

// The last path component; "\" separates like "/" so that names written on Windows still match.
std::string base_name(std::string_view path);

void replace_all(std::string& text, std::string_view from, std::string_view to);

}  // namespace qv::ai_text
