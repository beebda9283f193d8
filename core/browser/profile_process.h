#pragma once
// The one matcher of the browser processes that run on an account's profile folder: a Chromium process whose
// --user-data-dir names the folder, compared by whole path components after resolving ("账号1" never matches
// "账号10").
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

// Process names of Chromium builds on Linux ("chrome.exe" kept for profiles that carry a Windows name), any case.
bool is_browser_process_name(std::string_view name);

// The folder as compared: "\" read as "/", absolute, links and ".." resolved, no trailing "/".
std::string comparable_profile_path(const std::filesystem::path& folder);

struct ProfileProcess {
    int pid = 0;
    bool headless = false;  // started with a --headless switch
};

// Browsers on the profile folder itself; with `inside_too` also those on a folder inside it.
std::vector<ProfileProcess> profile_processes(const std::filesystem::path& profile_dir, bool inside_too = false);

}  // namespace qv
