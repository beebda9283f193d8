/*
 * Turns what the page scripts report about a work into the record the store takes, and turns
 * errors and review notices into short texts. A card's JSON passes through CardPayload::from_json
 * into card_record, which derives title, time and key from it. Errors get a type name first, and
 * the decision to retry searches that name together with the message. Functions here keep no state
 * between calls apart from constant tables.
 */
#include "violations/engine/work_card.h"

#include <openssl/evp.h>

#include <algorithm>
#include <regex>

#include "core/base/unicode_text.h"
#include "core/browser/profile_browser.h"
#include "core/devtools/devtools_error.h"
#include "violations/engine/violation_record_store.h"

namespace qv {

using Json = nlohmann::ordered_json;

// Order decides the outcome, since classify_risk stops at the first hit. The broad marker "私密"
// belongs last: a card that shows both "私密" and "审核不通过" is then classified as "审核不通过".
const std::vector<RiskPattern>& RISK_PATTERNS() {
    static const std::vector<RiskPattern> patterns = {
        {"审核不通过", {"审核不通过", "未通过审核"}},
        {"禁止播放", {"禁止播放", "无法播放"}},
        {"明确违规下架", {"违规下架", "违规作品", "已下架"}},
        {"减少推荐", {"减少作品推荐", "减少推荐"}},
        {"流量减少", {"流量减少", "流量受限"}},
        {"仅自己可见", {"限制自己可见", "仅自己可见"}},
        {"私密", {"私密作品", "已设为私密", "私密"}},
    };
    return patterns;
}

std::optional<RiskMatch> classify_risk(std::string_view text) {
    auto t = collapse_space(text);
    for (auto& p : RISK_PATTERNS())
        for (auto m : p.markers)
            if (t.find(m) != std::string::npos)
                return RiskMatch{std::string(p.risk_type), "页面检测到“" + std::string(m) + "”"};
    return std::nullopt;
}

std::string work_key(std::string_view account_name, std::string_view title, std::string_view publish_time,
                     std::string_view work_url) {
    // Without a '?' find gives npos and substr keeps the whole address. Dropping the query lets a
    // work keep its key when only the link's parameters differ.
    auto url = work_url.substr(0, work_url.find('?'));
    // Field order and the '|' separators are part of the key. Changing either, or how title and
    // time are derived, gives works already keyed a different key.
    std::string text = std::string(account_name) + "|" + std::string(title) + "|" + std::string(publish_time) + "|" +
                       std::string(url);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < size; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

std::string card_publish_time(std::string_view text) {
    // The pattern works on UTF-8 bytes, so 年, 月 and 日 sit in groups: in a bracket they would match
    // single bytes, and a bare '?' would make just the last byte of 日 optional. "2024年3月5日 12:30"
    // matches whole, and "2024-3-5" matches without a time.
    static const std::regex date(R"(20[0-9]{2}(?:年|[./-])[0-9]{1,2}(?:月|[./-])[0-9]{1,2}(?:日)?(?:[ \t\r\n]*[0-9]{1,2}:[0-9]{2})?)");
    std::match_results<std::string_view::const_iterator> m;
    if (std::regex_search(text.begin(), text.end(), m, date)) return m.str();
    return "";
}

int scan_limit(std::string_view scan_range) {
    // Tested first, so a text with both "100" and "全部" gives 100. The default "最近30天，最多200条" holds
    // neither and reaches the final 200.
    if (scan_range.find("100") != std::string_view::npos) return 100;
    if (scan_range.find("全部") != std::string_view::npos) return 5000;
    return 200;
}

std::optional<CardPayload> CardPayload::from_json(const nlohmann::json& j) {
    if (!j.is_object()) return std::nullopt;
    // A missing key or a value that is not a string reads as empty, so a partial object still
    // yields a payload; nullopt is kept for non-objects.
    auto s = [&](const char* k) {
        auto it = j.find(k);
        return it != j.end() && it->is_string() ? trim(it->get<std::string>()) : std::string();
    };
    return CardPayload{s("text"), s("title"), s("status"), s("href")};
}

Json card_record(const CardPayload& p, const ScanAccount& account) {
    std::string title = p.title;
    if (title.empty()) {
        size_t start = 0;
        // Each pass moves start beyond the line break, and the last line sets it past the text's
        // size, which ends the loop even for empty text.
        while (start <= p.text.size()) {
            auto end = p.text.find('\n', start);
            if (end == std::string::npos) end = p.text.size();
            auto line = trim(std::string_view(p.text).substr(start, end - start));
            // Counted in code points, not bytes: "私密" is 6 bytes but 2 characters, so it is passed
            // over and the next line is tried.
            if (utf8_code_points(line).size() > 2) {
                title = line;
                break;
            }
            start = end + 1;
        }
    }
    // The same literal stands in CLICK_REVIEW_DETAIL, which skips its title test for it; change
    // both together.
    if (title.empty()) title = "无作品描述";
    auto time = card_publish_time(p.text);
    Json r = Json::object();
    r["account_name"] = account.name;
    r["kuaishou_id"] = account.kuaishou_id;
    r["account_group"] = account.group;
    r["work_key"] = work_key(account.name, title, time, p.href);
    r["work_title"] = title;
    r["publish_time"] = time;
    // With no status text the whole card text is kept instead.
    r["raw_status"] = p.status.empty() ? p.text : p.status;
    r["work_url"] = p.href;
    r["_card_text"] = p.text;
    return r;
}

const std::array<std::string_view, 7> TRANSIENT_PAGE_ERROR_MARKERS = {
    "PageContextLostError", "StaleElementError", "PageDisconnectedError", "页面被刷新",
    "页面上下文已失效",     "target closed",     "connection disconnected"};

std::string error_type_name(const std::exception& e) {
    if (auto* d = dynamic_cast<const DevToolsError*>(&e)) {
        std::string_view m = d->what();
        auto has = [&](std::string_view s) { return m.find(s) != std::string_view::npos; };
        switch (d->kind()) {
            case DevToolsError::Kind::Disconnected:
            case DevToolsError::Kind::Detached:
                return "PageDisconnectedError";
            case DevToolsError::Kind::Cancelled:
                return "CancelledError";
            case DevToolsError::Kind::Timeout:
                return "PageTimeoutError";
            case DevToolsError::Kind::NotFound:
                return "ElementNotFoundError";
            default:
                // These kinds say too little by themselves, so the message picks the name. "Cannot
                // find context with specified id" becomes PageContextLostError, which
                // is_transient_page_error then finds among its markers.
                if (has("Execution context was destroyed") || has("Cannot find context with specified id") ||
                    has("Inspected target navigated"))
                    return "PageContextLostError";
                if (has("Could not find node with given id") || has("No node with given id") ||
                    has("Could not find object with given id") || has("元素已从页面移除"))
                    return "StaleElementError";
                return d->kind() == DevToolsError::Kind::Protocol ? "PageProtocolError" : "ElementActionError";
        }
    }
    if (dynamic_cast<const ViolationStoreError*>(&e)) return "ViolationStoreError";
    if (dynamic_cast<const ProfileBrowserError*>(&e)) return "ProfileBrowserError";
    if (dynamic_cast<const std::filesystem::filesystem_error*>(&e)) return "OSError";
    return "RuntimeError";
}

std::string error_text(const std::exception& e) { return error_type_name(e) + ": " + e.what(); }

bool is_transient_page_error(const std::exception& e) {
    // Both sides are case-folded, so "Target closed" meets the marker "target closed". The type
    // name is searched too, which makes a Disconnected error transient whatever its message says,
    // while a timeout needs a marker in its message.
    auto text = case_fold(error_text(e));
    for (auto m : TRANSIENT_PAGE_ERROR_MARKERS)
        if (text.find(case_fold(m)) != std::string::npos) return true;
    return false;
}

namespace {

// Blanks and the separators "：", ":", "｜", "|" stripped from both ends.
std::string strip_label(std::string_view text) {
    // Works on code points because "：" and "｜" take several bytes each in UTF-8.
    auto points = utf8_code_points(text);
    auto strip = [](char32_t c) { return c == U' ' || c == U'：' || c == U':' || c == U'｜' || c == U'|'; };
    size_t b = 0, e = points.size();
    while (b < e && strip(points[b])) ++b;
    while (e > b && strip(points[e - 1])) --e;
    return utf8_from_code_points(std::vector<char32_t>(points.begin() + b, points.begin() + e));
}

bool is_tag(std::string_view s) { return s == "文案" || s == "画面" || s == "视频" || s == "音频"; }

// Finds the value that follows a label, on the same line or on later ones, up to a stop word. For
// "违规原因", the lines "违规原因", "画面", "低", "俗", "修改建议" give "低俗": the tag is skipped, the single
// characters are joined and the stop ends the search.
std::string section_value(const std::vector<std::string>& lines, std::string_view label,
                          const std::vector<std::string_view>& stops) {
    bool reason = label == "违规原因";
    for (size_t i = 0; i < lines.size(); ++i) {
        auto at = lines[i].find(label);
        if (at == std::string::npos) continue;
        std::vector<std::string> candidates;
        auto rest = strip_label(std::string_view(lines[i]).substr(at + label.size()));
        if (!rest.empty()) candidates.push_back(rest);
        candidates.insert(candidates.end(), lines.begin() + static_cast<long>(i) + 1, lines.end());
        std::vector<std::string> collected;
        for (auto& raw : candidates) {
            // Tested before stripping and anywhere in the line, so a value can't be taken from the
            // following section.
            if (std::any_of(stops.begin(), stops.end(), [&](auto s) { return raw.find(s) != std::string::npos; }))
                break;
            auto c = strip_label(raw);
            if (c.empty()) continue;
            // A tag line ahead of the value is skipped; once something is collected, it marks the
            // value's end.
            if (is_tag(c)) {
                if (collected.empty()) continue;
                break;
            }
            // A tag at the end of the value is cut off: "低俗内容 画面" becomes "低俗内容". One tag at most
            // is removed.
            for (std::string_view tag : {" 画面", " 文案", " 音频", " 视频"})
                if (c.size() > tag.size() && c.compare(c.size() - tag.size(), tag.size(), tag) == 0) {
                    c = strip_label(std::string_view(c).substr(0, c.size() - tag.size()));
                    break;
                }
            if (c.empty()) continue;
            collected.push_back(c);
            // One line is enough for a value, except that a reason split into single characters
            // goes on collecting.
            if (!(reason && utf8_code_points(c).size() == 1)) break;
        }
        // A label with nothing usable after it does not end the search; a later line with the same
        // label may still supply the value.
        if (collected.empty()) continue;
        bool singles = std::all_of(collected.begin(), collected.end(),
                                   [](const std::string& c) { return utf8_code_points(c).size() == 1; });
        if (reason && singles) {
            std::string joined;
            for (auto& c : collected) joined += c;
            return joined;
        }
        return collected.front();
    }
    return "";
}

}  // namespace

// Lines "审核结果：审核不通过" and "违规原因：低俗内容" give "审核不通过；低俗内容". If one value is missing the other stands
// alone, and the fallback is used when both are.
std::string extract_review_summary(std::string_view detail_text, std::string_view fallback) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start <= detail_text.size()) {
        auto end = detail_text.find('\n', start);
        if (end == std::string_view::npos) end = detail_text.size();
        auto line = strip_label(collapse_space(detail_text.substr(start, end - start)));
        if (!line.empty()) lines.push_back(line);
        start = end + 1;
    }
    // "违规原因" is a stop here so that an empty result does not pick up the violation title as its
    // value.
    auto result = section_value(lines, "审核结果", {"违规原因", "修改建议", "体验调研"});
    auto title = section_value(lines, "违规原因", {"修改建议", "体验调研", "你是否已了解"});
    if (!result.empty() && !title.empty()) return result + "；" + title;
    if (!result.empty()) return result;
    if (!title.empty()) return title;
    return trim(fallback);
}

}  // namespace qv
