#pragma once
// The zip container of an .xlsx file: every part held in memory, in the order the file stores them, so that an
// edit rewrites only the parts it changed and carries every other part over byte for byte.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace qv::xlsx {

// Failure to open, parse or write a workbook; the text is a finished message for the operator.
class XlsxError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ZipEntry {
    std::string name;
    std::string data;
};

// Limits on what one workbook may hold once inflated, far above any task or copywriting workbook; a file past
// them is refused rather than read.
inline constexpr unsigned long long MAX_PART_SIZE = 256ULL << 20;
inline constexpr unsigned long long MAX_TOTAL_SIZE = 512ULL << 20;
inline constexpr long long MAX_ENTRIES = 10000;

// Reads every entry of the zip file; throws XlsxError when the file is missing or not a zip archive, or when a
// part is larger (as declared or as inflated) than the limits above.
std::vector<ZipEntry> read_zip(const std::filesystem::path& path);

// Writes the entries, deflated, to a new file at `path` (an existing file there is replaced).
void write_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries);

// The same archive as bytes, for writers that replace a file atomically themselves.
std::string zip_bytes(const std::vector<ZipEntry>& entries);

}  // namespace qv::xlsx
