/*
 * Turns loosely typed JSON values into text, whole numbers or real numbers without throwing on a
 * wrong kind. The readers first look at the JSON type, and text meant as a number is trimmed and
 * must then be consumed to its end. An empty optional reports an unusable value, whereas the text
 * readers report a missing one as "".
 */
#include "core/base/json_values.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>

namespace qv {

std::string json_text(const ordered_json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_null()) return {};
    // Arrays and objects also end up here and come back as serialised JSON, so a caller that wants
    // only plain values must rule them out first.
    return value.dump();
}

std::string json_member_text(const ordered_json& object, std::string_view key) {
    if (!object.is_object()) return {};
    auto it = object.find(key);
    return it == object.end() ? std::string() : json_text(*it);
}

// Operator and file text is trimmed by the one Unicode blank rule (no-break and ideographic spaces included).
std::string trimmed(std::string_view text) {
    return trim(text);
}

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    // Only A to Z change, so the bytes of multi-byte UTF-8 characters stay intact whatever the
    // locale.
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::optional<std::int64_t> json_whole_number(const ordered_json& value) {
    if (value.is_number_integer()) {
        if (value.is_number_unsigned()) {
            auto u = value.get<std::uint64_t>();
            // Unsigned values above the signed maximum would turn negative in the cast, so they
            // give no value.
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
            return static_cast<std::int64_t>(u);
        }
        return value.get<std::int64_t>();
    }
    if (value.is_number_float()) {
        double d = value.get<double>();
        // The limit lies just under 2^63 (about 9.223e18), which keeps the cast below defined.
        // Within it -3.9 becomes -3.
        if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
        return static_cast<std::int64_t>(std::trunc(d));
    }
    if (value.is_string()) {
        std::string t = trimmed(value.get<std::string>());
        std::string_view s = t;
        // from_chars does not accept a leading plus sign, so "+5" is read as "5".
        if (!s.empty() && s.front() == '+') s.remove_prefix(1);
        if (s.empty()) return std::nullopt;
        std::int64_t out = 0;
        auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
        // Text must be an integer to its last character: "12.5" stops at the point and gives no
        // value, although the JSON number 12.5 gives 12.
        if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
        return out;
    }
    return std::nullopt;
}

std::optional<double> json_real_number(const ordered_json& value) {
    if (value.is_number()) return value.get<double>();
    if (value.is_string()) {
        std::string t = trimmed(value.get<std::string>());
        if (t.empty()) return std::nullopt;
        double out = 0;
        auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
        // from_chars also understands "inf" and "nan", hence the finite check.
        if (ec != std::errc() || ptr != t.data() + t.size() || !std::isfinite(out)) return std::nullopt;
        return out;
    }
    return std::nullopt;
}

double now_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace qv
