#pragma once
// Page control over our DevTools client: the operations the publishing engine, the account service and the
// violation scan use on an account's running browser. A Page is a cheap handle; copies share one page session.
// Every failure raises DevToolsError; lookups answer the first match in document order.
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/devtools/cancellation.h"
#include "core/devtools/element.h"

namespace qv {

enum class LoadStrategy {
    None,   // a navigation returns as soon as the browser accepted it
    Eager,  // ... once the document is parsed
    Normal  // ... once the page has loaded
};

class DevToolsConnection;

struct SessionOptions {
    int port = 0;  // local DevTools port
    std::filesystem::path profile_dir;
    std::string ws_url;  // the browser's WebSocket address; read from "/json/version" when empty
    // An open connection to the browser (one started with its DevTools on pipes); port and ws_url are then unused.
    std::shared_ptr<DevToolsConnection> connection;
    bool headless = false;
    LoadStrategy load_strategy = LoadStrategy::None;
    std::chrono::milliseconds element_timeout{10000};
    std::chrono::milliseconds page_load_timeout{20000};
    std::chrono::milliseconds script_timeout{10000};
    // Switches that would be passed if the client started the browser itself; kept for the record only,
    // since the client never starts a browser.
    std::vector<std::string> switches;
};

struct PageContext;

class Page {
public:
    // Attaches to the browser already running on options.port (or at options.ws_url, or over options.connection)
    // and to its first page tab.
    static Page attach(const SessionOptions& options);

    // Loads the address in this tab; tries 1 + retry times. Returns once the new document is committed (strategy
    // None), parsed (Eager) or loaded (Normal); a failed navigation throws.
    void get(const std::string& url, int retry = 0, std::optional<std::chrono::milliseconds> timeout = {}) const;
    std::string url() const;
    std::string title() const;
    // Runs a script in the page and answers its value. A script containing "return" is run as a function body.
    nlohmann::json run_js(const std::string& script) const;
    // Calls a function declaration with the arguments; each argument reaches the page as a JSON value, so page
    // text handed back to a script can never become script text.
    nlohmann::json run_js_with(const std::string& function, const nlohmann::json& args) const;
    // Reloads the current document; returns once the browser accepted the reload.
    void reload() const;
    // From now on every alert, confirm, prompt and beforeunload dialog of this tab is answered at once.
    void set_auto_handle_alert(bool on, bool accept = true) const;
    // The browser's open page tabs, oldest first (the newest last); this handle's own tab comes back as this
    // same session.
    std::vector<Page> get_tabs() const;
    // Every cookie of the browser as DevTools reports it (all_domains false: only those of this tab's address).
    nlohmann::json cookies(bool all_domains = true, bool all_info = true) const;
    void set_cookies(const nlohmann::json& cookies) const;

    // Waits up to timeout (the session's element wait when absent) for the first match; throws when none.
    Element ele(const std::string& locator, std::optional<std::chrono::milliseconds> timeout = {}) const;
    // Every match now, in document order; empty when none.
    std::vector<Element> eles(const std::string& locator) const;

    std::string screenshot_png() const;  // PNG bytes of the visible area
    void screenshot(const std::filesystem::path& file) const;
    // The whole page, beyond the visible area, as PNG.
    void screenshot_full_page(const std::filesystem::path& file) const;

    // Closes the whole browser this page belongs to and waits until its DevTools connection is gone.
    void quit() const;

    // The token every later call of this browser's pages and elements checks (replaces the previous one).
    void set_cancellation(const CancellationToken& token) const;
    const SessionOptions& options() const;
    std::string target_id() const;

    explicit Page(std::shared_ptr<PageContext> ctx) : ctx_(std::move(ctx)) {}

private:
    std::shared_ptr<PageContext> ctx_;
};

}  // namespace qv
