#pragma once
#include <filesystem>

namespace qv {

// Checks every member name of the zip before writing anything (a member that would land outside
// `target` fails with "差分包包含越界路径。"), then extracts all members into `target` as plain files
// with their modification times. Links stored in the archive are written as plain files, never followed.
void safe_extract(const std::filesystem::path& package, const std::filesystem::path& target);

}  // namespace qv
