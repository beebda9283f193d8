/*
 * Finds the browsers running on a profile folder by filtering the process list by program name,
 * then comparing --user-data-dir values with the target after both pass through the same path
 * normalisation.
 */
#include "core/browser/profile_process.h"

#include <algorithm>

#include "core/base/json_values.h"  // lower_ascii
#include "platform/process.h"

namespace qv {

namespace fs = std::filesystem;

bool is_browser_process_name(std::string_view name) {
    const std::string n = lower_ascii(name);
    // Linux cuts a process's short name to 15 characters, so "chromium-browser" (16) can show up
    // as "chromium-browse".
    for (const char* b : {"chromium", "chrome", "chrome.exe", "chromium-browse", "chromium-browser", "google-chrome"})
        if (n == b) return true;
    return false;
}

std::string comparable_profile_path(const fs::path& folder) {
    std::string text = folder.string();
    std::replace(text.begin(), text.end(), '\\', '/');
    std::error_code ec;
    fs::path abs = fs::absolute(fs::path(text), ec);
    if (ec) abs = fs::path(text);
    auto resolved = fs::weakly_canonical(abs, ec);
    // When links cannot be resolved, the absolute path is still tidied lexically, so a result
    // comes back either way.
    std::string out = (ec ? abs : resolved).lexically_normal().string();
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

std::vector<ProfileProcess> profile_processes(const fs::path& profile_dir, bool inside_too) {
    const std::string target = comparable_profile_path(profile_dir);
    auto matches = [&](const std::string& value) {
        if (value == target) return true;
        // The character after the prefix must be a separator: for "/p/a", "/p/a/b" matches and
        // "/p/ab" does not. Root already ends in "/", so it needs no such check.
        return inside_too && value.size() > target.size() && value.compare(0, target.size(), target) == 0 &&
               (value[target.size()] == '/' || target == "/");
    };
    static constexpr std::string_view KEY = "--user-data-dir=";
    std::vector<ProfileProcess> out;
    for (const auto& p : list_processes()) {
        if (!is_browser_process_name(p.name)) continue;
        bool mine = false;
        bool headless = false;
        for (const auto& arg : p.cmdline) {
            if (arg.rfind(KEY, 0) == 0 && matches(comparable_profile_path(arg.substr(KEY.size())))) mine = true;
            if (arg.rfind("--headless", 0) == 0) headless = true;
        }
        if (mine) out.push_back({p.pid, headless});
    }
    return out;
}

}  // namespace qv
