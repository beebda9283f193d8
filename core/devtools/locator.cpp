/*
 * Turns locator text into a Locator record and holds the page-side function that carries it out.
 * parse_locator only recognises the form of the text; an XPath or selector is first evaluated when
 * the finder runs in the page. The strings kind, name, op and value are the contract between the
 * two halves, so a new kind needs a branch in both.
 */
#include "core/devtools/locator.h"

#include <regex>

#include "core/devtools/devtools_error.h"

namespace qv {

Locator parse_locator(const std::string& text) {
    auto starts = [&](const char* prefix) { return text.rfind(prefix, 0) == 0; };
    auto bad = [&] { return DevToolsError(DevToolsError::Kind::NotFound, "无法识别的元素定位方式：" + text); };
    if (starts("text=")) return {"text", "", "=", text.substr(5)};
    if (starts("xpath:")) return {"xpath", "", "", text.substr(6)};
    if (starts("x:")) return {"xpath", "", "", text.substr(2)};
    if (starts("css:")) return {"css", "", "", text.substr(4)};
    if (starts("c:")) return {"css", "", "", text.substr(2)};
    if (starts("/") || starts("./") || starts("(")) return {"xpath", "", "", text};
    // A bare path of element steps ("div/div/div", "button[2]") is a relative XPath.
    static const std::regex step_path(R"(^[A-Za-z*][\w-]*(\[\d+\])?(/[A-Za-z*][\w-]*(\[\d+\])?)*$)");
    if (std::regex_match(text, step_path)) return {"xpath", "", "", text};
    if (starts("@")) {
        // The first operator splits the text, so the value may contain operators itself:
        // "@href=a=b" gives name "href", op "=" and value "a=b". An operator at index 1 means an
        // empty name and is refused.
        auto at = text.find_first_of("^=$:", 1);
        if (at == std::string::npos || at == 1) throw bad();
        return {"attr", text.substr(1, at - 1), text.substr(at, 1), text.substr(at + 1)};
    }
    throw bad();
}

// The root is kept out in three ways: XPath needs the explicit test, since "." selects the root
// itself, while querySelectorAll and the tree walker's nextNode start below it.
const char* const LOCATOR_FINDER_JS = R"JS(function(kind, name, op, value, all) {
  const root = this;
  const doc = root.ownerDocument || root;
  const found = [];
  if (kind === 'xpath') {
    const r = doc.evaluate(value, root, null, XPathResult.ORDERED_NODE_SNAPSHOT_TYPE, null);
    for (let i = 0; i < r.snapshotLength; ++i) {
      const n = r.snapshotItem(i);
      if (n.nodeType === 1 && n !== root) { found.push(n); if (!all) break; }
    }
  } else if (kind === 'css') {
    for (const n of root.querySelectorAll(value)) { found.push(n); if (!all) break; }
  } else {
    const own = e => { let s = ''; for (const c of e.childNodes) if (c.nodeType === 3) s += c.nodeValue; return s.trim(); };
    const test = kind === 'text' ? (e => own(e) === value) : (e => {
      const a = e.getAttribute(name);
      if (a === null) return false;
      return op === '=' ? a === value : op === '^' ? a.startsWith(value) : op === '$' ? a.endsWith(value) : a.includes(value);
    });
    const walker = doc.createTreeWalker(root, NodeFilter.SHOW_ELEMENT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      if (test(n)) { found.push(n); if (!all) break; }
    }
  }
  return all ? found : (found[0] || null);
})JS";

}  // namespace qv
