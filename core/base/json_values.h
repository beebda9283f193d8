#pragma once
// Lenient readers for values of the state file, which older versions and hand edits may have typed loosely.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/unicode_text.h"  // is_valid_utf8

namespace qv {

using ordered_json = nlohmann::ordered_json;

// A value read as text: strings as they are, null as "", numbers and booleans in their JSON spelling.
std::string json_text(const ordered_json& value);
// A member read as text ("" when the object lacks it or is no object).
std::string json_member_text(const ordered_json& object, std::string_view key);

// A whole number: an integer, a number truncated toward zero, or text holding an integer (blanks around it
// allowed). Anything else (booleans included) gives no value.
std::optional<std::int64_t> json_whole_number(const ordered_json& value);
// A real number: any JSON number, or text holding one.
std::optional<double> json_real_number(const ordered_json& value);

// Removes the elements of a JSON array for which pred holds, keeping the order of the others.
template <class Pred>
void erase_elements_if(ordered_json& array, Pred pred) {
    ordered_json kept = ordered_json::array();
    for (auto& element : array)
        if (!pred(static_cast<const ordered_json&>(element))) kept.push_back(std::move(element));
    array = std::move(kept);
}

std::string trimmed(std::string_view text);
std::string lower_ascii(std::string_view text);

double now_seconds();

}  // namespace qv
