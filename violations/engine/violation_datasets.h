#pragma once
// The rows behind the monitor page's three history tables (risk overview, records, account risk), the account
// risk score, the four overview figures, and the keyword/choice filter and paging those tables share. Plain
// functions of the stored records and accounts, so the page only draws what they answer.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/records.h"

namespace qv {

// One table row: the id its tick cell holds and the texts of columns 1 onwards.
struct ViolationRow {
    std::string id;
    std::vector<std::string> values;
    bool operator==(const ViolationRow&) const = default;
};

struct ViolationAccountRisk {
    std::string name;
    std::string kuaishou_id;  // empty for an account no longer stored
    std::string group;        // "未分组" for an account no longer stored
    int count = 0;
    int high = 0;
    int pending = 0;
    int score = 0;
};

struct ViolationMetrics {
    int accounts = 0;  // distinct account names among the records
    int records = 0;
    int high = 0;      // records of a high-risk type
    int review = 0;    // records in "待复核" only
    bool operator==(const ViolationMetrics&) const = default;
};

struct ViolationDatasets {
    std::vector<ViolationRow> overview;  // id: the risk type
    std::vector<ViolationRow> records;   // id: the record id
    std::vector<ViolationRow> risk;      // id: the account name
    std::vector<ViolationAccountRisk> accounts;  // highest score first, stable among equal scores
    ViolationMetrics metrics;
};

bool is_high_risk_type(std::string_view risk_type);
bool is_pending_state(std::string_view handling_status);
bool is_handled_state(std::string_view handling_status);
int violation_risk_weight(std::string_view risk_type);
// "高风险" (≥ 70), "中风险" (≥ 40), "低风险" (> 0), "正常".
std::string violation_risk_level(int score);
// The ranking's form: "高", "中", "低", "正常".
std::string violation_short_level(int score);

// `records` as `all_records` answers them (newest first); `accounts` in stored order.
ViolationDatasets build_violation_datasets(const std::vector<nlohmann::ordered_json>& records,
                                           const std::vector<Account>& accounts);

// A choice filter: the choice's text (empty when it is on its "all" item) and the value index it looks at.
using ViolationChoiceFilter = std::pair<std::string, std::size_t>;

// Ids of the rows that pass, in row order: the trimmed, case-folded keyword occurs in the values joined by
// blanks, and every non-empty choice text occurs within the value at its index (a row without it fails).
std::vector<std::string> filter_violation_rows(const std::vector<ViolationRow>& rows, std::string_view keyword,
                                               const std::vector<ViolationChoiceFilter>& choices);

struct ViolationPage {
    int page = 0;        // clamped, from 0
    int page_count = 1;  // at least 1
    std::size_t first = 0;
    std::size_t count = 0;  // rows shown on this page
};
ViolationPage violation_page(std::size_t total, int page, int page_size);

// The three tables whose ticked rows a deletion removes: a record, every record of a risk type, every record of
// an account.
enum class ViolationDataset { Overview, Records, Risk };
// How many stored records deleting the ticked ids of the dataset removes (an overview or risk row stands for
// many), counted over `records`.
int violation_records_covered(ViolationDataset dataset, const std::vector<std::string>& ids,
                              const std::vector<nlohmann::ordered_json>& records);

}  // namespace qv
