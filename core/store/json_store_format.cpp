// The state file's exact text. It is the text nlohmann's dump(2) gives (non-ASCII raw) with CR LF line ends,
// written by a direct walk over the document: the library's byte-by-byte escaping made a save of a large
// store cost several times the disk write itself.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "core/store/json_store.h"
#include "core/base/json_values.h"

namespace qv {

using json = JsonStore::json;

namespace {

class Writer {
public:
    // Writes at a cursor into `out`, grown ahead as needed and cut to the written length by finish(): one
    // bounds check per piece instead of the string's own per append.
    explicit Writer(std::string& out) : out_(out) {
        if (out_.size() < 4096) out_.resize(4096);
    }

    void finish() { out_.resize(pos_); }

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
                v.get<bool>() ? put("true", 4) : put("false", 5);
                break;
            case json::value_t::number_integer:
                integer(v.get<std::int64_t>());
                break;
            case json::value_t::number_unsigned:
                integer(v.get<std::uint64_t>());
                break;
            case json::value_t::null:
                put("null", 4);
                break;
            case json::value_t::number_float: {
                // The library's own shortest round-trip form (and null for what JSON cannot hold), without a
                // serializer set up per number.
                const double d = v.get<double>();
                if (!std::isfinite(d)) {
                    put("null", 4);
                } else {
                    char* at = room(64);
                    pos_ = static_cast<size_t>(nlohmann::detail::to_chars(at, at + 64, d) - out_.data());
                }
                break;
            }
            default: {
                // Anything rarer: exactly as the library writes it.
                const std::string text = v.dump(-1, ' ', false, json::error_handler_t::replace);
                put(text.data(), text.size());
            }
        }
    }

private:
    char* room(size_t n) {
        if (pos_ + n > out_.size()) out_.resize(std::max(out_.size() * 2, pos_ + n));
        return out_.data() + pos_;
    }

    void put(const char* text, size_t n) {
        std::memcpy(room(n), text, n);
        pos_ += n;
    }

    void put(char c) {
        *room(1) = c;
        ++pos_;
    }

    void newline(size_t indent) {
        char* at = room(indent + 2);
        at[0] = '\r';
        at[1] = '\n';
        std::memset(at + 2, ' ', indent);
        pos_ += indent + 2;
    }

    void object(const json& v, size_t indent) {
        if (v.empty()) {
            put("{}", 2);
            return;
        }
        put('{');
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!first) put(',');
            first = false;
            newline(indent + 2);
            string(it.key());
            put(": ", 2);
            value(it.value(), indent + 2);
        }
        newline(indent);
        put('}');
    }

    void array(const json& v, size_t indent) {
        if (v.empty()) {
            put("[]", 2);
            return;
        }
        put('[');
        bool first = true;
        for (const auto& element : v) {
            if (!first) put(',');
            first = false;
            newline(indent + 2);
            value(element, indent + 2);
        }
        newline(indent);
        put(']');
    }

    template <class T>
    void integer(T n) {
        char* at = room(24);
        pos_ = static_cast<size_t>(std::to_chars(at, at + 24, n).ptr - out_.data());
    }

    // Eight bytes at a time: false when any of them is a control character, '"' or '\\' (UTF-8 text passes).
    static bool plain_word(std::uint64_t w) {
        constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
        auto has_zero = [&](std::uint64_t x) { return (x - ones) & ~x & highs; };
        const std::uint64_t below_space = (w - ones * 0x20) & ~w & highs;
        return (below_space | has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\'))) == 0;
    }

    // The text is copied in one go when nothing in it needs escaping (the usual case), escaped byte by byte
    // otherwise. Text holding bytes of 0x80 and above is checked for UTF-8; text that is not gets the library's
    // U+FFFD replacement, byte for byte as it writes it.
    void string(const std::string& s) {
        const auto* begin = reinterpret_cast<const unsigned char*>(s.data());
        const auto* end = begin + s.size();
        const auto* p = begin;
        std::uint64_t high = 0;
        for (; end - p >= 8; p += 8) {
            std::uint64_t w;
            std::memcpy(&w, p, 8);
            if (!plain_word(w)) break;
            high |= w;
        }
        for (; p < end; ++p) {
            const unsigned char c = *p;
            high |= c;
            if (c < 0x20 || c == '"' || c == '\\') break;
        }
        if (p < end) {
            for (const auto* q = p; q < end; ++q) high |= *q;
        }
        if ((high & 0x8080808080808080ULL) && !is_valid_utf8(s)) {
            const std::string text = json(s).dump(-1, ' ', false, json::error_handler_t::replace);
            put(text.data(), text.size());
            return;
        }
        if (p == end) {
            char* at = room(s.size() + 2);
            at[0] = '"';
            std::memcpy(at + 1, s.data(), s.size());
            at[s.size() + 1] = '"';
            pos_ += s.size() + 2;
            return;
        }
        put('"');
        put(s.data(), static_cast<size_t>(p - begin));
        for (; p < end; ++p) escaped(*p);
        put('"');
    }

    void escaped(unsigned char c) {
        switch (c) {
            case '"':
                put("\\\"", 2);
                break;
            case '\\':
                put("\\\\", 2);
                break;
            case '\b':
                put("\\b", 2);
                break;
            case '\t':
                put("\\t", 2);
                break;
            case '\n':
                put("\\n", 2);
                break;
            case '\f':
                put("\\f", 2);
                break;
            case '\r':
                put("\\r", 2);
                break;
            default:
                if (c < 0x20) {
                    static const char hex[] = "0123456789abcdef";
                    const char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
                    put(esc, 6);
                } else {
                    put(static_cast<char>(c));
                }
        }
    }

    std::string& out_;
    size_t pos_ = 0;
};

}  // namespace

std::string JsonStore::serialise(const json& document) {
    static thread_local size_t last_size = 1 << 16;
    std::string out;
    out.reserve(last_size + last_size / 8);
    serialise_into(document, out);
    last_size = out.size();
    return out;
}

void JsonStore::serialise_into(const json& document, std::string& out) {
    // The buffer keeps its length from the last save, so the writer starts with room for all of it.
    out.resize(out.capacity());
    Writer writer(out);
    writer.value(document, 0);
    writer.finish();
}

}  // namespace qv
