/*
 * Reduces names received from outside to a single path component. Unwanted characters become "_"
 * first, and only then is the result tested for being empty or dots only.
 */
#include "legacy/cloud_names.h"

#include <string_view>

#include "platform/file_digest.h"

namespace qv::legacy {

namespace {

// An empty name counts too, since the search finds nothing in it.
bool dots_only(const std::string& name) { return name.find_first_not_of('.') == std::string::npos; }

// Unsigned, so that UTF-8 bytes from 0x80 up are kept; as negative chars they would test below
// 0x20.
bool control(unsigned char c) { return c < 0x20 || c == 0x7f; }

}  // namespace

std::string cloud_task_folder_name(const std::string& task_name) {
    std::string name = task_name;
    for (char& c : name) {
        if (std::string_view("\\/*?\"|:<>").find(c) != std::string_view::npos || control(static_cast<unsigned char>(c))) c = '_';
    }
    if (dots_only(name)) return name.empty() ? std::string("_") : std::string(name.size(), '_');
    return name;
}

std::string cloud_video_file_name(const std::string& url) {
    std::string path = url;
    if (const auto cut = path.find_first_of("?#"); cut != std::string::npos) path.resize(cut);
    if (const auto scheme = path.find("://"); scheme != std::string::npos) {
        const auto host_end = path.find('/', scheme + 3);
        path = host_end == std::string::npos ? std::string() : path.substr(host_end);
    }
    std::string name = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
    for (char& c : name) {
        if (c == '\\' || control(static_cast<unsigned char>(c))) c = '_';
    }
    // The digest covers the whole URL, query included, so the same URL gives the same name again.
    if (dots_only(name)) return "video-" + sha256_hex(url).substr(0, 16) + ".mp4";
    return name;
}

}  // namespace qv::legacy
