/*
 * Drives browser tabs over one DevTools connection. Page and Element handles share a PageContext,
 * one attached session per tab, and the PageContexts share a BrowserContext with the connection,
 * options and cancellation token. Browser-wide commands go out without a session id, tab commands
 * with the tab's own. Lookups run the locator finder in the page and bring back remote object ids,
 * which stay usable only while their document lives. The error kind steers control: Protocol
 * errors during a lookup from the document are retried, while other kinds end the operation.
 */
#include "core/devtools/page.h"

#include <boost/beast/core/detail/base64.hpp>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <thread>

#include "core/devtools/devtools_discovery.h"
#include "core/devtools/page_context.h"

namespace qv {

using Json = nlohmann::json;
using Kind = DevToolsError::Kind;
using namespace std::chrono_literals;

namespace {

// Waits for one event of a session, subscribed before the action that causes it.
class EventWait {
public:
    // Each object owns one subscription and its destructor ends it. Build it in place, as
    // Page::get does with emplace, because a copy would unsubscribe the same id twice.
    EventWait(const std::shared_ptr<DevToolsConnection>& conn, const std::string& method, const std::string& session)
        : conn_(conn), state_(std::make_shared<State>()) {
        // The callback holds the state by shared pointer and never touches this object, so a
        // callback still running while the EventWait is destroyed has valid memory.
        auto state = state_;
        id_ = conn_->subscribe(method, session, [state](const Json& params) {
            std::lock_guard lock(state->mutex);
            // The first event wins; later ones of the same method leave the stored parameters
            // unchanged.
            if (!state->params) state->params = params;
            state->cv.notify_all();
        });
    }
    ~EventWait() { conn_->unsubscribe(id_); }
    // The event's parameters, or no value when it did not come in time or the connection closed.
    std::optional<Json> wait(std::chrono::milliseconds timeout, const CancellationToken& token) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        std::unique_lock lock(state_->mutex);
        // The parameters are tested before cancellation, deadline and connection, so an event that
        // has already arrived is returned even with a zero timeout or a closed connection.
        while (!state_->params) {
            if (token.cancelled()) throw DevToolsError(Kind::Cancelled, "操作已取消");
            auto now = std::chrono::steady_clock::now();
            if (now >= deadline || conn_->is_closed()) return std::nullopt;
            // Only the event notifies the condition variable. Waking at least every 25 ms is what
            // lets a cancellation or a closed connection be noticed before the deadline.
            state_->cv.wait_until(lock, std::min(deadline, now + 25ms));
        }
        return state_->params;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        std::optional<Json> params;
    };
    std::shared_ptr<DevToolsConnection> conn_;
    std::shared_ptr<State> state_;
    int id_ = 0;
};

// A missing key, a value that is no string and a j that is no object all give "", so callers use
// the empty string as "absent".
std::string string_of(const Json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Cookie records as reported carry read-only fields (size, session); setCookies takes only these.
Json cookie_param(const Json& c) {
    static const char* keys[] = {"name",     "value",    "domain",       "path",       "secure",
                                 "httpOnly", "sameSite", "priority",     "sameParty",  "sourceScheme",
                                 "sourcePort", "partitionKey", "url"};
    Json p = Json::object();
    // Null fields are left out instead of being sent as null.
    for (auto* k : keys)
        if (c.contains(k) && !c[k].is_null()) p[k] = c[k];
    // A cookie sent without "expires" becomes a session cookie. A record with session true, or
    // with expires -1, therefore loses the field, while a positive expiry is passed on.
    bool session = c.value("session", false);
    if (!session && c.contains("expires") && c["expires"].is_number() && c["expires"].get<double>() > 0)
        p["expires"] = c["expires"];
    return p;
}

}  // namespace

// ---- BrowserContext / PageContext ----

Json BrowserContext::call(const std::string& method, const Json& params, std::optional<std::chrono::milliseconds> timeout) {
    // The call works with its own copy of the token, so set_cancellation affects calls started
    // later. The empty session id addresses the browser itself rather than a tab.
    auto token = current_token();
    return conn->call(method, params, "", timeout.value_or(options.script_timeout), &token);
}

// Gives handles to the same tab one shared session for as long as one of them lives. The map holds
// weak pointers while each PageContext holds the browser strongly, which avoids an ownership
// cycle; an expired entry leads to a new attach that overwrites it.
std::shared_ptr<PageContext> BrowserContext::page_for(const std::shared_ptr<BrowserContext>& self,
                                                      const std::string& target_id) {
    {
        // The lock covers only the map lookup. It must be released before the calls below, because
        // they read the token through current_token, which locks this same non-recursive mutex.
        std::lock_guard lock(mutex);
        auto it = pages.find(target_id);
        if (it != pages.end())
            if (auto existing = it->second.lock()) return existing;
    }
    auto attached = call("Target.attachToTarget", {{"targetId", target_id}, {"flatten", true}});
    auto ctx = std::make_shared<PageContext>();
    ctx->browser = self;
    ctx->target_id = target_id;
    ctx->session_id = string_of(attached, "sessionId");
    // Page events are sent only after Page.enable; the load waits in Page::get and the dialog
    // handler depend on it. It runs before the context enters the map, so a session found there is
    // already enabled.
    ctx->call("Page.enable", Json::object());
    std::lock_guard lock(mutex);
    pages[target_id] = ctx;
    return ctx;
}

// Zero marks "no dialog handler". Otherwise the connection, which can outlive this tab's handles,
// would keep the callback.
PageContext::~PageContext() {
    if (dialog_subscription) browser->conn->unsubscribe(dialog_subscription);
}

Json PageContext::call(const std::string& method, const Json& params, std::optional<std::chrono::milliseconds> timeout) {
    auto token = browser->current_token();
    return browser->conn->call(method, params, session_id, timeout.value_or(browser->options.script_timeout), &token);
}

void PageContext::check_cancel() {
    if (browser->current_token().cancelled()) throw DevToolsError(Kind::Cancelled, "操作已取消");
}

// Sleeps in slices of at most 20 ms and looks at the token before each one, so a cancellation ends
// the sleep quickly. Even a zero duration checks the token once.
void PageContext::sleep(std::chrono::milliseconds duration) {
    auto token = browser->current_token();
    auto end = std::chrono::steady_clock::now() + duration;
    while (true) {
        if (token.cancelled()) throw DevToolsError(Kind::Cancelled, "操作已取消");
        auto now = std::chrono::steady_clock::now();
        if (now >= end) return;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(end - now, 20ms));
    }
}

// The element becomes `this` through its object id, and each argument is wrapped as {"value": a},
// so text reaches the function as data. The result comes back by value and must therefore be
// expressible as JSON.
Json PageContext::call_on(const std::string& object_id, const std::string& function, const Json& args) {
    Json arguments = Json::array();
    for (auto& a : args) arguments.push_back({{"value", a}});
    Json r;
    try {
        r = call("Runtime.callFunctionOn", {{"objectId", object_id},
                                            {"functionDeclaration", function},
                                            {"arguments", arguments},
                                            {"returnByValue", true},
                                            {"userGesture", true}});
    } catch (const DevToolsError& e) {
        // A protocol error here is reported as an element that left the page, under kind Action.
        // Timeouts, disconnects and cancellation keep their own kind, so callers can tell them
        // apart.
        if (e.kind() == Kind::Protocol) throw DevToolsError(Kind::Action, "页面上下文已失效：元素已不在当前页面中（页面被刷新或跳转）");
        throw;
    }
    if (r.contains("exceptionDetails"))
        throw DevToolsError(Kind::Action, "页面脚本出错：" + string_of(r["exceptionDetails"].value("exception", Json::object()), "description"));
    // A function that returns undefined yields a result without "value"; the caller then gets JSON
    // null.
    return r["result"].value("value", Json());
}

// Performs one lookup without waiting. An error thrown by the finder, such as an invalid selector,
// becomes NotFound, whereas a failed command keeps kind Protocol; wait_for and find_all rely on
// that difference.
std::vector<std::string> PageContext::find(const std::string& root_object_id, const Locator& loc, bool all) {
    Json args = Json::array({loc.kind, loc.name, loc.op, loc.value, all});
    Json r;
    if (root_object_id.empty()) {
        // With no element as root the finder is applied to document. The dumped JSON array doubles
        // as a script array literal, so quotes inside a locator stay escaped within their strings.
        std::string expr = std::string("(") + LOCATOR_FINDER_JS + ").apply(document, " + args.dump() + ")";
        // returnByValue is false because nodes cannot travel as JSON; the page returns handles to
        // them instead.
        r = call("Runtime.evaluate", {{"expression", expr}, {"returnByValue", false}, {"objectGroup", "qv"}});
    } else {
        Json arguments = Json::array();
        for (auto& a : args) arguments.push_back({{"value", a}});
        r = call("Runtime.callFunctionOn", {{"objectId", root_object_id},
                                            {"functionDeclaration", LOCATOR_FINDER_JS},
                                            {"arguments", arguments},
                                            {"returnByValue", false},
                                            {"objectGroup", "qv"}});
    }
    if (r.contains("exceptionDetails")) {
        auto text = string_of(r["exceptionDetails"].value("exception", Json::object()), "description");
        throw DevToolsError(Kind::NotFound, "元素定位出错：" + text);
    }
    auto& result = r["result"];
    auto id = string_of(result, "objectId");
    if (id.empty()) return {};  // null: nothing found
    if (!all) return {id};
    // With `all` the result is one handle to a page array, so its elements need a second call that
    // lists the array's properties.
    auto props = call("Runtime.getProperties", {{"objectId", id}, {"ownProperties", true}});
    std::vector<std::pair<long, std::string>> indexed;
    for (auto& p : props.value("result", Json::array())) {
        auto name = string_of(p, "name");
        // Array entries have purely numeric names; this drops others such as "length".
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        auto oid = string_of(p.value("value", Json::object()), "objectId");
        if (!oid.empty()) indexed.emplace_back(std::stol(name), oid);
    }
    // Only the array's handle is released. The elements have object ids of their own, which stay
    // usable.
    browser->conn->post("Runtime.releaseObject", {{"objectId", id}}, session_id);
    // Sorting by the numeric index restores document order; compared as text, "10" would come
    // before "2".
    std::sort(indexed.begin(), indexed.end());
    std::vector<std::string> out;
    for (auto& [i, oid] : indexed) out.push_back(oid);
    return out;
}

// Repeats a lookup until it matches or the deadline passes, with at least one try even for a zero
// timeout. The locator is parsed once up front, so an unrecognised form throws at once instead of
// after the full wait. Finder errors also end the wait immediately, because they arrive as
// NotFound and not as Protocol.
Element PageContext::wait_for(const std::shared_ptr<PageContext>& self, const std::string& root,
                              const std::string& locator_text, std::optional<std::chrono::milliseconds> timeout) {
    auto loc = parse_locator(locator_text);
    auto deadline = std::chrono::steady_clock::now() + timeout.value_or(browser->options.element_timeout);
    std::string last_error;
    while (true) {
        try {
            auto found = find(root, loc, false);
            if (!found.empty()) return Element(self, found.front());
        } catch (const DevToolsError& e) {
            // A document being replaced (navigation) answers with protocol errors: look again. A dead browser,
            // a closed page, a hung renderer or a cancellation end the wait at once.
            if (e.kind() != Kind::Protocol) throw;
            // A search from the document can succeed again once the new document is there, but an
            // element of the old one cannot come back, so waiting on it is pointless.
            if (!root.empty()) throw DevToolsError(Kind::Action, "页面上下文已失效：元素已不在当前页面中（页面被刷新或跳转）");
            last_error = e.what();
        }
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            throw DevToolsError(Kind::NotFound,
                                "页面上没有找到元素：" + locator_text + (last_error.empty() ? "" : "（" + last_error + "）"));
        // The pause is capped by the time left: with 30 ms to go it sleeps about 30 ms, not 100,
        // and then looks again.
        sleep(std::chrono::duration_cast<std::chrono::milliseconds>(std::min<std::chrono::steady_clock::duration>(deadline - now, 100ms)));
    }
}

std::vector<Element> PageContext::find_all(const std::shared_ptr<PageContext>& self, const std::string& root,
                                           const std::string& locator_text) {
    // Parsing stays outside the try block, so an unrecognised locator throws instead of looking
    // like an empty result.
    auto loc = parse_locator(locator_text);
    std::vector<Element> out;
    std::vector<std::string> ids;
    try {
        ids = find(root, loc, true);
    } catch (const DevToolsError& e) {
        if (e.kind() != Kind::Protocol) throw;
        return out;  // the document is being replaced: nothing matches now
    }
    for (auto& id : ids) out.emplace_back(self, id);
    return out;
}

// ---- Page ----

Page Page::attach(const SessionOptions& options) {
    // An open connection takes precedence over ws_url, and ws_url over the port; the HTTP query
    // runs only when neither of the first two is given.
    auto ws = options.ws_url;
    if (ws.empty() && !options.connection) {
        auto version = devtools_http_json(options.port, "/json/version", 2s);
        ws = version.is_object() ? string_of(version, "webSocketDebuggerUrl") : "";
        if (ws.empty()) throw DevToolsError(Kind::Protocol, "浏览器没有返回 DevTools WebSocket 地址。");
    }
    auto browser = std::make_shared<BrowserContext>();
    browser->options = options;
    // The stored options carry the address actually found, so Page::options() shows it even when
    // the caller left ws_url empty.
    browser->options.ws_url = ws;
    browser->conn = options.connection ? options.connection : DevToolsConnection::open(ws, 5s);
    auto targets = browser->call("Target.getTargets", Json::object());
    std::string target_id;
    for (auto& t : targets.value("targetInfos", Json::array())) {
        // Developer tools windows can be reported as pages too, so they are recognised by their
        // address and skipped.
        if (string_of(t, "type") != "page" || string_of(t, "url").rfind("devtools://", 0) == 0) continue;
        target_id = string_of(t, "targetId");
        break;
    }
    // A browser without a usable tab gets a blank one, so the returned Page has a target to work
    // on.
    if (target_id.empty())
        target_id = string_of(browser->call("Target.createTarget", {{"url", "about:blank"}}), "targetId");
    return Page(browser->page_for(browser, target_id));
}

// Only a navigation the browser answers with errorText is retried, and without a pause; an
// exception from the call leaves at once. With retry 2 there are up to three attempts, and a
// negative retry still makes one. The limit applies separately to the navigate call and to the
// load wait, so one attempt with 20 s may take about 40 s.
void Page::get(const std::string& url, int retry, std::optional<std::chrono::milliseconds> timeout) const {
    auto& opts = ctx_->browser->options;
    auto limit = timeout.value_or(opts.page_load_timeout);
    std::string error;
    for (int attempt = 0; attempt <= std::max(0, retry); ++attempt) {
        // Subscribing before Page.navigate keeps a fast load from being missed. Each attempt gets
        // a fresh wait, so an event from a failed attempt cannot satisfy the next one. With
        // strategy None it stays empty and nothing is awaited.
        std::optional<EventWait> loaded;
        if (opts.load_strategy == LoadStrategy::Eager)
            loaded.emplace(ctx_->browser->conn, "Page.domContentEventFired", ctx_->session_id);
        else if (opts.load_strategy == LoadStrategy::Normal)
            loaded.emplace(ctx_->browser->conn, "Page.loadEventFired", ctx_->session_id);
        auto r = ctx_->call("Page.navigate", {{"url", url}}, limit);
        error = string_of(r, "errorText");
        if (!error.empty()) continue;
        if (loaded && !loaded->wait(limit, ctx_->browser->current_token())) {
            // A page that keeps loading is stopped and used as it is.
            ctx_->call("Page.stopLoading", Json::object());
        }
        return;
    }
    throw DevToolsError(Kind::Action, "页面打开失败：" + url + "（" + error + "）");
}

std::string Page::url() const {
    // The address comes from the browser's target record, so no script has to run in the page.
    auto r = ctx_->browser->call("Target.getTargetInfo", {{"targetId", ctx_->target_id}});
    return string_of(r.value("targetInfo", Json::object()), "url");
}

std::string Page::title() const {
    auto r = ctx_->browser->call("Target.getTargetInfo", {{"targetId", ctx_->target_id}});
    return string_of(r.value("targetInfo", Json::object()), "title");
}

// The word "return" anywhere in the script, even in a string or comment, selects the function-body
// form. "document.title" is evaluated as it stands, while "return 1 + 1" needs the wrapper to be
// legal. A promise is awaited and its settled value returned.
Json Page::run_js(const std::string& script) const {
    bool body = script.find("return") != std::string::npos;
    // The line breaks keep a trailing line comment in the script from swallowing the closing
    // brace.
    auto expr = body ? "(function(){\n" + script + "\n})()" : script;
    auto r = ctx_->call("Runtime.evaluate",
                        {{"expression", expr}, {"returnByValue", true}, {"awaitPromise", true}, {"userGesture", true}});
    if (r.contains("exceptionDetails")) {
        auto& d = r["exceptionDetails"];
        auto text = string_of(d.value("exception", Json::object()), "description");
        // A thrown value that is no Error object may have no description; the general text of the
        // exception details then stands in.
        throw DevToolsError(Kind::Action, "页面脚本出错：" + (text.empty() ? string_of(d, "text") : text));
    }
    return r["result"].value("value", Json());
}

Json Page::run_js_with(const std::string& function, const Json& args) const {
    // A single value that is no array counts as the only argument: 5 becomes [5]. To pass one
    // array as an argument, wrap it in another array.
    Json list = args.is_array() ? args : Json::array({args});
    // The leading "return" makes run_js take its function-body form, which hands the function's
    // value back.
    return run_js("return (" + function + ").apply(null, " + list.dump() + ");");
}

void Page::reload() const { ctx_->call("Page.reload", {{"ignoreCache", false}}, ctx_->browser->options.page_load_timeout); }

void Page::set_auto_handle_alert(bool on, bool accept) const {
    // The mutex guards dialog_subscription, so concurrent calls cannot both replace the same
    // handler.
    std::lock_guard lock(ctx_->mutex);
    auto conn = ctx_->browser->conn;
    // The old handler goes first; two active handlers would each answer the same dialog.
    if (ctx_->dialog_subscription) conn->unsubscribe(ctx_->dialog_subscription);
    ctx_->dialog_subscription = 0;
    if (!on) return;
    // The connection stores this callback, so a strong pointer inside it would keep the connection
    // alive through itself.
    std::weak_ptr<DevToolsConnection> weak = conn;
    auto session = ctx_->session_id;
    ctx_->dialog_subscription = conn->subscribe("Page.javascriptDialogOpening", session, [weak, session, accept](const Json& p) {
        if (auto c = weak.lock()) {
            Json answer = {{"accept", accept}};
            // A prompt is answered with its own default text, as if the user had confirmed it
            // unchanged.
            if (string_of(p, "type") == "prompt") answer["promptText"] = string_of(p, "defaultPrompt");
            c->post("Page.handleJavaScriptDialog", answer, session);
        }
    });
}

std::vector<Page> Page::get_tabs() const {
    auto targets = ctx_->browser->call("Target.getTargets", Json::object());
    std::vector<Page> tabs;
    for (auto& t : targets.value("targetInfos", Json::array())) {
        if (string_of(t, "type") != "page" || string_of(t, "url").rfind("devtools://", 0) == 0) continue;
        // A tab without a live handle is attached here, which costs an attach and a Page.enable
        // call; tabs already attached reuse their session.
        tabs.emplace_back(ctx_->browser->page_for(ctx_->browser, string_of(t, "targetId")));
    }
    return tabs;
}

Json Page::cookies(bool all_domains, bool) const {
    if (all_domains) return ctx_->browser->call("Storage.getCookies", Json::object()).value("cookies", Json::array());
    // The tab's address is fetched first, which is one more call to the browser.
    return ctx_->call("Network.getCookies", {{"urls", Json::array({url()})}}).value("cookies", Json::array());
}

void Page::set_cookies(const Json& cookies) const {
    if (!cookies.is_array()) throw DevToolsError(Kind::Action, "Cookie 列表格式无效");
    Json params = Json::array();
    // All records are checked and converted before the single call, so one invalid entry means
    // that no cookie is set.
    for (auto& c : cookies) {
        if (!c.is_object()) throw DevToolsError(Kind::Action, "Cookie 列表格式无效");
        params.push_back(cookie_param(c));
    }
    ctx_->browser->call("Storage.setCookies", {{"cookies", params}});
}

Element Page::ele(const std::string& locator, std::optional<std::chrono::milliseconds> timeout) const {
    return ctx_->wait_for(ctx_, "", locator, timeout);
}

std::vector<Element> Page::eles(const std::string& locator) const { return ctx_->find_all(ctx_, "", locator); }

namespace {
std::string decode_png(const Json& r) {
    auto data = string_of(r, "data");
    // decoded_size is an upper bound that ignores padding: 8 characters ending in "==" reserve 6
    // bytes but decode to 4, hence the resize to the written length.
    std::string out(boost::beast::detail::base64::decoded_size(data.size()), '\0');
    auto [written, read] = boost::beast::detail::base64::decode(out.data(), data.data(), data.size());
    out.resize(written);
    return out;
}

void write_png(const std::filesystem::path& file, const std::string& png) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(png.data(), static_cast<std::streamsize>(png.size()));
    // A file that could not be opened is caught here as well, since writing to it leaves the
    // stream in a failed state.
    if (!out) throw DevToolsError(Kind::Action, "无法保存截图：" + file.string());
}
}  // namespace

std::string Page::screenshot_png() const {
    return decode_png(ctx_->call("Page.captureScreenshot", {{"format", "png"}}, ctx_->browser->options.page_load_timeout));
}

void Page::screenshot_full_page(const std::filesystem::path& file) const {
    auto metrics = ctx_->call("Page.getLayoutMetrics", Json::object());
    // cssContentSize is preferred, and contentSize serves browsers that do not report it. If both
    // are missing, the size falls back to 1 by 1.
    auto size = metrics.value("cssContentSize", metrics.value("contentSize", Json::object()));
    double w = std::max(1.0, size.value("width", 1.0)), h = std::max(1.0, size.value("height", 1.0));
    // The height is limited to 16000: a page of 1200 by 30000 is captured as its top 1200 by
    // 16000. The width has no such limit.
    Json clip = {{"x", 0}, {"y", 0}, {"width", w}, {"height", std::min(h, 16000.0)}, {"scale", 1}};
    write_png(file, decode_png(ctx_->call("Page.captureScreenshot",
                                          {{"format", "png"}, {"captureBeyondViewport", true}, {"clip", clip}},
                                          ctx_->browser->options.page_load_timeout)));
}

void Page::screenshot(const std::filesystem::path& file) const { write_png(file, screenshot_png()); }

// Ends the connection for all handles that share it, not just this tab. The close reply may be
// lost with the socket, so Disconnected counts as success; after waiting up to 5 s the connection
// is closed on this side in any case.
void Page::quit() const {
    auto conn = ctx_->browser->conn;
    try {
        ctx_->browser->call("Browser.close", Json::object());
    } catch (const DevToolsError& e) {
        // The browser may drop the socket before it answers.
        if (e.kind() != Kind::Disconnected) throw;
    }
    conn->wait_closed(5s);
    conn->close();
}

void Page::set_cancellation(const CancellationToken& token) const {
    // current_token reads the token under this same mutex, so a call on another thread never sees
    // it half replaced.
    std::lock_guard lock(ctx_->browser->mutex);
    ctx_->browser->token = token;
}

// The reference points into the shared browser context and is valid only while some handle keeps
// that context alive.
const SessionOptions& Page::options() const { return ctx_->browser->options; }
std::string Page::target_id() const { return ctx_->target_id; }

}  // namespace qv
