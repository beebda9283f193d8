#pragma once
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv {

struct PageContext;

// One element found on a page. It stays valid while its document lives; after a navigation every action on it
// fails. A removed element can still be read and searched, but never clicked.
class Element {
public:
    // A real mouse click at the element's centre (scrolled into view). Fails when the element was removed from
    // the page or has no size.
    void click() const;
    // Clicks the element and answers the file chooser it opens with these files, in this order, unchanged.
    void click_to_upload(const std::vector<std::string>& paths) const;
    void click_to_upload(const std::string& path) const { click_to_upload(std::vector<std::string>{path}); }
    // Empties the element, or the field the page focused for it when the element itself is no field.
    void clear() const;
    // Types the text at the end of the element's content; a placeholder that is no field is clicked first and
    // the text goes to the field the page focuses.
    void input(const std::string& text) const;
    // The element's visible text, trimmed.
    std::string text() const;
    // Runs a function declaration with `this` bound to the element; the arguments travel as values, never as
    // script text. Answers the function's value.
    nlohmann::json run_js(const std::string& function, const nlohmann::json& args = nlohmann::json::array()) const;

    Element ele(const std::string& locator, std::optional<std::chrono::milliseconds> timeout = {}) const;
    std::vector<Element> eles(const std::string& locator) const;

    Element(std::shared_ptr<PageContext> page, std::string object_id)
        : page_(std::move(page)), object_id_(std::move(object_id)) {}
    const std::string& object_id() const { return object_id_; }

private:
    std::shared_ptr<PageContext> page_;
    std::string object_id_;
};

}  // namespace qv
