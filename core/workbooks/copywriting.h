#pragma once
// Copywriting pools: caption/topic pairs imported from a file, exported to a workbook, and assigned to the rows
// of a task so that the same pool, rows and strategy always give the same captions.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qv {

class CopywritingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct CopywritingItem {
    std::string caption;
    std::string topic;
    std::string account;  // only for rows of this nickname
    std::string video;    // only for rows whose media has this base name (case-folded)
    std::string source = "批量导入";
    bool operator==(const CopywritingItem&) const = default;
};
void to_json(nlohmann::ordered_json& j, const CopywritingItem& item);
void from_json(const nlohmann::ordered_json& j, CopywritingItem& item);

// One publish target: the row's nickname and media path.
struct CopywritingTarget {
    std::string account;
    std::string video;
};

// Empty when the pool had no usable item.
using CopywritingAssignment = std::optional<CopywritingItem>;

inline constexpr long long DEFAULT_COPYWRITING_SEED = 20260805;

// Reads a pool from .xlsx, .csv or .txt (UTF-8 with or without a byte-order mark, or GB18030).
std::vector<CopywritingItem> load_copywriting_file(const std::filesystem::path& path);
std::filesystem::path export_copywriting_xlsx(const std::filesystem::path& path,
                                              const std::vector<CopywritingItem>& items);
std::vector<CopywritingAssignment> assign_copywriting_items(const std::vector<CopywritingItem>& items,
                                                            const std::vector<CopywritingTarget>& targets,
                                                            const std::string& strategy = "顺序循环",
                                                            long long seed = DEFAULT_COPYWRITING_SEED);
std::string items_to_json(const std::vector<CopywritingItem>& items);
bool _matches_constraint(const CopywritingItem& item, const CopywritingTarget& target);

// Text of a pool file's bytes: UTF-8 (a leading byte-order mark dropped), else GB18030; nullopt when neither fits.
std::optional<std::string> decode_pool_text(const std::string& bytes);

}  // namespace qv
