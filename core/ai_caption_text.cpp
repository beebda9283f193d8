/*
 * Most functions here decode UTF-8 into code points with to_u32, edit those, and encode the result
 * with to_utf8. The two are exact inverses for any input bytes, because undecodable bytes get code
 * points of their own, so an edit cannot damage the text around it. Functions that look for ASCII
 * characters or whole substrings work on the bytes directly. The only lasting state is the locale
 * held by case_fold.
 */
#include "core/ai_caption_text.h"

#include <locale.h>
#include <wctype.h>

namespace qv::ai_text {
namespace {

// Bytes that are not valid UTF-8 travel as lone surrogates U+DC80..U+DCFF and are written back unchanged.
constexpr char32_t ESCAPED_BYTE = 0xDC00;

// The range starts at 0xDC80 because bytes below 0x80 always decode as themselves and never need
// escaping.
bool is_escaped_byte(char32_t c) { return c >= 0xDC80 && c <= 0xDCFF; }

}  // namespace

// A failed sequence gives up only its lead byte, and decoding resumes at the very next one. The
// bytes E4 B8 41 therefore become U+DCE4, U+DCB8 and "A": three characters, with the letter
// preserved.
std::u32string to_u32(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        char32_t c = 0;
        // The smallest value that needs this many bytes. It exposes overlong forms: C0 80 decodes
        // to 0, below 0x80, so both bytes are escaped.
        char32_t min = 0;
        if (lead < 0x80) {
            out.push_back(lead);
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            extra = 1, c = lead & 0x1F, min = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            extra = 2, c = lead & 0x0F, min = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            extra = 3, c = lead & 0x07, min = 0x10000;
        } else {
            out.push_back(ESCAPED_BYTE + lead);
            ++i;
            continue;
        }
        // A sequence cut off by the end of the text fails here, before any byte past the end is
        // read.
        bool valid = i + extra < text.size();
        for (std::size_t k = 1; valid && k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) valid = false;
            c = (c << 6) | (next & 0x3F);
        }
        // Encoded surrogates must be refused, or they would be mistaken for escaped bytes. ED B2
        // 80 would decode to U+DC80, and to_utf8 would write that back as the single byte 80.
        if (valid && (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))) valid = false;
        if (!valid) {
            out.push_back(ESCAPED_BYTE + lead);
            ++i;
            continue;
        }
        out.push_back(c);
        i += extra + 1;
    }
    return out;
}

std::string to_utf8(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text) {
        // This test has to precede the ranges below, since an escaped byte would otherwise fall
        // into the three-byte branch and come out as a different text.
        if (is_escaped_byte(c)) {
            out.push_back(static_cast<char>(c - ESCAPED_BYTE));
        } else if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            // For example U+4E2D splits into 4, 38 and 2D (hexadecimal) and is written as E4 B8
            // AD.
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// The zero-width space U+200B is not included: the range stops at U+200A.
bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string trim(std::string_view text) {
    const std::u32string u = to_u32(text);
    std::size_t begin = 0;
    std::size_t end = u.size();
    while (begin < end && is_space(u[begin])) ++begin;
    while (end > begin && is_space(u[end - 1])) --end;
    return to_utf8(std::u32string_view(u).substr(begin, end - begin));
}

// Both kinds are tested at every step, so mixed endings go completely: "好。 。" with "。" listed
// becomes "好".
std::string trim_right(std::string_view text, std::u32string_view chars, bool spaces) {
    std::u32string u = to_u32(text);
    while (!u.empty() && ((spaces && is_space(u.back())) || chars.find(u.back()) != std::u32string_view::npos)) u.pop_back();
    return to_utf8(u);
}

std::string remove_spaces(std::string_view text) {
    std::u32string u = to_u32(text);
    std::erase_if(u, is_space);
    return to_utf8(u);
}

// Comparing bytes is enough for an ASCII `c`, as no byte of a multi-byte UTF-8 character is below
// 0x80. Text made only of `c` gives an empty string.
std::string remove_leading(std::string_view text, char c) {
    const std::size_t first = text.find_first_not_of(c);
    return first == std::string_view::npos ? std::string() : std::string(text.substr(first));
}

std::size_t length(std::string_view text) { return to_u32(text).size(); }

std::string prefix(std::string_view text, std::size_t n) {
    const std::u32string u = to_u32(text);
    // substr stops at the end by itself, so an `n` beyond the length returns the whole text.
    return to_utf8(std::u32string_view(u).substr(0, n));
}

std::vector<std::string> split_words(std::string_view text) {
    std::vector<std::string> words;
    std::u32string current;
    auto flush = [&] {
        if (!current.empty()) words.push_back(to_utf8(current));
        current.clear();
    };
    for (char32_t c : to_u32(text)) {
        if (c == U',' || c == U'，' || c == U'、' || is_space(c)) {
            flush();
        } else {
            current.push_back(c);
        }
    }
    // The last word has no separator after it and would be lost without this call. In "a, b" the
    // comma ends a, the blank finds nothing to store, and this stores b.
    flush();
    return words;
}

std::string base_name(std::string_view path) {
    const std::size_t cut = path.find_last_of("/\\");
    return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

std::string case_fold(std::string_view text) {
    // Created on the first call and kept for the life of the process. If the locale is unavailable
    // the handle is null, and only A to Z are folded.
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    std::u32string u = to_u32(text);
    for (char32_t& c : u) {
        if (c >= U'A' && c <= U'Z') {
            // ASCII letters are folded by hand, so they do not depend on the locale. Escaped bytes
            // skip both branches and survive unchanged.
            c += 0x20;
        } else if (c >= 0x80 && utf8 && !is_escaped_byte(c)) {
            c = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8));
        }
    }
    return to_utf8(u);
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    // An empty `from` matches at every position, and with an empty `to` the loop would never
    // advance.
    if (from.empty()) return;
    std::size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        // Continuing behind the inserted text keeps a `to` that contains `from` from being
        // replaced again without end.
        pos += to.size();
    }
}

}  // namespace qv::ai_text
