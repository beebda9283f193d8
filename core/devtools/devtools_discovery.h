#pragma once
// The browser's DevTools HTTP endpoints on 127.0.0.1: "/json/version" (the browser's WebSocket address) and
// "/json/list" (its targets), read through the HTTP module.
#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv {

// GET of a DevTools HTTP path on 127.0.0.1:port; the parsed JSON body. Throws DevToolsError (Disconnected) when
// nothing answers in time, on an HTTP error status and on a body that is not JSON.
nlohmann::json devtools_http_json(int port, const std::string& path, std::chrono::milliseconds timeout);

struct DevToolsTarget {
    std::string id;
    std::string type;
    std::string url;
    std::string title;
    std::string ws_url;
};

// "/json/list" entries whose type is "page", in list order.
std::vector<DevToolsTarget> devtools_page_targets(int port, std::chrono::milliseconds timeout);

}  // namespace qv
