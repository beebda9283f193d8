#pragma once
// The console's side of self-update, without any window: the update configuration, the release record a
// check returns, and the error kind whose text is shown to the operator unchanged.
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/file_digest.h"  // sha256_file, is_sha256_hex

namespace qv {

inline constexpr std::string_view UPDATE_FEED_FORMAT = "velmora-update-feed-v1";
// The delta package's own tag; only the updater tests it.
inline constexpr std::string_view DELTA_FORMAT = "velmora-delta-v1";
inline constexpr std::string_view UPDATE_FEED_PATH = "/downloads/updates/quorvane/latest.json";

class UpdateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What a check found: the package that moves the running version forward.
struct UpdateRelease {
    std::string version;  // display text, "V1.0.14"
    long long version_code = 0;
    std::string notes;
    std::string url;
    std::string sha256;      // 64 lower-case hexadecimal digits
    std::uint64_t size = 0;  // bytes; 0 when the feed does not say
    bool universal = false;  // the cross-version package was chosen

    bool operator==(const UpdateRelease&) const = default;
};
void to_json(nlohmann::ordered_json& out, const UpdateRelease& release);
void from_json(const nlohmann::ordered_json& in, UpdateRelease& release);

// The feed address on the configured update host (the endpoint settings decide the host).
std::string DEFAULT_FEED_URL();
// Host name of the default feed: the only host an empty `allowed_hosts` allows.
std::string default_feed_host();

nlohmann::ordered_json default_update_config();
// Creates the file with the defaults when missing; otherwise lays the saved keys over the defaults
// (without rewriting the file). Raises UpdateError for an unreadable file or one that is no object.
nlohmann::ordered_json ensure_update_config(const std::filesystem::path& path);

}  // namespace qv
