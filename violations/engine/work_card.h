#pragma once
// Reading the work list's cards: the risk classification by the platform's status texts, the work's key, the
// card record the store takes unchanged, the scan range, and which page errors are worth another attempt.
#include <array>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv {

struct RiskPattern {
    std::string_view risk_type;
    std::vector<std::string_view> markers;
};
// The risk types in priority order, each with its page markers in order.
const std::vector<RiskPattern>& RISK_PATTERNS();

struct RiskMatch {
    std::string risk_type;
    std::string reason;  // "页面检测到“{marker}”"
};
// The first marker (types in order, then markers in order) contained in the white-space-collapsed text.
std::optional<RiskMatch> classify_risk(std::string_view text);

// SHA-1 (40 lower-case hex digits) of "account|title|time|address before its first '?'".
std::string work_key(std::string_view account_name, std::string_view title, std::string_view publish_time,
                     std::string_view work_url);
// The first date (with an optional time) in the card text, or empty.
std::string card_publish_time(std::string_view text);
// 100 when the text holds "100", 5000 when it holds "全部", else 200.
int scan_limit(std::string_view scan_range);

// What the card script answers for one rendered card.
struct CardPayload {
    std::string text;    // the card's whole rendered text, trimmed
    std::string title;   // the title element's text, or empty
    std::string status;  // the status element's text, or empty
    std::string href;    // the first link's absolute address, or empty
    static std::optional<CardPayload> from_json(const nlohmann::json& j);
};

struct ScanAccount {
    std::string name;
    std::string kuaishou_id;
    std::string group;
};

// The work as the store takes it (column names), plus "_card_text" while it is being classified.
nlohmann::ordered_json card_record(const CardPayload& payload, const ScanAccount& account);

// "<type name>: <message>" for any error the scan meets; our own errors carry explicit type names.
std::string error_type_name(const std::exception& e);
std::string error_text(const std::exception& e);
// Page errors caused by a reload, a re-rendered element or a dropped page: worth another attempt.
bool is_transient_page_error(const std::exception& e);
extern const std::array<std::string_view, 7> TRANSIENT_PAGE_ERROR_MARKERS;

// The scan's own failures ("…的作品管理页加载超时", the login refusal), reported as "RuntimeError: …".
class ScanError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The review notice's audit result and violation title ("审核不通过；低俗内容"), or the trimmed fallback.
std::string extract_review_summary(std::string_view detail_text, std::string_view fallback = "");

}  // namespace qv
