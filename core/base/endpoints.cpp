/*
 * Holds one process-wide set of service addresses and converts it to and from JSON. The first call
 * of endpoints() fills the shared value from the assets file unless set_endpoints() has already
 * stored one, in which case the file is not read. One table drives both directions of the
 * conversion for the text members, while the proxy bypass list is handled separately. A mutex
 * guards loading and replacing.
 */
#include "core/base/endpoints.h"

#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "core/base/app_paths.h"

namespace qv {

namespace {
std::mutex g_mutex;
std::optional<Endpoints> g_endpoints;

struct Field {
    const char* key;
    std::string Endpoints::*member;
};

// A new text member of Endpoints needs a row here, or to_json() leaves it out and from_json()
// ignores it. Row order is also the order of the written members.
constexpr Field STRING_FIELDS[] = {
    {"creator_centre", &Endpoints::creator_centre},
    {"main_site", &Endpoints::main_site},
    {"public_ip_echo", &Endpoints::public_ip_echo},
    {"public_ip_echo_v4", &Endpoints::public_ip_echo_v4},
    {"ip_geolocation", &Endpoints::ip_geolocation},
    {"whitelist_service", &Endpoints::whitelist_service},
    {"cloud_editing", &Endpoints::cloud_editing},
    {"ai_deepseek", &Endpoints::ai_deepseek},
    {"ai_qwen", &Endpoints::ai_qwen},
    {"ai_doubao", &Endpoints::ai_doubao},
    {"update_feed", &Endpoints::update_feed},
    {"gateway", &Endpoints::gateway},
    {"headquarters_website", &Endpoints::headquarters_website},
    {"ca_file", &Endpoints::ca_file},
};
}  // namespace

nlohmann::ordered_json Endpoints::to_json() const {
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    for (const auto& f : STRING_FIELDS) doc[f.key] = this->*f.member;
    doc["chrome_proxy_bypass_extra"] = chrome_proxy_bypass_extra;
    return doc;
}

Endpoints Endpoints::from_json(const nlohmann::ordered_json& doc) {
    if (!doc.is_object()) throw std::runtime_error("endpoints: not a JSON object");
    Endpoints out;
    // Members outside the table are ignored, but a known member holding null is refused, since
    // null is not a string.
    for (const auto& f : STRING_FIELDS) {
        auto it = doc.find(f.key);
        if (it == doc.end()) continue;
        if (!it->is_string()) throw std::runtime_error(std::string("endpoints: ") + f.key + " is not a string");
        out.*f.member = it->get<std::string>();
    }
    if (auto it = doc.find("chrome_proxy_bypass_extra"); it != doc.end()) {
        if (!it->is_array()) throw std::runtime_error("endpoints: chrome_proxy_bypass_extra is not a list");
        for (const auto& v : *it) {
            if (!v.is_string()) throw std::runtime_error("endpoints: chrome_proxy_bypass_extra holds a non-string");
            out.chrome_proxy_bypass_extra.push_back(v.get<std::string>());
        }
    }
    return out;
}

Endpoints load_endpoints_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return Endpoints{};
    try {
        return Endpoints::from_json(nlohmann::ordered_json::parse(in));
    } catch (const nlohmann::json::exception& e) {
        // Only the JSON library's exceptions are reworded to name the file; the runtime_error
        // thrown by from_json() for a wrong type passes through unchanged.
        throw std::runtime_error("endpoints: " + path.string() + " is not valid JSON (" + e.what() + ")");
    }
}

const Endpoints& endpoints() {
    std::lock_guard lock(g_mutex);
    // If loading throws, g_endpoints stays empty, so the next call tries the file again.
    if (!g_endpoints) g_endpoints = load_endpoints_file(assets_dir() / "endpoints.json");
    return *g_endpoints;
}

void set_endpoints(const Endpoints& value) {
    std::lock_guard lock(g_mutex);
    g_endpoints = value;
}

}  // namespace qv
