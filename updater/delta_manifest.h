#pragma once
// "manifest.json" of a delta package, as written; paths are checked later by safe_relative.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qv {

struct DeltaFileEntry {
    std::string path;
    std::string mode = "replace";
    std::optional<std::string> payload;
    std::optional<std::string> base_path;
    std::string base_sha256;
    std::string sha256;
};

struct DeltaManifest {
    std::string format;
    long long base_version_code = -1;  // -1: applies to any installed version
    std::vector<DeltaFileEntry> files;
    std::vector<std::string> delete_paths;
    std::string launch_path = "Harlowen.exe";
};

// Reads the manifest as strict UTF-8 (no byte-order mark); malformed text or values throw with a message.
DeltaManifest read_delta_manifest(const std::filesystem::path& path);

}  // namespace qv
