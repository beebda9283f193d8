#pragma once
// Element locators of the page automation:
//   "text=<t>"        the element's own text (its direct text nodes joined, trimmed) equals t
//   "@<attr>^<v>"     the attribute begins with v; "=" equals, "$" ends with, ":" contains
//   "xpath:<x>", "x:<x>", or a text beginning with "/", "./" or "("   XPath, from the document or, inside an
//                     element, relative to it
//   a bare path of element steps such as "div/div/div" or "button[2]"   relative XPath
//   "css:<s>", "c:<s>" a CSS selector
// Matches come in document order; the element a lookup starts from is never a match itself.
#include <string>

namespace qv {

struct Locator {
    std::string kind;  // "text", "attr", "xpath", "css"
    std::string name;  // attribute name for "attr"
    std::string op;    // "=", "^", "$", ":" for "attr"
    std::string value;
};

// Throws DevToolsError (NotFound) for a text that is none of the forms above.
Locator parse_locator(const std::string& text);

// The page-side lookup, a function declaration run with `this` as the root (document or element) and the
// arguments (kind, name, op, value, all): the first match or null, or with `all` an array of matches.
extern const char* const LOCATOR_FINDER_JS;

}  // namespace qv
