/*
 * Character-level edits decode the text into a vector of code points with the shared Unicode
 * functions, change the vector and encode it again, so a multi-byte character is never split.
 * Searches for ASCII characters and whole substrings stay on the bytes. Nothing is kept between
 * calls.
 */
#include "core/base/ai_caption_text.h"

#include <algorithm>

#include "core/base/unicode_text.h"

namespace qv::ai_text {

std::string trim_right(std::string_view text, std::u32string_view chars, bool spaces) {
    std::vector<char32_t> points = utf8_code_points(text);
    // The emptiness test comes first because back() on an empty vector is undefined; text made up
    // entirely of dropped characters ends as an empty string.
    while (!points.empty() &&
           ((spaces && is_unicode_space(points.back())) || chars.find(points.back()) != std::u32string_view::npos)) {
        points.pop_back();
    }
    return utf8_from_code_points(points);
}

std::string remove_spaces(std::string_view text) {
    std::vector<char32_t> points = utf8_code_points(text);
    std::erase_if(points, is_unicode_space);
    return utf8_from_code_points(points);
}

std::string remove_leading(std::string_view text, char c) {
    const std::size_t first = text.find_first_not_of(c);
    return first == std::string_view::npos ? std::string() : std::string(text.substr(first));
}

std::size_t length(std::string_view text) {
    // "好看" counts as 2, although it takes 6 bytes.
    return utf8_code_points(text).size();
}

std::string prefix(std::string_view text, std::size_t n) {
    std::vector<char32_t> points = utf8_code_points(text);
    // Without the test, resize would lengthen a shorter text with zero characters.
    if (points.size() > n) points.resize(n);
    return utf8_from_code_points(points);
}

std::vector<std::string> split_words(std::string_view text) {
    std::vector<std::string> words;
    std::vector<char32_t> current;
    // Runs of separators call this with nothing collected, which is why empty pieces never reach
    // the result.
    auto flush = [&] {
        if (!current.empty()) words.push_back(utf8_from_code_points(current));
        current.clear();
    };
    for (char32_t c : utf8_code_points(text)) {
        if (c == U',' || c == U'，' || c == U'、' || is_unicode_space(c)) {
            flush();
        } else {
            current.push_back(c);
        }
    }
    flush();
    return words;
}

std::string base_name(std::string_view path) {
    // A path ending in a separator gives an empty name.
    const std::size_t cut = path.find_last_of("/\\");
    return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    // An empty `from` would match everywhere and could loop forever.
    if (from.empty()) return;
    std::size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        pos += to.size();
    }
}

}  // namespace qv::ai_text
