#pragma once
// The shortcut that opens an account's browser on its own profile: a desktop-entry file whose Exec line quotes
// every argument by the desktop-entry rules, so no nickname can add a switch or a second command.
#include <filesystem>
#include <string>
#include <vector>

namespace qv::legacy {

// The switches the shortcut passes after the profile folder, in order.
const std::vector<std::string>& shortcut_switches();
// One argument quoted for an Exec line (before the string-value escaping of the whole line).
std::string exec_quote(const std::string& argument);
// The whole file: the browser `program`, "--user-data-dir=<profile>" and the switches.
std::string desktop_entry_text(const std::string& name, const std::filesystem::path& program,
                               const std::filesystem::path& profile);
// Whether a nickname may name a profile folder: not empty, not "." or "..", no separator, no control character.
bool acceptable_nickname(const std::string& nickname);

}  // namespace qv::legacy
