/*
 * Acts on one page element through its remote object id: reads its text, clicks, uploads, clears,
 * types and searches from it. Most operations run a JavaScript function with the element as
 * `this`, and its small answer chooses between a DevToolsError and the next step. Mouse and text
 * input then go through the browser's Input commands. Uploading and typing fall back on click()
 * when the element is not itself the field.
 */
#include "core/devtools/element.h"

#include <condition_variable>

#include "core/devtools/page_context.h"

namespace qv {

using Json = nlohmann::json;
using Kind = DevToolsError::Kind;
using namespace std::chrono_literals;

namespace {

// A null element counts as not editable, so document.activeElement can be passed unchecked. The
// listed input types hold no typed text.
const char* const EDITABLE_JS = R"JS(
  const editable = e => !!e && (e.isContentEditable || e.tagName === 'TEXTAREA' ||
    (e.tagName === 'INPUT' && !['checkbox', 'radio', 'file', 'button', 'submit', 'image', 'reset'].includes(e.type)));
)JS";

// The helper comes before the body, so the body can call editable() and must be whole statements
// with their own return.
std::string fn(const std::string& body) { return std::string("function() {") + EDITABLE_JS + body + "}"; }

}  // namespace

// innerText is undefined on nodes that are not HTML elements, such as SVG, so textContent stands
// in there.
std::string Element::text() const {
    auto v = page_->call_on(object_id_, "function() { const t = this.innerText !== undefined ? this.innerText : this.textContent; return (t || '').trim(); }");
    return v.is_string() ? v.get<std::string>() : std::string();
}

Json Element::run_js(const std::string& function, const Json& args) const {
    return page_->call_on(object_id_, function, args);
}

// Clicks the centre of the box: left 100, top 40, width 50 and height 20 give x 125, y 50. A
// descendant at that point, such as an icon in a button, counts as the element itself; no element
// there at all, as outside the viewport, counts as covered.
void Element::click() const {
    // Scroll first, then measure: the centre must be read in the scrolled viewport.
    auto where = page_->call_on(object_id_, R"JS(function() {
      if (!this.isConnected) return {state: 'removed'};
      this.scrollIntoView({block: 'center', inline: 'center'});
      const b = this.getBoundingClientRect();
      if (!(b.width > 0 && b.height > 0)) return {state: 'empty'};
      const x = b.left + b.width / 2, y = b.top + b.height / 2;
      const hit = document.elementFromPoint(x, y);
      return {state: hit && (hit === this || this.contains(hit)) ? 'ok' : 'covered', x: x, y: y};
    })JS");
    auto state = where.value("state", std::string());
    if (state == "removed") throw DevToolsError(Kind::Action, "元素已从页面移除，无法点击");
    if (state == "empty") throw DevToolsError(Kind::Action, "元素没有可点击的大小，无法点击");
    if (state == "covered") {
        // Something lies over the element (a mask, a floating bar): let the element itself receive the click.
        page_->call_on(object_id_, "function() { this.click(); }");
        return;
    }
    double x = where.value("x", 0.0), y = where.value("y", 0.0);
    // The pointer moves there first, so hover handlers run before the press.
    page_->call("Input.dispatchMouseEvent", {{"type", "mouseMoved"}, {"x", x}, {"y", y}});
    Json press = {{"type", "mousePressed"}, {"x", x}, {"y", y}, {"button", "left"}, {"buttons", 1}, {"clickCount", 1}};
    page_->call("Input.dispatchMouseEvent", press);
    // `buttons` is the set held after the event, hence 1 on the press and 0 on the release, while
    // `button` still names the one that changed.
    press["type"] = "mouseReleased";
    press["buttons"] = 0;
    page_->call("Input.dispatchMouseEvent", press);
}

// A file input gets the paths directly. Anything else is clicked with the file dialog intercepted,
// and the event that follows names the input to fill.
void Element::click_to_upload(const std::vector<std::string>& paths) const {
    Json files = Json::array();
    for (auto& p : paths) files.push_back(p);
    auto is_file_input = page_->call_on(object_id_, "function() { return this.tagName === 'INPUT' && this.type === 'file'; }");
    if (is_file_input == true) {
        page_->call("DOM.setFileInputFiles", {{"files", files}, {"objectId", object_id_}});
        return;
    }
    auto conn = page_->browser->conn;
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        std::optional<Json> params;
    };
    // Shared with the handler, so an event delivered while this function is leaving still writes
    // to live memory.
    auto state = std::make_shared<State>();
    // Subscribed before interception and the click, so the event cannot come too early to be seen.
    // The handler only stores and signals, since it runs on the reading thread, where call() is
    // forbidden.
    int sub = conn->subscribe("Page.fileChooserOpened", page_->session_id, [state](const Json& p) {
        std::lock_guard lock(state->mutex);
        state->params = p;
        state->cv.notify_all();
    });
    // Built before interception is turned on, so each way out, exceptions included, turns it off
    // again; otherwise the page would go on suppressing its file dialogs. post() does not wait for
    // a reply, which suits a destructor.
    struct Cleanup {
        std::shared_ptr<DevToolsConnection> conn;
        int sub;
        PageContext* page;
        ~Cleanup() {
            conn->unsubscribe(sub);
            conn->post("Page.setInterceptFileChooserDialog", {{"enabled", false}}, page->session_id);
        }
    } cleanup{conn, sub, page_.get()};
    page_->call("Page.setInterceptFileChooserDialog", {{"enabled", true}});
    click();
    auto token = page_->browser->current_token();
    // The wait starts after click() has returned, so the time spent clicking is not taken from it.
    auto deadline = std::chrono::steady_clock::now() + page_->browser->options.element_timeout;
    std::optional<Json> opened;
    {
        std::unique_lock lock(state->mutex);
        while (!state->params) {
            if (token.cancelled()) throw DevToolsError(Kind::Cancelled, "操作已取消");
            auto now = std::chrono::steady_clock::now();
            if (now >= deadline || conn->is_closed()) break;
            // Only the event signals `cv`, so the wait is cut into slices of at most 25 ms to
            // notice cancellation or a closed connection. With 10 ms left it waits just 10.
            state->cv.wait_until(lock, std::min(deadline, now + 25ms));
        }
        opened = state->params;
    }
    if (!opened) throw DevToolsError(Kind::Action, "点击后没有出现文件选择框");
    page_->check_cancel();
    page_->call("DOM.setFileInputFiles", {{"files", files}, {"backendNodeId", opened->value("backendNodeId", 0)}});
}

// Clears this element, or the focused field when this one is not editable. The delete command goes
// first because it edits as a user would; if text remains, it is emptied directly and an input
// event is sent. The value setter is taken from the prototype to bypass one that a page framework
// has put on the field itself.
void Element::clear() const {
    auto r = page_->call_on(object_id_, fn(R"JS(
      if (!this.isConnected) return 'removed';
      const t = editable(this) ? this : (editable(document.activeElement) ? document.activeElement : null);
      if (!t) return 'none';
      t.focus();
      if (t.isContentEditable) {
        const s = window.getSelection(); s.selectAllChildren(t); document.execCommand('delete');
        if (t.textContent) { t.textContent = ''; t.dispatchEvent(new InputEvent('input', {bubbles: true})); }
      } else {
        t.select();
        document.execCommand('delete');
        if (t.value) {
          Object.getOwnPropertyDescriptor(Object.getPrototypeOf(t), 'value').set.call(t, '');
          t.dispatchEvent(new Event('input', {bubbles: true}));
        }
        t.dispatchEvent(new Event('change', {bubbles: true}));
      }
      return 'ok';
    )JS"));
    if (r == "removed") throw DevToolsError(Kind::Action, "元素已从页面移除，无法清空");
    if (r != "ok") throw DevToolsError(Kind::Action, "元素不是输入框，无法清空");
}

// Adds to the end of the present text: "ab" and then "c" give "abc", so call clear() first to
// replace it. Some input types, such as email, throw on setSelectionRange, and the caret then
// stays where focus() put it.
void Element::input(const std::string& text) const {
    auto r = page_->call_on(object_id_, fn(R"JS(
      if (!this.isConnected) return 'removed';
      if (!editable(this)) return 'click';
      this.focus();
      if (this.isContentEditable) { const s = window.getSelection(); s.selectAllChildren(this); s.collapseToEnd(); }
      else { try { const n = this.value.length; this.setSelectionRange(n, n); } catch (e) {} }
      return 'ok';
    )JS"));
    if (r == "removed") throw DevToolsError(Kind::Action, "元素已从页面移除，无法输入");
    if (r == "click") {
        // A placeholder: the page moves the focus to its own field when it is clicked.
        click();
        // Evaluated on the page rather than on this element, because the field that took the focus
        // is another node.
        auto focused = page_->call("Runtime.evaluate", {{"expression", std::string("(function(){") + EDITABLE_JS +
                                                                           "return editable(document.activeElement);})()"},
                                                        {"returnByValue", true}});
        if (focused["result"].value("value", Json()) != true) throw DevToolsError(Kind::Action, "元素不可输入");
    }
    // The text goes to whatever has the focus, so both paths above must end with an editable field
    // focused.
    page_->call("Input.insertText", {{"text", text}});
}

// A timeout left out is passed on as it is, so the page context decides how long to wait.
Element Element::ele(const std::string& locator, std::optional<std::chrono::milliseconds> timeout) const {
    return page_->wait_for(page_, object_id_, locator, timeout);
}

std::vector<Element> Element::eles(const std::string& locator) const {
    return page_->find_all(page_, object_id_, locator);
}

}  // namespace qv
