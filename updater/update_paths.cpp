#include "updater/update_paths.h"

#include <algorithm>
#include <vector>

#include "updater/update_apply_error.h"

namespace qv {
namespace fs = std::filesystem;

namespace {

std::vector<std::string> split_components(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t slash = text.find('/', start);
        const std::size_t end = slash == std::string::npos ? text.size() : slash;
        parts.push_back(text.substr(start, end - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return parts;
}

bool names_drive(const std::string& text) {
    const char c = text.empty() ? '\0' : text[0];
    return text.size() >= 2 && text[1] == ':' && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'));
}

}  // namespace

std::string ascii_lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return text;
}

fs::path safe_relative(std::string_view value) {
    std::string text(value);
    std::replace(text.begin(), text.end(), '\\', '/');
    const std::size_t first = text.find_first_not_of('/');
    text.erase(0, first == std::string::npos ? text.size() : first);
    const std::string unsafe = "更新清单包含不安全路径：" + std::string(value);
    if (text.empty() || fs::path(text).is_absolute() || names_drive(text)) throw UpdateApplyError(unsafe);

    std::vector<std::string> kept;
    for (const std::string& part : split_components(text)) {
        if (part == "..") throw UpdateApplyError(unsafe);
        if (!part.empty() && part != ".") kept.push_back(part);
    }
    // "." or "./" would name the install folder itself, which is no file.
    if (kept.empty()) throw UpdateApplyError(unsafe);

    std::string normalised;
    fs::path relative;
    for (const std::string& part : kept) {
        normalised += (normalised.empty() ? "" : "/") + part;
        relative /= part;
    }
    normalised = ascii_lower(normalised);

    const std::string user_data = "更新清单试图覆盖用户数据：" + std::string(value);
    for (std::string_view exact : PROTECTED_EXACT) {
        if (normalised == exact) throw UpdateApplyError(user_data);
    }
    for (std::string_view prefix : PROTECTED_PREFIXES) {
        if (normalised.starts_with(prefix)) throw UpdateApplyError(user_data);
    }
    const std::string runtime_data = "更新清单试图覆盖运行数据：" + std::string(value);
    if (normalised.ends_with(".db") || normalised.ends_with(".log")) throw UpdateApplyError(runtime_data);
    for (std::string_view exact : UPDATER_OWN_EXACT) {
        if (normalised == exact) throw UpdateApplyError(runtime_data);
    }
    for (std::string_view folder : UPDATER_OWN_FOLDERS) {
        if (normalised == folder || (normalised.starts_with(folder) && normalised[folder.size()] == '/')) {
            throw UpdateApplyError(runtime_data);
        }
    }
    return relative;
}

std::string display_path(const fs::path& relative) {
    return relative.generic_string();
}

}  // namespace qv
