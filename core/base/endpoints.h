#pragma once
// Every outside origin the system talks to. Each has a compiled default and can be overridden by the
// optional file "assets/endpoints.json" (read at start, handed to worker processes with their job).
// Tests use the file to point the system at local imitations.
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv {

struct Endpoints {
    std::string creator_centre = "https://cp.kuaishou.com";
    std::string main_site = "https://www.kuaishou.com";
    // Public-IP echo: the dual-stack address (also loaded by the proxy test's Chrome probe), then the IPv4 one.
    std::string public_ip_echo = "https://api64.ipify.org";
    std::string public_ip_echo_v4 = "https://api.ipify.org";
    std::string ip_geolocation = "https://ipinfo.quorvane.cn";
    std::string whitelist_service = "https://www.quorvane.cn";  // same origin as the vendor website
    std::string cloud_editing = "https://cloud.quorvane.cn";
    std::string ai_deepseek = "https://api.deepseek.com";
    std::string ai_qwen = "https://dashscope.aliyuncs.com/compatible-mode/v1";
    std::string ai_doubao = "https://ark.cn-beijing.volces.com/api/v3";
    std::string update_feed = "https://update.quorvane.cn";
    std::string gateway = "https://open.quorvane.cn";
    std::string headquarters_website = "https://www.quorvane.cn";
    // Extra CA bundle (PEM) trusted besides the system's, so tests can serve HTTPS with their own certificate.
    std::string ca_file;
    // Extra entries for Chromium's proxy bypass list; tests add "<-loopback>" so loopback traffic goes
    // through the proxy under test.
    std::vector<std::string> chrome_proxy_bypass_extra;

    nlohmann::ordered_json to_json() const;
    // Missing members keep their defaults; members of the wrong type are an error.
    static Endpoints from_json(const nlohmann::ordered_json& doc);
};

// The endpoints in force: loaded once from "assets/endpoints.json" when that file exists.
const Endpoints& endpoints();
// Replace the endpoints in force (worker processes receive them from the console; tests set them).
void set_endpoints(const Endpoints& value);
// Read an endpoints file; a missing file gives the defaults, a file that does not parse throws.
Endpoints load_endpoints_file(const std::filesystem::path& path);

}  // namespace qv
