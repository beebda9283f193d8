/*
 * Resolves both paths, then judges containment from the relative path between them.
 */
#include "platform/path_inside.h"

namespace qv {

namespace fs = std::filesystem;

bool path_inside_folder(const fs::path& path, const fs::path& folder, bool folder_itself) {
    std::error_code ec;
    const fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
    if (ec) return false;
    const fs::path f = fs::weakly_canonical(fs::absolute(folder, ec), ec);
    if (ec) return false;
    const fs::path rel = p.lexically_relative(f);
    // Seen from /a/b, /a/bc becomes ../bc and is refused; /a/b/c becomes c.
    if (rel.empty() || *rel.begin() == "..") return false;
    return folder_itself || rel != ".";
}

}  // namespace qv
