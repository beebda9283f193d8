/*
 * Converts text to and from a form where _xHHHH_ stands for a character by its hex code; both
 * directions share escape_at, so encoding protects exactly the sequences that decoding would
 * replace.
 */
#include "core/xlsx/xml_text.h"

#include <cstdio>

#include "core/base/unicode_text.h"

namespace qv::xlsx {

namespace {

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The length test comes first and keeps all seven indexed reads inside the view.
bool escape_at(std::string_view text, size_t i) {
    return i + 7 <= text.size() && text[i] == '_' && text[i + 1] == 'x' && is_hex(text[i + 2]) && is_hex(text[i + 3]) &&
           is_hex(text[i + 4]) && is_hex(text[i + 5]) && text[i + 6] == '_';
}

}  // namespace

std::string decode_escapes(std::string_view text) {
    if (text.find("_x") == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        if (escape_at(text, i)) {
            out += utf8_from_code_points(
                {static_cast<char32_t>(std::stoul(std::string(text.substr(i + 2, 4)), nullptr, 16))});
            // The decoded character is not scanned again, so "_x005F_x0041_" gives "_x0041_", not
            // "A".
            i += 7;
        } else {
            out += text[i++];
        }
    }
    return out;
}

std::string encode_escapes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // Carriage return is escaped too, because XML parsers normalise a raw one to a line feed.
        if ((c < 0x20 && c != '\t' && c != '\n') || escape_at(text, i)) {
            // A literal "_x0041_" must survive a reader that decodes escapes: its underscore is escaped itself.
            char buf[8];
            // Seven characters and the terminator fill buf exactly.
            std::snprintf(buf, sizeof buf, "_x%04X_", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace qv::xlsx
