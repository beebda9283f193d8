// Reading an account's identity from the creator centre's visible text. Page text is Chinese and full of
// ideographic spaces, so everything is scanned by code point, never by byte.
#include <algorithm>
#include <array>

#include "core/accounts/account_service.h"
#include "core/base/unicode_text.h"

namespace qv {

namespace {

using Text = std::vector<char32_t>;

Text cp(std::string_view s) {
    return utf8_code_points(s);
}

const Text ID_LABEL = cp("快手号");

// Only the text side is folded, and only within ASCII, so with ignore_case the word itself must be
// given in lower case. A word that would run past the end of the text is no match, which lets
// callers try each position up to the last.
bool starts_at(const Text& text, size_t pos, const Text& word, bool ignore_case = false) {
    if (pos + word.size() > text.size()) return false;
    for (size_t i = 0; i < word.size(); ++i) {
        char32_t a = text[pos + i], b = word[i];
        if (ignore_case && a < 128) a = static_cast<char32_t>(std::tolower(static_cast<int>(a)));
        if (a != b) return false;
    }
    return true;
}

bool is_separator(char32_t c) {
    return c == U'：' || c == U':' || is_unicode_space(c);
}
bool is_id_char(char32_t c) {
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') || c == U'_' || c == U'-';
}
bool is_ascii_digit(char32_t c) {
    return c >= U'0' && c <= U'9';
}

// Returns the first run of id characters that follows the label and its separators; "快手号： ab_1 复制"
// gives "ab_1". A label without a usable id after it does not end the search, so a later one can
// still supply the id. The result is empty when none does.
std::string account_id(const Text& body) {
    for (size_t i = 0; i < body.size(); ++i) {
        if (!starts_at(body, i, ID_LABEL)) continue;
        size_t j = i + ID_LABEL.size(), k = j;
        while (k < body.size() && is_separator(body[k])) ++k;
        // At least one separator must follow the label, so running text such as "快手号abc" is passed
        // over.
        if (k == j) continue;
        size_t e = k;
        while (e < body.size() && is_id_char(body[e])) ++e;
        if (e > k) return utf8_from_code_points(Text(body.begin() + k, body.begin() + e));
    }
    return {};
}

// "粉丝", "fans" or "fan", separators, a number with an optional decimal part, blanks, one optional unit.
std::string follower_text(const Text& body) {
    static const std::array<Text, 3> labels = {cp("粉丝"), cp("fans"), cp("fan")};
    for (size_t i = 0; i < body.size(); ++i) {
        for (const auto& label : labels) {
            if (!starts_at(body, i, label, true)) continue;
            // Separators are optional here, unlike after the id label: "粉丝12" and "Fans: 12" both
            // give "12". The digits decide, and a label without one right after its separators is
            // skipped.
            size_t k = i + label.size();
            while (k < body.size() && is_separator(body[k])) ++k;
            size_t e = k;
            while (e < body.size() && is_ascii_digit(body[e])) ++e;
            if (e == k) continue;
            // The point is taken only when a digit follows it, so "12." at the end of a sentence
            // gives "12" while "1.2" stays whole.
            if (e + 1 < body.size() && body[e] == U'.' && is_ascii_digit(body[e + 1])) {
                ++e;
                while (e < body.size() && is_ascii_digit(body[e])) ++e;
            }
            Text out(body.begin() + k, body.begin() + e);
            // The blanks are skipped on a second index and never copied, so "1.2 万" comes out as
            // "1.2万". Without a known unit after them the bare number is returned.
            size_t u = e;
            while (u < body.size() && is_unicode_space(body[u])) ++u;
            if (u < body.size() && (body[u] == U'万' || body[u] == U'w' || body[u] == U'W' || body[u] == U'亿'))
                out.push_back(body[u]);
            return utf8_from_code_points(out);
        }
    }
    return {};
}

std::vector<Text> lines_of(const Text& text) {
    std::vector<Text> out(1);
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        // The CR of a CR LF pair is dropped and the LF makes the break; otherwise each pair would
        // add an empty line.
        if (c == U'\r' && i + 1 < text.size() && text[i + 1] == U'\n') continue;
        if (c == U'\n' || c == U'\r' || c == U'\v' || c == U'\f' || c == 0x1c || c == 0x1d || c == 0x1e || c == 0x85 ||
            c == 0x2028 || c == 0x2029) {
            out.emplace_back();
        } else {
            out.back().push_back(c);
        }
    }
    // A closing line break leaves one empty line at the end, which is removed: "a\n" gives one
    // line and an empty text gives none. Empty lines in the middle stay.
    if (out.back().empty()) out.pop_back();
    return out;
}

// Whitespace runs become one blank; blanks and bars come off both ends.
Text normalised(const Text& text) {
    Text out;
    bool space = false;
    for (char32_t c : text) {
        if (is_unicode_space(c)) {
            space = true;
            continue;
        }
        // A blank is written only once a further visible character arrives, so leading and
        // trailing whitespace leave nothing behind.
        if (space && !out.empty()) out.push_back(U' ');
        space = false;
        out.push_back(c);
    }
    // Blanks and bars are stripped as one set, in whatever order they are mixed: "| 小明 |" becomes
    // "小明".
    auto strip = [](char32_t c) { return c == U' ' || c == U'|' || c == U'｜'; };
    size_t b = 0, e = out.size();
    while (b < e && strip(out[b])) ++b;
    while (e > b && strip(out[e - 1])) --e;
    return Text(out.begin() + b, out.begin() + e);
}

bool contains(const Text& text, const Text& word) {
    return std::search(text.begin(), text.end(), word.begin(), word.end()) != text.end();
}

// Expects text that has been through normalised(), since the blocked menu words are compared whole
// and the prefixes at position 0. A name that merely contains "通知" passes, while one that begins
// with "发布" does not.
bool usable_nickname(const Text& c) {
    static const std::vector<Text> blocked = [] {
        std::vector<Text> v;
        for (auto w : {"快手", "网址", "通知", "首页", "互动管理", "内容管理", "发布图文", "发布文章", "发布视频",
                       "高清发布", "发布全景视频", "数据中心"})
            v.push_back(cp(w));
        return v;
    }();
    static const std::vector<Text> prefixes = {cp("发布"), cp("新的创作"), cp("数据中心")};
    // The size counts code points, so a Chinese name of two characters is long enough.
    if (c.size() < 2 || c.size() > 40) return false;
    if (std::find(blocked.begin(), blocked.end(), c) != blocked.end()) return false;
    if (contains(c, ID_LABEL) || contains(c, cp("登录"))) return false;
    for (const auto& p : prefixes)
        if (starts_at(c, 0, p)) return false;
    return true;
}

}  // namespace

AccountIdentity AccountService::extract_identity(const std::string& body_text,
                                                 const std::optional<std::vector<std::string>>& candidate_texts) {
    const Text body = cp(body_text);
    AccountIdentity out;
    out.kuaishou_id = account_id(body);
    out.followers = follower_text(body);

    std::vector<Text> candidates;
    // The caller's candidates go in ahead of those from the body, and the first usable one wins,
    // so the body serves as the fallback.
    if (candidate_texts)
        for (const auto& t : *candidate_texts)
            for (auto& line : lines_of(cp(t))) candidates.push_back(std::move(line));
    const Text colon_label_a = cp("快手号："), colon_label_b = cp("快手号:");
    for (const auto& line : lines_of(body)) {
        if (!contains(line, ID_LABEL)) continue;
        auto a = std::search(line.begin(), line.end(), colon_label_a.begin(), colon_label_a.end());
        auto b = std::search(line.begin(), line.end(), colon_label_b.begin(), colon_label_b.end());
        // A colon form that is missing yields line.end(), so the smaller iterator is the earlier
        // label, or the whole line when neither form occurs. In "小明 | 快手号 123" the whole line is
        // split at the bar; "小明" is usable and the other piece is refused because it holds the
        // label.
        auto cut = std::min(a, b);
        Text head(line.begin(), cut);
        Text piece;
        for (char32_t c : head) {
            if (c == U'|' || c == U'｜') {
                candidates.push_back(piece);
                piece.clear();
            } else {
                piece.push_back(c);
            }
        }
        // The text after the last bar has no bar to close it, so it is added here. An empty piece
        // does no harm, as the minimum length rejects it.
        candidates.push_back(piece);
    }
    for (const auto& c : candidates) {
        Text n = normalised(c);
        if (usable_nickname(n)) {
            out.nickname = utf8_from_code_points(n);
            break;
        }
    }
    return out;
}

}  // namespace qv
