#pragma once
// The one "does this path lie inside that folder" check, for every place where a path from outside (a
// workbook cell, a package entry, a saved account) decides what is read, deleted, written or started.
#include <filesystem>

namespace qv {

// Both are made absolute and resolved first (symbolic links, "." and ".."), so neither a link nor ".." leads out;
// whole path components are compared ("/a/bc" is not inside "/a/b"). The folder itself counts only when
// `folder_itself` is true. False when either path cannot be resolved.
bool path_inside_folder(const std::filesystem::path& path, const std::filesystem::path& folder,
                        bool folder_itself = false);

}  // namespace qv
