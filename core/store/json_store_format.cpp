// The state file's exact text. It is the text nlohmann's dump(2) gives (non-ASCII raw) with CR LF line ends,
// written by a direct walk over the document: the library's byte-by-byte escaping made a save of a large
// store cost several times the disk write itself.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <charconv>
#include <cmath>
#include <cstring>
#include <thread>

#include "core/store/json_store.h"
#include "core/store/json_store_helpers.h"
#include "core/base/json_values.h"

namespace qv {

using json = JsonStore::json;

namespace {

class Writer {
public:
    // Writes at a cursor into `out` (its whole length is room; it is grown ahead as needed). The cursor and the
    // room's end are kept as pointers so that a piece costs one comparison before it is copied in.
    Writer(std::string& out, FloatTexts* float_texts) : out_(out), float_texts_(float_texts) {
        if (out_.size() < 256) out_.resize(256);
        at_ = out_.data();
        end_ = at_ + out_.size();
    }

    size_t written() const { return static_cast<size_t>(at_ - out_.data()); }

    // Rows from..to of a container, each on its own line at `indent`, with the comma before every row but the
    // container's first: pieces written apart join into the container's text.
    void rows(const json& container, size_t from, size_t to, size_t indent) {
        if (container.is_object()) {
            member_rows(*container.get_ptr<const json::object_t*>(), from, to, indent);
        } else {
            element_rows(*container.get_ptr<const json::array_t*>(), from, to, indent);
        }
    }

    // The opening of a member of an object written at `indent`: comma (but for the first), line break, key.
    void member_head(const std::string& key, bool first, size_t indent) {
        if (!first) put(',');
        newline(indent);
        string(key);
        put(": ", 2);
    }

    void put_text(std::string_view text) { put(text.data(), text.size()); }
    void line_end(size_t indent) { newline(indent); }

    void value(const json& v, size_t indent) {
        switch (v.type()) {
            case json::value_t::object:
                object(*v.get_ptr<const json::object_t*>(), indent);
                break;
            case json::value_t::array:
                array(*v.get_ptr<const json::array_t*>(), indent);
                break;
            case json::value_t::string:
                string(*v.get_ptr<const std::string*>());
                break;
            case json::value_t::boolean:
                *v.get_ptr<const bool*>() ? put("true", 4) : put("false", 5);
                break;
            case json::value_t::number_integer:
                integer(*v.get_ptr<const std::int64_t*>());
                break;
            case json::value_t::number_unsigned:
                integer(*v.get_ptr<const std::uint64_t*>());
                break;
            case json::value_t::null:
                put("null", 4);
                break;
            case json::value_t::number_float:
                floating(*v.get_ptr<const double*>());
                break;
            default: {
                // Anything rarer: exactly as the library writes it.
                const std::string text = v.dump(-1, ' ', false, json::error_handler_t::replace);
                put(text.data(), text.size());
            }
        }
    }

private:
    // A line break and up to this many spaces are copied from one constant run in a single fixed-size copy.
    static constexpr size_t INDENT_RUN = 62;

    void room(size_t n) {
        if (static_cast<size_t>(end_ - at_) < n) grow(n);
    }

    [[gnu::noinline]] void grow(size_t n) {
        const size_t used = written();
        out_.resize(std::max(out_.size() * 2, used + n));
        at_ = out_.data() + used;
        end_ = out_.data() + out_.size();
    }

    void put(const char* text, size_t n) {
        room(n);
        std::memcpy(at_, text, n);
        at_ += n;
    }

    void put(char c) {
        room(1);
        *at_++ = c;
    }

    void newline(size_t indent) {
        static constexpr char RUN[2 + INDENT_RUN + 1] =
            "\r\n                                                              ";
        static_assert(sizeof RUN == 2 + INDENT_RUN + 1 && RUN[sizeof RUN - 2] == ' ');
        room(2 + std::max(indent, INDENT_RUN));
        if (indent <= 14) {
            std::memcpy(at_, RUN, 16);
        } else if (indent <= INDENT_RUN) {
            std::memcpy(at_, RUN, 2 + INDENT_RUN);
        } else {
            std::memcpy(at_, RUN, 2);
            std::memset(at_ + 2, ' ', indent);
        }
        at_ += 2 + indent;
    }

    void object(const json::object_t& members, size_t indent) {
        if (members.empty()) {
            put("{}", 2);
            return;
        }
        put('{');
        member_rows(members, 0, members.size(), indent + 2);
        newline(indent);
        put('}');
    }

    void array(const json::array_t& elements, size_t indent) {
        if (elements.empty()) {
            put("[]", 2);
            return;
        }
        put('[');
        element_rows(elements, 0, elements.size(), indent + 2);
        newline(indent);
        put(']');
    }

    void member_rows(const json::object_t& members, size_t from, size_t to, size_t indent) {
        for (size_t k = from; k < to; ++k) {
            const auto& [key, member] = members.data()[k];
            if (k != 0) put(',');
            newline(indent);
            string(key);
            put(": ", 2);
            value(member, indent);
        }
    }

    void element_rows(const json::array_t& elements, size_t from, size_t to, size_t indent) {
        for (size_t k = from; k < to; ++k) {
            if (k != 0) put(',');
            newline(indent);
            value(elements[k], indent);
        }
    }

    template <class T>
    void integer(T n) {
        room(24);
        at_ = std::to_chars(at_, at_ + 24, n).ptr;
    }

    // The library's own shortest round-trip form (and null for what JSON cannot hold), without a serializer set up
    // per number. The text depends on the number's bits alone, so a remembered text is never out of date.
    void floating(double d) {
        if (!std::isfinite(d)) {
            put("null", 4);
            return;
        }
        room(64);
        std::uint64_t bits;
        std::memcpy(&bits, &d, sizeof bits);
        FloatTexts::Slot* slot = float_texts_ ? &float_texts_->slot(bits) : nullptr;
        if (slot) {
            if (slot->size != 0 && slot->bits == bits) {
                std::memcpy(at_, slot->text, sizeof slot->text);
                at_ += slot->size;
                return;
            }
        }
        char* end = nlohmann::detail::to_chars(at_, at_ + 64, d);
        const size_t n = static_cast<size_t>(end - at_);
        if (slot && n <= sizeof slot->text) {
            slot->bits = bits;
            slot->size = static_cast<std::uint8_t>(n);
            std::memcpy(slot->text, at_, n);
        }
        at_ = end;
    }

    // A mask with the high bit of each of the eight bytes that is a control character, '"' or '\\' (UTF-8 text
    // passes).
    static std::uint64_t needs_escape(std::uint64_t w) {
        constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
        auto has_zero = [&](std::uint64_t x) { return (x - ones) & ~x & highs; };
        const std::uint64_t below_space = (w - ones * 0x20) & ~w & highs;
        return below_space | has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\'));
    }

    // The text is checked and copied eight bytes at a time when nothing in it needs escaping (the usual case): the
    // last word overlaps the one before it rather than going byte by byte, and a text under eight bytes is read as
    // two overlapping halves. Otherwise it is escaped byte by byte. Text holding bytes of 0x80 and above is checked
    // for UTF-8; text that is not gets the library's U+FFFD replacement, byte for byte as it writes it.
    void string(const std::string& s) {
        const size_t n = s.size();
        const char* text = s.data();
        room(n + 2 + 8);
        char* out = at_ + 1;
        std::uint64_t high = 0;
        bool plain = true;
        if (n >= 8) {
            size_t i = 0;
            for (; i + 8 <= n; i += 8) {
                std::uint64_t w;
                std::memcpy(&w, text + i, 8);
                high |= w;
                std::memcpy(out + i, &w, 8);
                if (needs_escape(w)) break;
            }
            if (i + 8 <= n) {
                plain = false;
            } else if (i < n) {
                std::uint64_t w;
                std::memcpy(&w, text + n - 8, 8);
                high |= w;
                std::memcpy(out + n - 8, &w, 8);
                plain = needs_escape(w) == 0;
            }
        } else if (n >= 4) {
            std::uint32_t head, tail;
            std::memcpy(&head, text, 4);
            std::memcpy(&tail, text + n - 4, 4);
            high = head | (static_cast<std::uint64_t>(tail) << 32);
            std::memcpy(out, &head, 4);
            std::memcpy(out + n - 4, &tail, 4);
            plain = needs_escape(high) == 0;
        } else {
            for (size_t i = 0; i < n; ++i) {
                const auto c = static_cast<unsigned char>(text[i]);
                high |= c;
                out[i] = static_cast<char>(c);
                if (c < 0x20 || c == '"' || c == '\\') plain = false;
            }
        }
        // A text that needs escaping was not read to its end above.
        if ((!plain || (high & 0x8080808080808080ULL)) && !is_valid_utf8(s)) {
            const std::string replaced = json(s).dump(-1, ' ', false, json::error_handler_t::replace);
            put(replaced.data(), replaced.size());
            return;
        }
        if (plain) {
            at_[0] = '"';
            out[n] = '"';
            at_ = out + n + 1;
            return;
        }
        room(6 * n + 2);
        *at_++ = '"';
        for (size_t i = 0; i < n; ++i) escaped(static_cast<unsigned char>(text[i]));
        *at_++ = '"';
    }

    // Room for six bytes is made by the caller.
    void escaped(unsigned char c) {
        const char* pair = nullptr;
        switch (c) {
            case '"':
                pair = "\\\"";
                break;
            case '\\':
                pair = "\\\\";
                break;
            case '\b':
                pair = "\\b";
                break;
            case '\t':
                pair = "\\t";
                break;
            case '\n':
                pair = "\\n";
                break;
            case '\f':
                pair = "\\f";
                break;
            case '\r':
                pair = "\\r";
                break;
            default:
                if (c < 0x20) {
                    static const char hex[] = "0123456789abcdef";
                    const char esc[6] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
                    std::memcpy(at_, esc, 6);
                    at_ += 6;
                } else {
                    *at_++ = static_cast<char>(c);
                }
                return;
        }
        std::memcpy(at_, pair, 2);
        at_ += 2;
    }

    std::string& out_;
    FloatTexts* float_texts_;
    char* at_;
    char* end_;
};

}  // namespace

namespace {

// A state file with many rows is written by several threads at once: its big sections (accounts, task progress,
// ...) are cut into runs of rows, each written into a buffer of its own, and the buffers joined in order. Much of
// a save's writing time is spent waiting for the document's values, scattered over the heap, to come out of
// memory; threads wait side by side. The store's lock is held throughout, so the document stays as it is.
constexpr size_t SHARED_SECTION_ROWS = 64;  // a top-level section with fewer rows is written whole
constexpr size_t SHARED_ROWS = 512;         // fewer rows in such sections in all: one thread is quicker
// Runs per thread in a section: a helper the system holds back keeps only a small run from the others.
constexpr size_t RUNS_PER_THREAD = 4;

struct Piece {
    std::string text;  // fixed text between runs of rows
    const json* rows = nullptr;
    size_t from = 0, to = 0;
    size_t buffer = 0;  // the run's buffer
};

bool shared_section(const json& v) {
    return (v.is_object() || v.is_array()) && v.size() >= SHARED_SECTION_ROWS;
}

size_t write_whole(const json& document, std::string& out, FloatTexts* float_texts) {
    Writer writer(out, float_texts);
    writer.value(document, 0);
    return writer.written();
}

}  // namespace

std::string JsonStore::serialise(const json& document) {
    static thread_local size_t last_size = 0;
    SerialiseScratch scratch;
    std::string out(last_size + last_size / 8, '\0');
    out.resize(serialise_into(document, out, scratch));
    last_size = out.size();
    return out;
}

size_t JsonStore::serialise_into(const json& document, std::string& out, SerialiseScratch& scratch) {
    if (scratch.float_texts.empty()) scratch.float_texts.resize(1);
    size_t shared = 0;
    if (document.is_object()) {
        for (const auto& [key, section] : *document.get_ptr<const json::object_t*>()) {
            if (shared_section(section)) shared += section.size();
        }
    }
    const size_t threads = shared < SHARED_ROWS ? 1 : 1 + helper_count();
    if (threads == 1) return write_whole(document, out, &scratch.float_texts[0]);

    // The plan: fixed text and runs of rows in file order. The fixed text is written here and now.
    std::vector<Piece> pieces;
    auto add_text = [&](auto&& write) {
        Piece& piece = pieces.emplace_back();
        Writer writer(piece.text, nullptr);
        write(writer);
        piece.text.resize(writer.written());
    };
    const auto& members = *document.get_ptr<const json::object_t*>();
    add_text([](Writer& w) { w.put_text("{"); });
    bool first = true;
    for (const auto& [key, section] : members) {
        add_text([&](Writer& w) { w.member_head(key, first, 2); });
        first = false;
        if (!shared_section(section)) {
            add_text([&](Writer& w) { w.value(section, 2); });
            continue;
        }
        const bool object = section.is_object();
        add_text([&](Writer& w) { w.put_text(object ? "{" : "["); });
        const size_t count = section.size();
        const size_t run = std::max<size_t>(SHARED_SECTION_ROWS / 2, (count + RUNS_PER_THREAD * threads - 1) / (RUNS_PER_THREAD * threads));
        for (size_t from = 0; from < count; from += run) {
            Piece piece;
            piece.rows = &section;
            piece.from = from;
            piece.to = std::min(count, from + run);
            pieces.push_back(std::move(piece));
        }
        add_text([&](Writer& w) {
            w.line_end(2);
            w.put_text(object ? "}" : "]");
        });
    }
    add_text([](Writer& w) {
        w.line_end(0);
        w.put_text("}");
    });

    // The runs of rows, taken in turn by this thread and the helpers, each into a buffer of its own. Whoever
    // finishes the last run places every piece in the file's text; then all copy the pieces in side by side.
    std::vector<size_t> runs, sizes(pieces.size()), offsets(pieces.size());
    for (size_t i = 0; i < pieces.size(); ++i) {
        if (pieces[i].rows) {
            pieces[i].buffer = runs.size();
            runs.push_back(i);
        } else {
            sizes[i] = pieces[i].text.size();
        }
    }
    if (scratch.buffers.size() < runs.size()) scratch.buffers.resize(runs.size());
    if (scratch.float_texts.size() < runs.size()) scratch.float_texts.resize(runs.size());
    std::atomic<size_t> next{0}, done{0}, next_copy{0};
    std::atomic<bool> placed{false}, failed{false};
    size_t total = 0;
    auto place = [&] {
        for (size_t i = 0; i < pieces.size(); ++i) {
            offsets[i] = total;
            total += sizes[i];
        }
        if (out.size() < total) out.resize(total + total / 8);
        placed.store(true, std::memory_order_release);
    };
    auto work = [&](bool helper) {
        try {
            for (size_t r; (r = next.fetch_add(1)) < runs.size();) {
                const Piece& piece = pieces[runs[r]];
                Writer writer(scratch.buffers[r], &scratch.float_texts[r]);
                writer.rows(*piece.rows, piece.from, piece.to, 4);
                sizes[runs[r]] = writer.written();
                if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == runs.size()) place();
            }
        } catch (...) {
            failed = true;  // no one waits any longer for the placing
            throw;
        }
        // The last runs are in other hands for a few microseconds at most. A helper held up longer leaves the
        // copying to the others; this thread copies whatever nobody took.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::microseconds(100);
        while (!placed.load(std::memory_order_acquire)) {
            if (failed || (helper && std::chrono::steady_clock::now() > give_up)) return;
            std::this_thread::yield();
        }
        for (size_t i; (i = next_copy.fetch_add(1)) < pieces.size();) {
            const char* from = pieces[i].rows ? scratch.buffers[pieces[i].buffer].data() : pieces[i].text.data();
            std::memcpy(out.data() + offsets[i], from, sizes[i]);
        }
    };
    run_with_helpers(work);
    return total;
}

}  // namespace qv
