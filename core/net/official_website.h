#pragma once
// Which vendor website the console's website button opens, and the check that only a plain http(s) address is
// ever handed to the desktop shell.
#include <nlohmann/json.hpp>
#include <string>

namespace qv {

// The default website (an https origin); the default whitelist-service address shares its origin.
std::string HEADQUARTERS_WEBSITE();

// The normalised http(s) URL, or "" when the value is no acceptable web address. Any JSON value is accepted
// (non-text values are turned into text first). IPv6 hosts keep their brackets.
std::string safe_web_url(const nlohmann::ordered_json& value);

// {"oemName", "oemUrl"} of a website record, trimmed; two empty texts for anything that is no object.
nlohmann::ordered_json extract_oem_context(const nlohmann::ordered_json& payload);

// The current record when its URL is safe; else the current (or cached) name with the cached URL made safe,
// or HEADQUARTERS_WEBSITE().
nlohmann::ordered_json resolve_oem_context(const nlohmann::ordered_json& payload = nullptr,
                                           const nlohmann::ordered_json& cached = nullptr);

}  // namespace qv
