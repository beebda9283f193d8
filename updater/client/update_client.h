#pragma once
// `IncrementalUpdateClient`: reads the update feed, picks the delta package for the running version and
// downloads it into the cache folder, verified against the feed's size and SHA-256.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "updater/client/update_core.h"
#include "core/net/http_client.h"

namespace qv {

class IncrementalUpdateClient {
public:
    using Progress = std::function<void(std::uint64_t received, std::uint64_t total)>;
    // Polled during network calls; true ends the call (the window's thread stops cooperatively).
    using Cancelled = std::function<bool()>;

    // Reads the configuration once (creating it with the defaults when missing); raises UpdateError.
    IncrementalUpdateClient(std::filesystem::path config_path, std::string current_version, long long version_code);

    // The package to install, or nothing when updates are disabled or the running version is current.
    std::optional<UpdateRelease> check(const Cancelled& cancelled = {}) const;

    // Path of the verified package in `cache_dir`.
    std::filesystem::path download(const UpdateRelease& release, const std::filesystem::path& cache_dir,
                                   const Progress& progress = {}, const Cancelled& cancelled = {}) const;

    const nlohmann::ordered_json& config() const { return config_; }

private:
    // Raises UpdateError unless the URL is https on an allowed host.
    void _validate_url(const std::string& url) const;
    // GET that follows redirects itself, each hop tested like the first address.
    HttpResponse get(HttpRequest request, const std::function<bool(std::string_view)>* on_data,
                     const std::function<void(const HttpResponse&)>* on_head) const;

    std::filesystem::path config_path_;
    std::string current_version_;
    long long version_code_;
    nlohmann::ordered_json config_;
    HttpClient http_;
};

}  // namespace qv
