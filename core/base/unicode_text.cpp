/*
 * Converts between UTF-8 and code points and builds the text rules on that: trimming, blank
 * collapsing, case folding and digit values. The text functions decode, work on whole code points
 * and encode again, so a multi-byte blank or letter is handled as one unit. Bytes that do not
 * decode travel through as reserved surrogate values and come out unchanged. Validation is a
 * separate pass that builds no code points.
 */
#include "core/base/unicode_text.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace qv {

namespace {

// First code point (the zero) of every run of ten decimal digits in Unicode 14.
constexpr std::array<char32_t, 66> DIGIT_ZEROS = {
    0x30,    0x660,   0x6f0,   0x7c0,   0x966,   0x9e6,   0xa66,   0xae6,   0xb66,   0xbe6,   0xc66,
    0xce6,   0xd66,   0xde6,   0xe50,   0xed0,   0xf20,   0x1040,  0x1090,  0x17e0,  0x1810,  0x1946,
    0x19d0,  0x1a80,  0x1a90,  0x1b50,  0x1bb0,  0x1c40,  0x1c50,  0xa620,  0xa8d0,  0xa900,  0xa9d0,
    0xa9f0,  0xaa50,  0xabf0,  0xff10,  0x104a0, 0x10d30, 0x11066, 0x110f0, 0x11136, 0x111d0, 0x112f0,
    0x11450, 0x114d0, 0x11650, 0x116c0, 0x11730, 0x118e0, 0x11950, 0x11c50, 0x11d50, 0x11da0, 0x16a60,
    0x16ac0, 0x16b50, 0x1d7ce, 0x1d7d8, 0x1d7e2, 0x1d7ec, 0x1d7f6, 0x1e140, 0x1e2f0, 0x1e950, 0x1fbf0,
};

// Decodes one UTF-8 sequence at text[i]; returns its length, 0 when it is not valid UTF-8.
size_t decode(std::string_view text, size_t i, char32_t& out) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte's high bits give the length: 0xE5 >> 4 is 14, so three bytes. Continuation
    // bytes (0x80 to 0xBF) and 0xF8 upwards match no case and yield 0.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > text.size()) return 0;
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < len; ++k) {
        unsigned char d = static_cast<unsigned char>(text[i + k]);
        if ((d >> 6) != 2) return 0;
        cp = (cp << 6) | (d & 0x3F);
    }
    // Smallest code point each length may carry, indexed by len. C0 80 decodes to 0, which is
    // below 0x80, so this overlong form is refused.
    static constexpr char32_t MIN[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < MIN[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    out = cp;
    return len;
}

// Does no checking of its own: a surrogate would be written as three bytes. utf8_from_code_points
// therefore takes out the stray-byte range before calling it.
void encode(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Stray bytes are carried as U+DC80.. U+DCFF (as Python's surrogate escape does) and written back as themselves.
constexpr char32_t STRAY_BASE = 0xDC00;

}  // namespace

std::vector<char32_t> utf8_code_points(std::string_view text) {
    std::vector<char32_t> out;
    // A code point takes at least one byte, so the byte count is enough room and the loop never
    // reallocates.
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        size_t len = decode(text, i, cp);
        if (len == 0) {
            // Just one byte is consumed, so decoding can resume at the very next one. The byte is
            // at least 0x80 here, since ASCII always decodes, and 0xFF becomes U+DCFF. Valid text
            // cannot produce the same value because decode refuses surrogates.
            out.push_back(STRAY_BASE + static_cast<unsigned char>(text[i]));
            ++i;
        } else {
            out.push_back(cp);
            i += len;
        }
    }
    return out;
}

std::string utf8_from_code_points(const std::vector<char32_t>& points) {
    std::string out;
    out.reserve(points.size());
    for (char32_t cp : points) {
        if (cp >= STRAY_BASE + 0x80 && cp <= STRAY_BASE + 0xFF) {
            out += static_cast<char>(cp - STRAY_BASE);
        } else {
            encode(out, cp);
        }
    }
    return out;
}

bool is_valid_utf8(std::string_view text) {
    // The checks decode() makes (shortest form, no surrogates, nothing past U+10FFFF), on the lead and second
    // bytes alone: this runs over every string of every state file save.
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    auto continuation = [&](size_t k) { return (p[k] & 0xC0) == 0x80; };
    for (size_t i = 0; i < n;) {
        // Fast path for ASCII: eight bytes are tested at once, and any set high bit sends the loop
        // to the byte-wise checks below. The bound keeps the read inside the text, and memcpy
        // avoids an unaligned access.
        if (i + 8 <= n) {
            std::uint64_t w;
            std::memcpy(&w, p + i, 8);
            if ((w & 0x8080808080808080ULL) == 0) {
                i += 8;
                continue;
            }
        }
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
        } else if (c >= 0xC2 && c <= 0xDF) {
            if (i + 2 > n || !continuation(i + 1)) return false;
            i += 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            if (i + 3 > n || !continuation(i + 1) || !continuation(i + 2)) return false;
            // After E0 a second byte below A0 would be an overlong form. After ED one above 9F
            // would be a surrogate: ED A0 80 would spell U+D800.
            if ((c == 0xE0 && p[i + 1] < 0xA0) || (c == 0xED && p[i + 1] > 0x9F)) return false;
            i += 3;
        } else if (c >= 0xF0 && c <= 0xF4) {
            if (i + 4 > n || !continuation(i + 1) || !continuation(i + 2) || !continuation(i + 3)) return false;
            // F0 followed by less than 90 would encode a value below U+10000, and F4 followed by
            // more than 8F a value past U+10FFFF.
            if ((c == 0xF0 && p[i + 1] < 0x90) || (c == 0xF4 && p[i + 1] > 0x8F)) return false;
            i += 4;
        } else {
            // Reached by continuation bytes without a lead, by C0 and C1 (which could only start
            // overlong forms) and by F5 to FF.
            return false;
        }
    }
    return true;
}

bool is_unicode_space(char32_t c) {
    // The control separators 0x1C to 0x1F count as white space; the zero-width space U+200B does
    // not, as the range stops at U+200A.
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

int decimal_digit_value(char32_t c) {
    // Finds the last zero not above c, which needs DIGIT_ZEROS in ascending order. For full-width
    // five, U+FF15, that is U+FF10 and the result is 5; U+FF1A is ten away and gives -1.
    auto it = std::upper_bound(DIGIT_ZEROS.begin(), DIGIT_ZEROS.end(), c);
    // Anything below '0' has no zero before it, and stepping back from begin() would be invalid.
    if (it == DIGIT_ZEROS.begin()) return -1;
    char32_t zero = *(it - 1);
    return c - zero < 10 ? static_cast<int>(c - zero) : -1;
}

std::string trim(std::string_view text) {
    // Most text has no blank at either end: answer that without decoding it.
    auto plain = [](unsigned char c) { return c < 0x80 && !is_unicode_space(c); };
    // A non-ASCII byte at either end might belong to a wide blank, so such text takes the slow
    // path even when nothing needs trimming.
    if (text.empty() || (plain(text.front()) && plain(text.back()))) return std::string(text);
    auto points = utf8_code_points(text);
    size_t b = 0, e = points.size();
    while (b < e && is_unicode_space(points[b])) ++b;
    while (e > b && is_unicode_space(points[e - 1])) --e;
    if (b == 0 && e == points.size()) return std::string(text);
    return utf8_from_code_points(std::vector<char32_t>(points.begin() + b, points.begin() + e));
}

std::string collapse_space(std::string_view text) {
    std::vector<char32_t> out;
    bool in_space = false;
    for (char32_t cp : utf8_code_points(text)) {
        if (is_unicode_space(cp)) {
            in_space = true;
            continue;
        }
        // A blank is written just before the next visible character, so leading and trailing runs
        // vanish: "  a   b " becomes "a b".
        if (in_space && !out.empty()) out.push_back(U' ');
        in_space = false;
        out.push_back(cp);
    }
    return utf8_from_code_points(out);
}

std::string case_fold(std::string_view text) {
    // Created once and kept for the life of the process. If the locale cannot be created the
    // handle is null and only A to Z are folded.
    static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    auto points = utf8_code_points(text);
    for (auto& cp : points) {
        if (cp < 0x80) {
            if (cp >= 'A' && cp <= 'Z') cp += 32;
        } else if (utf8 && !(cp >= STRAY_BASE && cp <= STRAY_BASE + 0xFF)) {
            cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8));
        }
    }
    return utf8_from_code_points(points);
}

}  // namespace qv
