#include "core/xlsx/sheet_scan.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "core/xlsx/xml_text.h"

namespace qv::xlsx {

namespace {

bool parse_iso_date_time(std::string_view s, DateTime& dt) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0;
    double sec = 0;
    int n = std::sscanf(std::string(s).c_str(), "%d-%d-%dT%d:%d:%lf", &y, &mo, &d, &h, &mi, &sec);
    if (n < 3) return false;
    dt = DateTime{y, mo, d, h, mi, static_cast<int>(sec), static_cast<int>((sec - static_cast<int>(sec)) * 1e6 + 0.5)};
    return true;
}

// The five entity references every XML reader replaces; a text holding any other reference is left to the tree
// reader. Gives the text with them replaced, or false.
bool unescape(std::string_view text, std::string* out) {
    static constexpr std::pair<std::string_view, char> ENTITIES[] = {
        {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''}};
    for (size_t i = 0; i < text.size();) {
        if (text[i] != '&') {
            if (out) *out += text[i];
            ++i;
            continue;
        }
        bool known = false;
        for (const auto& [name, c] : ENTITIES) {
            if (text.substr(i, name.size()) == name) {
                if (out) *out += c;
                i += name.size();
                known = true;
                break;
            }
        }
        if (!known) return false;
    }
    return true;
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool name_start(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool name_char(char c) {
    return name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':';
}

// A plain decimal of 1..max_digits digits without a leading zero, as every writer numbers rows and styles.
bool plain_number(std::string_view s, size_t max_digits, int& out) {
    out = 0;
    if (s == "0") return true;
    if (s.empty() || s.size() > max_digits || s[0] == '0') return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        out = out * 10 + (c - '0');
    }
    return true;
}

// An attribute value the tree reader would hand over unchanged: no references, no blanks it would turn into
// spaces.
bool verbatim(std::string_view value) {
    for (char c : value) {
        if (c == '&' || c == '\t' || c == '\n' || c == '\r') return false;
    }
    return true;
}

// The place of a cell's type in ScannedCell::TYPES, 0 for any other; this runs for every cell.
std::uint8_t type_index(std::string_view t) {
    if (t.size() == 1) {
        for (std::uint8_t i = 1; i < std::size(ScannedCell::TYPES); ++i) {
            if (ScannedCell::TYPES[i].size() == 1 && ScannedCell::TYPES[i][0] == t[0]) return i;
        }
        return 0;
    }
    return t.size() == 3 && t[0] == 's' && t[1] == 't' && t[2] == 'r' ? 2 : 0;
}

class Scanner {
public:
    explicit Scanner(std::string_view xml) : begin_(xml.data()), p_(xml.data()), end_(xml.data() + xml.size()) {}

    std::optional<ScannedSheet> run() {
        if (std::memchr(begin_, 0, static_cast<size_t>(end_ - begin_))) return std::nullopt;
        // Room for one cell per 32 bytes of XML, which most sheets do not pass: a large sheet's list is then not
        // copied as it grows.
        sheet_.cells.reserve(static_cast<size_t>(end_ - begin_) / 32);
        if (!declaration()) return std::nullopt;
        skip_space();
        if (!at("<") || !start_tag([](std::string_view, std::string_view) {})) return std::nullopt;
        if (tag_name_ != "worksheet" || tag_closed_ || !worksheet()) return std::nullopt;
        skip_space();
        if (p_ != end_ || !found_sheet_data_) return std::nullopt;
        // Only the cells' texts are kept, so that the sheet's XML can go before the caller builds on the values.
        size_t size = 0;
        for (const auto& c : sheet_.cells) size += c.text_size;
        sheet_.texts.reserve(size);
        for (auto& c : sheet_.cells) {
            const auto at = static_cast<std::uint32_t>(sheet_.texts.size());
            sheet_.texts.append(begin_ + c.text_at, c.text_size);
            c.text_at = at;
        }
        return std::move(sheet_);
    }

private:
    const char* begin_;
    const char* p_;
    const char* end_;
    std::string_view tag_name_;
    bool tag_closed_ = false;
    bool found_sheet_data_ = false;
    ScannedSheet sheet_;

    static constexpr int MAX_DEPTH = 128;

    template <size_t N>
    bool at(const char (&s)[N]) const {
        return static_cast<size_t>(end_ - p_) >= N - 1 && std::memcmp(p_, s, N - 1) == 0;
    }
    void skip_space() {
        while (p_ < end_ && is_space(*p_)) ++p_;
    }
    std::uint32_t offset(const char* at) const { return static_cast<std::uint32_t>(at - begin_); }

    std::string_view name() {
        const char* start = p_;
        if (p_ == end_ || !name_start(*p_)) return {};
        while (p_ < end_ && name_char(*p_)) ++p_;
        return {start, static_cast<size_t>(p_ - start)};
    }

    // name="value" pairs up to `>`, `/>` (or `?>` for the declaration), blanks before each; false on anything
    // else.
    template <class Fn>
    bool attributes(Fn&& fn, bool declaration = false) {
        for (;;) {
            const char* before = p_;
            skip_space();
            if (p_ == end_) return false;
            if (declaration ? at("?>") : (*p_ == '>' || at("/>"))) return true;
            if (p_ == before) return false;
            std::string_view attribute = name();
            if (attribute.empty()) return false;
            skip_space();
            if (p_ == end_ || *p_ != '=') return false;
            ++p_;
            skip_space();
            if (p_ == end_ || (*p_ != '"' && *p_ != '\'')) return false;
            const char quote = *p_++;
            const char* value = p_;
            while (p_ < end_ && *p_ != quote && *p_ != '<') ++p_;
            if (p_ == end_ || *p_ != quote) return false;
            fn(attribute, std::string_view(value, static_cast<size_t>(p_ - value)));
            ++p_;
        }
    }

    bool declaration() {
        if (!at("<?")) return true;
        if (!at("<?xml") || p_ + 5 == end_ || !is_space(p_[5])) return false;
        p_ += 5;
        if (!attributes([](std::string_view, std::string_view) {}, true)) return false;
        p_ += 2;
        return true;
    }

    // At `<`: reads a start tag into tag_name_ / tag_closed_, handing each attribute to fn.
    template <class Fn>
    bool start_tag(Fn&& fn) {
        ++p_;
        tag_name_ = name();
        if (tag_name_.empty() || !attributes(fn)) return false;
        tag_closed_ = *p_ == '/';
        p_ += tag_closed_ ? 2 : 1;
        return true;
    }

    bool end_tag(std::string_view open) {
        p_ += 2;
        // The open element's name, and no more of a name after it; compared by hand, as names are a few letters.
        const size_t n = open.size();
        if (static_cast<size_t>(end_ - p_) <= n || name_char(p_[n])) return false;
        for (size_t i = 0; i < n; ++i) {
            if (p_[i] != open[i]) return false;
        }
        p_ += n;
        skip_space();
        if (p_ == end_ || *p_ != '>') return false;
        ++p_;
        return true;
    }

    // Text up to the next `<`; false when the document ends first.
    bool text() {
        if (p_ < end_ && *p_ == '<') return true;  // elements mostly follow each other directly
        const void* lt = std::memchr(p_, '<', static_cast<size_t>(end_ - p_));
        if (!lt) return false;
        p_ = static_cast<const char*>(lt);
        return true;
    }

    // The content of an element whose meaning is not needed, up to its end tag.
    bool skip_content(std::string_view open, int depth) {
        if (depth > MAX_DEPTH) return false;
        for (;;) {
            if (!text()) return false;
            if (at("</")) return end_tag(open);
            if (p_ + 1 == end_ || !name_start(p_[1]) || !start_tag([](std::string_view, std::string_view) {}))
                return false;
            if (!tag_closed_ && !skip_content(tag_name_, depth + 1)) return false;
        }
    }

    // Children of the content of the current element, one by one: fn(name) is called at each child's start tag
    // (already read) and returns false to give up; text between children is passed over.
    template <class Fn>
    bool children(std::string_view open, Fn&& fn) {
        for (;;) {
            if (!text()) return false;
            if (at("</")) return end_tag(open);
            if (p_ + 1 == end_ || !name_start(p_[1])) return false;
            if (!fn()) return false;
        }
    }

    // Text-only content up to the end tag: its offset, size and whether it holds references.
    bool plain_text(std::string_view open, std::uint32_t& at_out, std::uint32_t& size_out, bool& escaped) {
        const char* start = p_;
        escaped = false;
        for (; p_ < end_ && *p_ != '<'; ++p_) {
            if (*p_ == '\r') return false;
            if (*p_ == '&') escaped = true;
        }
        if (!at("</")) return false;
        std::string_view content(start, static_cast<size_t>(p_ - start));
        if (escaped && !unescape(content, nullptr)) return false;
        at_out = offset(start);
        size_out = static_cast<std::uint32_t>(content.size());
        return end_tag(open);
    }

    bool worksheet() {
        return children("worksheet", [&] {
            if (!start_tag([](std::string_view, std::string_view) {})) return false;
            const std::string_view element = tag_name_;
            const auto colon = element.find(':');
            if (element == "sheetData" && !found_sheet_data_) {
                found_sheet_data_ = true;
                return tag_closed_ || sheet_data();
            }
            // The tree reader takes the first element named sheetData whatever its prefix.
            if (!found_sheet_data_ && colon != std::string_view::npos && element.substr(colon + 1) == "sheetData")
                return false;
            return tag_closed_ || skip_content(element, 1);
        });
    }

    bool sheet_data() {
        return children("sheetData", [&] {
            const char* r = nullptr;
            size_t r_size = 0;
            if (!start_tag([&](std::string_view n, std::string_view v) {
                    if (n == "r" && !r) r = v.data(), r_size = v.size();
                }))
                return false;
            const std::string_view element = tag_name_;
            if (element.find(':') != std::string_view::npos) return false;
            if (element != "row") return tag_closed_ || skip_content(element, 2);
            int number = 0;
            if (!r || !plain_number({r, r_size}, 7, number) || number < 1 || number > MAX_ROW) return false;
            if (!sheet_.rows.empty() && number <= sheet_.rows.back().number) return false;
            ScannedRow row{number, static_cast<std::uint32_t>(sheet_.cells.size()), 0};
            if (!tag_closed_ && !children("row", [&] { return cell(); })) return false;
            row.end_cell = static_cast<std::uint32_t>(sheet_.cells.size());
            sheet_.rows.push_back(row);
            return true;
        });
    }

    bool cell() {
        // As the tree reader takes them: the first reference, the last type and style.
        std::string_view ref, type, style;
        bool has_ref = false, has_style = false;
        if (!start_tag([&](std::string_view n, std::string_view v) {
                if (n == "r" && !has_ref) ref = v, has_ref = true;
                if (n == "t") type = v;
                if (n == "s") style = v, has_style = true;
            }))
            return false;
        if (tag_name_ != "c" || !has_ref || !verbatim(ref) || !verbatim(type) || !verbatim(style)) return false;
        ScannedCell c;
        if (has_style && !plain_number(style, 9, c.style)) return false;
        const int column = column_of_ref(ref);
        if (column < 1 || column > MAX_COLUMN) return false;
        const auto& cells = sheet_.cells;
        const std::uint32_t row_start = sheet_.rows.empty() ? 0 : sheet_.rows.back().end_cell;
        if (cells.size() > row_start && cells.back().column >= column) return false;
        c.column = static_cast<std::uint16_t>(column);
        c.type = type_index(type);
        c.inline_string = type == "inlineStr";
        bool seen_v = false, seen_is = false;
        // The shapes nearly every cell has, taken without the general walk below, which then reads what follows.
        if (!tag_closed_ && at("<v>")) {
            p_ += 3;
            if (!value_text(c, seen_v)) return false;
        } else if (!tag_closed_ && at("<is><t>")) {
            p_ += 7;
            seen_is = true;
            if (c.inline_string) c.holder = ScannedCell::INLINE_TEXT;
            if (!inline_text(c, true)) return false;
        }
        if (!tag_closed_ && !children("c", [&] {
                if (!start_tag([](std::string_view, std::string_view) {})) return false;
                const std::string_view element = tag_name_;
                if (element.find(':') != std::string_view::npos) return false;
                if (element == "v" && !seen_v) {
                    if (!tag_closed_) return value_text(c, seen_v);
                    seen_v = true;
                    if (!c.inline_string) c.holder = ScannedCell::VALUE;
                    return true;
                }
                if (element == "is" && !seen_is) {
                    seen_is = true;
                    if (c.inline_string) c.holder = ScannedCell::INLINE_TEXT;
                    return tag_closed_ || inline_text(c, false);
                }
                return tag_closed_ || skip_content(element, 4);
            }))
            return false;
        sheet_.cells.push_back(c);
        return true;
    }

    // The content of the first <v> after its start tag.
    bool value_text(ScannedCell& c, bool& seen_v) {
        seen_v = true;
        bool escaped = false;
        std::uint32_t at = 0, size = 0;
        if (!plain_text("v", at, size, escaped)) return false;
        if (!c.inline_string) c.holder = ScannedCell::VALUE, c.text_at = at, c.text_size = size, c.escaped = escaped;
        return true;
    }

    // <is> holding at most one <t> of plain text (and blanks or text around it, which readers pass over); with
    // `in_t`, the start tags of both have been read.
    bool inline_text(ScannedCell& c, bool in_t) {
        if (in_t && !t_text(c)) return false;
        bool seen_t = in_t;
        return children("is", [&] {
            if (!start_tag([](std::string_view, std::string_view) {})) return false;
            if (tag_name_ != "t" || seen_t) return false;
            seen_t = true;
            return tag_closed_ || t_text(c);
        });
    }

    bool t_text(ScannedCell& c) {
        bool escaped = false;
        std::uint32_t at = 0, size = 0;
        if (!plain_text("t", at, size, escaped)) return false;
        if (c.inline_string) c.text_at = at, c.text_size = size, c.escaped = escaped;
        return true;
    }
};

}  // namespace

int column_of_ref(const char* ref) {
    return column_of_ref(std::string_view(ref));
}

int column_of_ref(std::string_view ref) {
    int col = 0;
    for (char c : ref) {
        int digit = 0;
        if (c >= 'A' && c <= 'Z') {
            digit = c - 'A' + 1;
        } else if (c >= 'a' && c <= 'z') {
            digit = c - 'a' + 1;
        } else if (c == '$') {
            continue;
        } else {
            break;
        }
        col = col * 26 + digit;
        if (col > MAX_COLUMN) return MAX_COLUMN + 1;
    }
    return col;
}

CellValue stored_value(std::string_view t, int style, std::string_view text, const CellContext& context) {
    if (t == "s") {
        size_t i = static_cast<size_t>(std::strtoul(std::string(text).c_str(), nullptr, 10));
        if (i >= context.shared_strings->size()) return {};
        return (*context.shared_strings)[i];
    }
    if (t == "str" || t == "e") {
        if (text.empty()) return {};
        return decode_escapes(text);
    }
    if (t == "b") return text == "1" || text == "true";
    if (t == "d") {
        DateTime dt;
        if (parse_iso_date_time(text, dt)) return dt;
        return std::string(text);
    }
    while (!text.empty() && (text.front() == ' ')) text.remove_prefix(1);
    if (text.empty()) return {};
    bool fractional = text.find_first_of(".eE") != std::string_view::npos;
    const auto& dates = *context.xf_is_date;
    if (style >= 0 && style < static_cast<int>(dates.size()) && dates[style]) {
        double d = 0;
        std::from_chars(text.data(), text.data() + text.size(), d);
        // A serial outside the calendar spreadsheets show stays the number it is.
        if (auto dt = date_time_from_serial(d, context.date1904)) return *dt;
        return d;
    }
    if (!fractional) {
        std::int64_t i = 0;
        auto res = std::from_chars(text.data(), text.data() + text.size(), i);
        if (res.ec == std::errc() && res.ptr == text.data() + text.size()) return i;
    }
    double d = 0;
    auto res = std::from_chars(text.data(), text.data() + text.size(), d);
    if (res.ec != std::errc()) return std::string(text);
    return d;
}

CellValue ScannedSheet::value(const ScannedCell& cell) const {
    if (cell.holder == ScannedCell::NONE) return {};
    std::string_view text(texts.data() + cell.text_at, cell.text_size);
    std::string unescaped;
    if (cell.escaped) {
        unescape(text, &unescaped);
        text = unescaped;
    }
    if (cell.holder == ScannedCell::INLINE_TEXT) return decode_escapes(text);
    const CellContext context{&shared_strings, &xf_is_date, date1904};
    return stored_value(ScannedCell::TYPES[cell.type], cell.style, text, context);
}

std::optional<ScannedSheet> scan_sheet(std::string_view xml) {
    return Scanner(xml).run();
}

}  // namespace qv::xlsx
