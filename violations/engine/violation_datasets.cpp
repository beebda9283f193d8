/*
 * Turns stored violation records and accounts into table rows, per-account scores and totals. One
 * pass over the records fills the record rows, the per-type summaries and the per-account tallies
 * together; the summaries and the sorted tallies become rows afterwards, with their figures turned
 * into text. Filtering works on those finished rows and paging on plain counts, while the deletion
 * count goes back to the records themselves.
 */
#include "violations/engine/violation_datasets.h"

#include <algorithm>
#include <map>
#include <set>

#include "core/base/unicode_text.h"
#include "violations/engine/violation_settings.h"

namespace qv {

using Json = nlohmann::ordered_json;

namespace {

// A missing or null field reads as empty, and a value that is not a string as its JSON text, so a
// stored number 7 becomes "7" instead of throwing.
std::string text_of(const Json& record, const char* key) {
    auto it = record.find(key);
    if (it == record.end() || it->is_null()) return "";
    return it->is_string() ? it->get<std::string>() : it->dump();
}

bool one_of(std::string_view value, std::initializer_list<std::string_view> set) {
    return std::find(set.begin(), set.end(), value) != set.end();
}

}  // namespace

// Relies on the order of RISK_TYPES: its first three entries are the high-risk ones, so reordering
// that list changes the weights and the high counts.
bool is_high_risk_type(std::string_view t) { return one_of(t, {RISK_TYPES[0], RISK_TYPES[1], RISK_TYPES[2]}); }
bool is_pending_state(std::string_view s) { return one_of(s, {HANDLING_PENDING, HANDLING_REVIEW, HANDLING_SURGE}); }
bool is_handled_state(std::string_view s) { return one_of(s, {HANDLING_DELETED, HANDLING_RECORDED}); }

int violation_risk_weight(std::string_view t) {
    if (is_high_risk_type(t)) return 30;
    if (t == "减少推荐") return 15;
    if (t == "流量减少") return 12;
    if (t == "私密") return 3;
    return 5;  // "仅自己可见" and any type this build does not know
}

std::string violation_risk_level(int score) {
    if (score >= 70) return "高风险";
    if (score >= 40) return "中风险";
    if (score > 0) return "低风险";
    return "正常";
}

std::string violation_short_level(int score) {
    if (score >= 70) return "高";
    if (score >= 40) return "中";
    if (score > 0) return "低";
    return "正常";
}

ViolationDatasets build_violation_datasets(const std::vector<Json>& records, const std::vector<Account>& accounts) {
    ViolationDatasets out;

    struct TypeSummary {
        std::set<std::string> accounts;
        int count = 0, pending = 0, handled = 0;
        std::string latest;
    };
    std::map<std::string, TypeSummary> types;  // ordered by the type's bytes: code points ascending in UTF-8
    std::vector<ViolationAccountRisk> risks;
    std::map<std::string, std::size_t> risk_index;
    for (const auto& a : accounts) {
        // For accounts sharing a name the first stored one supplies the id and group.
        if (risk_index.count(a.name)) continue;
        risk_index[a.name] = risks.size();
        risks.push_back({a.name, a.kuaishou_id, a.group.empty() ? "未分组" : a.group});
    }
    std::set<std::string> names;

    for (const auto& r : records) {
        const std::string account = text_of(r, "account_name");
        const std::string type = text_of(r, "risk_type");
        const std::string state = text_of(r, "handling_status");
        const std::string publish = text_of(r, "publish_time");
        out.records.push_back({text_of(r, "id"),
                               {account + " · " + text_of(r, "work_title"), publish.empty() ? "—" : publish,
                                text_of(r, "discovered_at"), type, text_of(r, "reason"), text_of(r, "rule_action"),
                                state}});

        auto& summary = types[type];
        summary.accounts.insert(account);
        ++summary.count;
        summary.pending += is_pending_state(state);
        summary.handled += is_handled_state(state);
        // Compared as text, so this yields the newest time only while the stored texts sort in
        // time order.
        summary.latest = std::max(summary.latest, text_of(r, "last_seen_at"));

        // The index is the slot the push on the next line fills, so the two must stay together. An
        // account seen only in the records gets its entry here.
        auto [it, added] = risk_index.emplace(account, risks.size());
        if (added) risks.push_back({account, "", "未分组"});
        // Taken after the push, which may move the vector's elements.
        auto& risk = risks[it->second];
        ++risk.count;
        risk.high += is_high_risk_type(type);
        risk.pending += is_pending_state(state);
        // Capped at 100: high-risk records at 30 each give 30, 60, 90 and then 100. One such
        // record alone is a low level, two are medium and three are high.
        risk.score = std::min(100, risk.score + violation_risk_weight(type));

        names.insert(account);
        out.metrics.high += is_high_risk_type(type);
        out.metrics.review += state == HANDLING_REVIEW;
    }
    out.metrics.accounts = static_cast<int>(names.size());
    out.metrics.records = static_cast<int>(records.size());

    for (const auto& [type, s] : types) {
        std::string joined;
        for (const auto& name : s.accounts) joined += (joined.empty() ? "" : "、") + name;
        out.overview.push_back({type,
                                {type, joined, std::to_string(s.count), std::to_string(s.pending),
                                 std::to_string(s.handled), s.latest, "持续保留"}});
    }

    // Sorting moves the entries, so the positions in risk_index no longer hold from here on.
    std::stable_sort(risks.begin(), risks.end(), [](const auto& a, const auto& b) { return a.score > b.score; });
    for (const auto& r : risks) {
        out.risk.push_back({r.name,
                            {r.name, r.kuaishou_id, r.group, std::to_string(r.count), std::to_string(r.high),
                             std::to_string(r.pending), std::to_string(r.score), violation_risk_level(r.score)}});
    }
    out.accounts = std::move(risks);
    return out;
}

std::vector<std::string> filter_violation_rows(const std::vector<ViolationRow>& rows, std::string_view keyword,
                                               const std::vector<ViolationChoiceFilter>& choices) {
    const std::string key = case_fold(trim(keyword));
    std::vector<std::string> ids;
    for (const auto& row : rows) {
        bool pass = true;
        if (!key.empty()) {
            std::string joined;
            // Because the values are joined, a keyword containing a blank can match across the
            // border of two neighbouring columns.
            for (std::size_t i = 0; i < row.values.size(); ++i) joined += (i ? " " : "") + row.values[i];
            pass = case_fold(joined).find(key) != std::string::npos;
        }
        for (const auto& [text, index] : choices) {
            if (!pass) break;
            const std::string wanted = trim(text);
            if (wanted.empty()) continue;
            pass = index < row.values.size() && row.values[index].find(wanted) != std::string::npos;
        }
        if (pass) ids.push_back(row.id);
    }
    return ids;
}

ViolationPage violation_page(std::size_t total, int page, int page_size) {
    const std::size_t size = static_cast<std::size_t>(std::max(1, page_size));
    ViolationPage p;
    // Rounds up: 45 rows at 20 a page give (45 + 19) / 20 = 3 pages. Asking for page 5 is then
    // clamped to 2, which starts at row 40 and shows 5 rows. With no rows there is still one page,
    // with a count of 0.
    p.page_count = std::max<int>(1, static_cast<int>((total + size - 1) / size));
    p.page = std::clamp(page, 0, p.page_count - 1);
    p.first = static_cast<std::size_t>(p.page) * size;
    p.count = total > p.first ? std::min(size, total - p.first) : 0;
    return p;
}

int violation_records_covered(ViolationDataset dataset, const std::vector<std::string>& ids,
                              const std::vector<Json>& records) {
    // As a set, an id ticked twice counts its records once.
    const std::set<std::string> wanted(ids.begin(), ids.end());
    const char* column = dataset == ViolationDataset::Overview ? "risk_type"
                         : dataset == ViolationDataset::Risk   ? "account_name"
                                                               : "id";
    int n = 0;
    for (const auto& r : records) n += wanted.count(text_of(r, column)) > 0;
    return n;
}

}  // namespace qv
