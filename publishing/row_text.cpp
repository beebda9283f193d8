#include "publishing/row_text.h"

namespace qv {

std::string row_cell_text(const nlohmann::ordered_json& row, std::string_view header) {
    if (!row.is_object()) return {};
    auto it = row.find(std::string(header));
    return it == row.end() ? std::string() : cell_text(*it);
}

namespace {
// Length of the UTF-8 white-space character at text[pos], 0 when there is none.
size_t space_at(std::string_view text, size_t pos) {
    unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
    auto rest = text.substr(pos);
    auto starts = [&](std::string_view s) { return rest.substr(0, s.size()) == s; };
    if (starts("\xc2\x85") || starts("\xc2\xa0")) return 2;
    // U+1680, U+2028, U+2029, U+202F, U+205F, U+3000, U+FEFF, and U+2000..U+200A below
    static constexpr std::string_view THREE[] = {"\xe1\x9a\x80", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf",
                                                 "\xe2\x81\x9f", "\xe3\x80\x80", "\xef\xbb\xbf"};
    for (auto s : THREE)
        if (starts(s)) return 3;
    if (rest.size() >= 3 && c == 0xe2 && static_cast<unsigned char>(rest[1]) == 0x80) {
        unsigned char t = static_cast<unsigned char>(rest[2]);
        if (t >= 0x80 && t <= 0x8a) return 3;
    }
    return 0;
}
}  // namespace

std::string trim_text(std::string_view text) {
    size_t begin = 0;
    while (begin < text.size()) {
        size_t n = space_at(text, begin);
        if (n == 0) break;
        begin += n;
    }
    size_t end = text.size();
    while (end > begin) {
        size_t p = end - 1;
        while (p > begin && (static_cast<unsigned char>(text[p]) & 0xc0) == 0x80) --p;
        if (space_at(text, p) != end - p) break;
        end = p;
    }
    return std::string(text.substr(begin, end - begin));
}

}  // namespace qv
