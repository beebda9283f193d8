#pragma once
// Shared state behind Page and Element handles (internal to the DevTools client).
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/devtools/devtools_connection.h"
#include "core/devtools/locator.h"
#include "core/devtools/page.h"

namespace qv {

struct BrowserContext {
    std::shared_ptr<DevToolsConnection> conn;
    SessionOptions options;
    std::mutex mutex;
    CancellationToken token;
    std::map<std::string, std::weak_ptr<PageContext>> pages;  // target id -> attached session

    CancellationToken current_token() {
        std::lock_guard lock(mutex);
        return token;
    }
    nlohmann::json call(const std::string& method, const nlohmann::json& params,
                        std::optional<std::chrono::milliseconds> timeout = {});
    // The attached session of a page target, attaching on first use.
    std::shared_ptr<PageContext> page_for(const std::shared_ptr<BrowserContext>& self, const std::string& target_id);
};

struct PageContext {
    std::shared_ptr<BrowserContext> browser;
    std::string target_id;
    std::string session_id;
    std::mutex mutex;
    int dialog_subscription = 0;

    ~PageContext();
    nlohmann::json call(const std::string& method, const nlohmann::json& params,
                        std::optional<std::chrono::milliseconds> timeout = {});
    // Sleeps, failing early with Cancelled when the token is set.
    void sleep(std::chrono::milliseconds duration);
    void check_cancel();

    // One lookup from the document (root empty) or from an element: object ids of the matches.
    std::vector<std::string> find(const std::string& root_object_id, const Locator& locator, bool all);
    Element wait_for(const std::shared_ptr<PageContext>& self, const std::string& root_object_id,
                     const std::string& locator_text, std::optional<std::chrono::milliseconds> timeout);
    std::vector<Element> find_all(const std::shared_ptr<PageContext>& self, const std::string& root_object_id,
                                  const std::string& locator_text);
    // Runs a function on an element and answers its value.
    nlohmann::json call_on(const std::string& object_id, const std::string& function,
                           const nlohmann::json& args = nlohmann::json::array());
};

}  // namespace qv
