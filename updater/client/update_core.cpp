/*
 * Builds and loads the update settings and converts a release record to and from JSON. The
 * defaults take both the feed address and the single allowed host from the same endpoint setting,
 * so the two agree. Loading starts from those defaults: a missing file is created from them, an
 * existing one is laid over them. File and parse failures leave as UpdateError.
 */
#include "updater/client/update_core.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "core/base/endpoints.h"
#include "platform/atomic_file.h"

namespace qv {
namespace fs = std::filesystem;

namespace {

// "https://host:port/path" → "host" (lower-cased, without port or user information).
std::string host_of_origin(std::string_view url) {
    const std::size_t scheme = url.find("://");
    std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
    // The authority is cut off before the '@' and ':' searches, so such characters in a path or
    // query cannot change the host: "u@Host:8443/a@b" becomes "u@Host:8443" here and "host" in the
    // end.
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    std::string host;
    // A bracketed IPv6 host has colons of its own, so it is taken up to the ']': "[::1]:8443"
    // gives "::1".
    if (!rest.empty() && rest.front() == '[') {
        host = std::string(rest.substr(1, rest.find(']') - 1));
    } else {
        host = std::string(rest.substr(0, rest.find(':')));
    }
    for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return host;
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const UpdateRelease& release) {
    out = {{"version", release.version},    {"version_code", release.version_code},
           {"notes", release.notes},        {"url", release.url},
           {"sha256", release.sha256},      {"size", release.size},
           {"universal", release.universal}};
}

// An absent key takes the default given here, so a partial record still loads; a key holding null
// or text where a number belongs makes value() throw.
void from_json(const nlohmann::ordered_json& in, UpdateRelease& release) {
    release.version = in.value("version", "");
    release.version_code = in.value("version_code", 0LL);
    release.notes = in.value("notes", "");
    release.url = in.value("url", "");
    release.sha256 = in.value("sha256", "");
    release.size = in.value("size", std::uint64_t{0});
    release.universal = in.value("universal", false);
}

std::string DEFAULT_FEED_URL() {
    // UPDATE_FEED_PATH brings its own leading slash, so trailing ones are dropped to avoid a
    // doubled slash.
    std::string origin = endpoints().update_feed;
    while (!origin.empty() && origin.back() == '/') origin.pop_back();
    return origin + std::string(UPDATE_FEED_PATH);
}

std::string default_feed_host() {
    return host_of_origin(endpoints().update_feed);
}

nlohmann::ordered_json default_update_config() {
    return {{"enabled", true},
            {"product", "quorvane"},
            {"feed_url", DEFAULT_FEED_URL()},
            {"allowed_hosts", nlohmann::ordered_json::array({default_feed_host()})},
            {"strict_delta_only", true},
            {"auto_check", true}};
}

nlohmann::ordered_json ensure_update_config(const fs::path& path) {
    nlohmann::ordered_json config = default_update_config();
    std::error_code missing;
    if (!fs::exists(path, missing)) {
        try {
            if (path.has_parent_path()) fs::create_directories(path.parent_path());
            atomic_write_file(path, config.dump(2, ' ', false) + "\n");
        } catch (const std::exception& error) {
            throw UpdateError(std::string("更新配置读取失败：") + error.what());
        }
        return config;
    }
    nlohmann::ordered_json saved;
    try {
        std::ifstream in(path, std::ios::binary);
        if (!in) throw std::runtime_error(std::string("无法打开 ") + path.string() + "：" + std::strerror(errno));
        const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        saved = nlohmann::ordered_json::parse(text);
    } catch (const std::exception& error) {
        throw UpdateError(std::string("更新配置读取失败：") + error.what());
    }
    if (!saved.is_object()) throw UpdateError("更新配置格式错误。");
    // The merge is one level deep: a saved value replaces the default whole, so a saved
    // allowed_hosts list is not joined with the default host. A file with only "enabled" leaves
    // the other five defaults in place, and unknown keys are kept.
    for (const auto& [key, value] : saved.items()) config[key] = value;
    return config;
}

}  // namespace qv
