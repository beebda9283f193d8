// The state file's exact text. It is the text nlohmann's dump(2) gives (non-ASCII raw) with CR LF line ends,
// written by a direct walk over the document: the library's byte-by-byte escaping made a save of a large
// store cost several times the disk write itself.
#include <algorithm>
#include <charconv>
#include <cstring>

#include "core/store/json_store.h"
#include "core/base/json_values.h"

namespace qv {

using json = JsonStore::json;

namespace {

class Writer {
public:
    explicit Writer(std::string& out) : out_(out) {}

    void value(const json& v, size_t indent) {
        switch (v.type()) {
            case json::value_t::object:
                object(v, indent);
                break;
            case json::value_t::array:
                array(v, indent);
                break;
            case json::value_t::string:
                string(v.get_ref<const std::string&>());
                break;
            case json::value_t::boolean:
                out_.append(v.get<bool>() ? "true" : "false");
                break;
            case json::value_t::number_integer:
                integer(v.get<std::int64_t>());
                break;
            case json::value_t::number_unsigned:
                integer(v.get<std::uint64_t>());
                break;
            case json::value_t::null:
                out_.append("null");
                break;
            default:
                // Floats (shortest round-trip form) and anything rarer: exactly as the library writes them.
                out_.append(v.dump(-1, ' ', false, json::error_handler_t::replace));
        }
    }

private:
    void newline(size_t indent) {
        out_.append("\r\n", 2);
        out_.append(indent, ' ');
    }

    void object(const json& v, size_t indent) {
        if (v.empty()) {
            out_.append("{}", 2);
            return;
        }
        out_.push_back('{');
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!first) out_.push_back(',');
            first = false;
            newline(indent + 2);
            string(it.key());
            out_.append(": ", 2);
            value(it.value(), indent + 2);
        }
        newline(indent);
        out_.push_back('}');
    }

    void array(const json& v, size_t indent) {
        if (v.empty()) {
            out_.append("[]", 2);
            return;
        }
        out_.push_back('[');
        bool first = true;
        for (const auto& element : v) {
            if (!first) out_.push_back(',');
            first = false;
            newline(indent + 2);
            value(element, indent + 2);
        }
        newline(indent);
        out_.push_back(']');
    }

    template <class T>
    void integer(T n) {
        char buf[24];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
        out_.append(buf, static_cast<size_t>(end - buf));
    }

    // Eight bytes at a time: false when any of them is a control character, '"' or '\\' (UTF-8 text passes).
    static bool plain_word(const unsigned char* p) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
        auto has_zero = [&](std::uint64_t x) { return (x - ones) & ~x & highs; };
        const std::uint64_t below_space = (w - ones * 0x20) & ~w & highs;
        return (below_space | has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\'))) == 0;
    }

    void string(const std::string& s) {
        const auto* p = reinterpret_cast<const unsigned char*>(s.data());
        const auto* end = p + s.size();
        // Text that is not UTF-8 gets the library's U+FFFD replacement, byte for byte as it writes it.
        if (std::any_of(p, end, [](unsigned char c) { return c >= 0x80; }) && !is_valid_utf8(s)) {
            out_.append(json(s).dump(-1, ' ', false, json::error_handler_t::replace));
            return;
        }
        out_.push_back('"');
        const auto* run = p;
        while (p < end) {
            if (end - p >= 8 && plain_word(p)) {
                p += 8;
                continue;
            }
            const unsigned char c = *p;
            if ((c >= 0x20 && c != '"' && c != '\\') || c >= 0x80) {
                ++p;
                continue;
            }
            out_.append(reinterpret_cast<const char*>(run), reinterpret_cast<const char*>(p));
            run = ++p;
            switch (c) {
                case '"':
                    out_.append("\\\"", 2);
                    break;
                case '\\':
                    out_.append("\\\\", 2);
                    break;
                case '\b':
                    out_.append("\\b", 2);
                    break;
                case '\t':
                    out_.append("\\t", 2);
                    break;
                case '\n':
                    out_.append("\\n", 2);
                    break;
                case '\f':
                    out_.append("\\f", 2);
                    break;
                case '\r':
                    out_.append("\\r", 2);
                    break;
                default: {
                    static const char hex[] = "0123456789abcdef";
                    const char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
                    out_.append(esc, 6);
                }
            }
        }
        out_.append(reinterpret_cast<const char*>(run), reinterpret_cast<const char*>(end));
        out_.push_back('"');
    }

    std::string& out_;
};

}  // namespace

std::string JsonStore::serialise(const json& document) {
    static thread_local size_t last_size = 1 << 16;
    std::string out;
    out.reserve(last_size + last_size / 8);
    Writer(out).value(document, 0);
    last_size = out.size();
    return out;
}

}  // namespace qv
