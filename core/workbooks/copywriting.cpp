/*
 * Loads a pool of post texts from XLSX, CSV or TXT files, writes it out as XLSX or JSON, and deals
 * its items out to publishing targets. Tables go through header matching in items_from_table,
 * while TXT lines are split by position. Text files are decoded to UTF-8 before any splitting.
 * assign_copywriting_items does its own filtering and so does not depend on where the items came
 * from; the only state it keeps is its counters for one call.
 */
#include "core/workbooks/copywriting.h"

#include <iconv.h>

#include <array>
#include <fstream>
#include <map>
#include <sstream>

#include "core/base/ai_caption_text.h"
#include "core/base/json_values.h"
#include "core/base/mersenne_twister.h"
#include "core/workbooks/task_row.h"
#include "core/base/unicode_text.h"
#include "core/xlsx/workbook.h"

namespace qv {

namespace {

using json = nlohmann::ordered_json;

enum class Field { caption, topic, account, video };

// A header must equal one of these names in full, so "视频文案" is a caption although "视频" alone is a
// video. A name belongs in one list only, because the first match is taken.
const std::vector<std::pair<Field, std::vector<std::string>>>& header_aliases() {
    static const std::vector<std::pair<Field, std::vector<std::string>>> aliases = {
        {Field::caption, {"描述", "发布文案", "视频文案", "caption", "文案"}},
        {Field::topic, {"标签", "发布话题", "topic", "topics", "话题"}},
        {Field::account, {"账号", "快手昵称", "快手账号", "account", "指定账号"}},
        {Field::video, {"视频名称", "视频文件", "video", "视频", "文件名", "指定视频"}},
    };
    return aliases;
}

// Surrounding blanks and letter case don't matter. A header that matches nothing gives nullopt,
// and its column is skipped.
std::optional<Field> field_of_header(const std::string& header) {
    std::string key = case_fold(trim(header));
    for (const auto& [field, names] : header_aliases()) {
        for (const auto& name : names) {
            if (case_fold(name) == key) return field;
        }
    }
    return std::nullopt;
}

std::string& field_ref(CopywritingItem& item, Field f) {
    switch (f) {
        case Field::caption:
            return item.caption;
        case Field::topic:
            return item.topic;
        case Field::account:
            return item.account;
        case Field::video:
            return item.video;
    }
    return item.caption;
}

// Rows of a table (headers, then values by position) to items; the rightmost column naming a field wins.
std::vector<CopywritingItem> items_from_table(const std::vector<std::string>& headers,
                                              const std::vector<std::vector<std::string>>& rows,
                                              const std::string& source) {
    std::vector<std::optional<Field>> fields;
    for (const auto& h : headers) fields.push_back(field_of_header(h));
    std::vector<CopywritingItem> items;
    for (const auto& row : rows) {
        CopywritingItem item;
        item.source = source;
        for (size_t i = 0; i < fields.size(); ++i) {
            // A row shorter than the header counts as having blank cells. A blank in a later
            // column of the same field also overwrites the earlier value.
            if (fields[i]) field_ref(item, *fields[i]) = i < row.size() ? trim(row[i]) : std::string();
        }
        // An account or video alone only says where a text belongs, so a row with neither caption
        // nor topic is dropped.
        if (item.caption.empty() && item.topic.empty()) continue;
        items.push_back(item);
    }
    return items;
}

std::optional<std::string> from_gb18030(const std::string& bytes) {
    iconv_t cd = iconv_open("UTF-8", "GB18030");
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    // A GB18030 character never needs more than four bytes in UTF-8, so four per input byte is
    // enough room and one call can convert everything.
    std::string out(bytes.size() * 4 + 4, '\0');
    char* in = const_cast<char*>(bytes.data());
    size_t in_left = bytes.size();
    char* dst = out.data();
    size_t out_left = out.size();
    size_t rc = iconv(cd, &in, &in_left, &dst, &out_left);
    // Bytes that are invalid or cut off in mid-character make the whole conversion fail; no
    // partial text is returned.
    bool ok = rc != static_cast<size_t>(-1) && in_left == 0;
    // The call without input writes out anything the converter still holds back, so it must come
    // before the length is worked out.
    if (ok) ok = iconv(cd, nullptr, nullptr, &dst, &out_left) != static_cast<size_t>(-1);
    iconv_close(cd);
    if (!ok) return std::nullopt;
    out.resize(out.size() - out_left);
    return out;
}

// Lines as the platform's line splitting sees them (CR, LF, CR LF and the Unicode line separators).
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    auto points = utf8_code_points(text);
    std::vector<char32_t> current;
    // Tells whether anything follows the last break: "a\n" gives one line, while "a\n\nb" gives
    // "a", an empty line and "b".
    bool open = false;
    for (size_t i = 0; i < points.size(); ++i) {
        char32_t c = points[i];
        bool breaks = c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D || c == 0x1E ||
                      c == 0x85 || c == 0x2028 || c == 0x2029;
        if (!breaks) {
            current.push_back(c);
            open = true;
            continue;
        }
        // Skips the LF of a CR LF pair, which would otherwise add an empty line.
        if (c == '\r' && i + 1 < points.size() && points[i + 1] == '\n') ++i;
        lines.push_back(utf8_from_code_points(current));
        current.clear();
        open = false;
    }
    if (open) lines.push_back(utf8_from_code_points(current));
    return lines;
}

// One line of comma-separated values with double-quote quoting; a quote left open ends with the line.
std::vector<std::string> csv_fields(const std::string& line) {
    std::vector<std::string> fields;
    if (line.empty()) return fields;
    std::string field;
    // A quote opens a quoted field only as its first character, so 12" stays as typed. The line
    // "a,""b""",c gives the two fields a,"b" and c.
    bool quoted = false, at_start = true;
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (quoted) {
            if (c == '"') {
                // Two quotes inside a quoted field stand for one; the second is skipped so that it
                // does not close the field.
                if (i + 1 < line.size() && line[i + 1] == '"') {
                    field += '"';
                    ++i;
                } else {
                    quoted = false;
                }
            } else {
                field += c;
            }
        } else if (c == ',') {
            fields.push_back(field);
            field.clear();
            at_start = true;
            continue;
        } else if (c == '"' && at_start) {
            quoted = true;
        } else {
            field += c;
        }
        at_start = false;
    }
    // The last field has no comma after it and is added here, so "a," gives "a" and an empty
    // field.
    fields.push_back(field);
    return fields;
}

// Binary mode hands the bytes over unchanged, which decode_pool_text needs to tell the encodings
// apart.
std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::system_error(errno, std::generic_category(), "无法读取文件“" + path.string() + "”");
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

void to_json(json& j, const CopywritingItem& item) {
    j = json{{"caption", item.caption},
             {"topic", item.topic},
             {"account", item.account},
             {"video", item.video},
             {"source", item.source}};
}

// A missing or null member takes its fallback. Other types are turned into text instead of being
// refused, so 5 becomes "5" and true becomes "True".
void from_json(const json& j, CopywritingItem& item) {
    auto text = [&](const char* key, const std::string& fallback) {
        auto it = j.find(key);
        return it == j.end() || it->is_null() ? fallback : cell_text(*it);
    };
    item.caption = text("caption", "");
    item.topic = text("topic", "");
    item.account = text("account", "");
    item.video = text("video", "");
    item.source = text("source", "批量导入");
}

std::optional<std::string> decode_pool_text(const std::string& bytes) {
    std::string_view view(bytes);
    // Left in place, the byte order mark would become part of the first header or caption.
    if (view.starts_with("\xEF\xBB\xBF")) view.remove_prefix(3);
    // UTF-8 is tried first because its check is strict, while GB18030 also accepts many UTF-8 byte
    // sequences and would turn them into wrong characters. The result is empty when neither fits.
    if (is_valid_utf8(view)) return std::string(view);
    return from_gb18030(bytes);
}

// Picks the reader by extension, in any letter case, and returns at least one item or throws.
std::vector<CopywritingItem> load_copywriting_file(const std::filesystem::path& path) {
    std::string ext = path.extension().string();
    // The cast matters because tolower is undefined for the negative values a plain char can hold.
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string source = path.filename().string();
    std::vector<CopywritingItem> items;
    if (ext == ".xlsx") {
        auto wb = xlsx::Workbook::open(path);
        auto& sheet = wb.active_sheet();
        // The width is read once, so every row is as wide as the header and cells line up by
        // position.
        int columns = sheet.max_column();
        std::vector<std::string> headers;
        for (const auto& v : sheet.row_values(1, columns)) headers.push_back(trim(cell_text(cell_json(v))));
        std::vector<std::vector<std::string>> rows;
        for (int r = 2; r <= sheet.max_row(); ++r) {
            std::vector<std::string> row;
            for (const auto& v : sheet.row_values(r, columns)) row.push_back(cell_text(cell_json(v)));
            rows.push_back(std::move(row));
        }
        items = items_from_table(headers, rows, source);
    } else if (ext == ".csv" || ext == ".txt") {
        auto text = decode_pool_text(read_bytes(path));
        if (!text) {
            throw CopywritingError(ext == ".csv" ? "CSV 编码无法识别，请另存为 UTF-8 或 GB18030。"
                                                 : "TXT 编码无法识别，请另存为 UTF-8 或 GB18030。");
        }
        auto lines = split_lines(*text);
        if (ext == ".csv") {
            std::vector<std::string> headers;
            std::vector<std::vector<std::string>> rows;
            for (size_t i = 0; i < lines.size(); ++i) {
                // The first line is the header even when blank, in which case no column is
                // recognised and the load ends in the error below.
                if (i == 0) {
                    headers = csv_fields(lines[0]);
                } else if (!lines[i].empty()) {
                    rows.push_back(csv_fields(lines[i]));
                }
            }
            items = items_from_table(headers, rows, source);
        } else {
            for (const auto& raw : lines) {
                std::string line = trim(raw);
                if (line.empty()) continue;
                std::vector<std::string> parts;
                size_t start = 0;
                // Splits at the first three tabs or bars only, and the rest stays whole:
                // "Hi|#a|bob|x|y.mp4" gives "Hi", "#a", "bob" and "x|y.mp4".
                while (parts.size() < 3) {
                    auto sep = line.find_first_of("\t|", start);
                    if (sep == std::string::npos) break;
                    parts.push_back(line.substr(start, sep - start));
                    start = sep + 1;
                }
                parts.push_back(line.substr(start));
                // Fills up missing parts with empty text, so a line without separators is just a
                // caption and parts[3] can be read.
                parts.resize(4);
                CopywritingItem item{trim(parts[0]), trim(parts[1]), trim(parts[2]), trim(parts[3]), source};
                items.push_back(item);
            }
        }
    } else {
        throw CopywritingError("仅支持 XLSX、CSV 和 TXT 文案文件。");
    }
    if (items.empty()) throw CopywritingError("文件中没有识别到有效的文案或话题。");
    return items;
}

// The first four headings are also known to header_aliases, so load_copywriting_file can read the
// file back. The source column is not among them; a reloaded item takes the file's name as its
// source.
std::filesystem::path export_copywriting_xlsx(const std::filesystem::path& path,
                                              const std::vector<CopywritingItem>& items) {
    auto wb = xlsx::Workbook::create("文案池");
    auto& sheet = wb.active_sheet();
    const std::array<const char*, 5> headers = {"文案", "话题", "指定账号", "指定视频", "来源"};
    const std::array<double, 5> widths = {54, 34, 22, 34, 20};
    for (int c = 0; c < 5; ++c) {
        sheet.set_value(1, c + 1, std::string(headers[c]));
        sheet.set_column_width(c + 1, widths[c]);
    }
    int row = 2;
    for (const auto& item : items) {
        const std::array<const std::string*, 5> values = {&item.caption, &item.topic, &item.account, &item.video,
                                                          &item.source};
        for (int c = 0; c < 5; ++c) {
            std::string v = trim(*values[c]);
            if (!v.empty()) sheet.set_value(row, c + 1, v);
        }
        // Moves on even when all cells were blank, so each item keeps its own row.
        ++row;
    }
    sheet.freeze_panes("A2");
    wb.save(path);
    return path;
}

// A blank constraint accepts any target. The account must match exactly after trimming, while the
// video is compared by base name without regard to case, so "A.MP4" fits "a.mp4".
bool _matches_constraint(const CopywritingItem& item, const CopywritingTarget& target) {
    std::string account = trim(item.account);
    if (!account.empty() && account != trim(target.account)) return false;
    std::string video = trim(item.video);
    if (!video.empty() && case_fold(ai_text::base_name(video)) != case_fold(ai_text::base_name(trim(target.video))))
        return false;
    return true;
}

// Gives one entry per target, in target order. An item whose constraints fit the target comes
// before any strategy; the strategy only serves targets that no constrained item fits.
std::vector<CopywritingAssignment> assign_copywriting_items(const std::vector<CopywritingItem>& items,
                                                            const std::vector<CopywritingTarget>& targets,
                                                            const std::string& strategy, long long seed) {
    std::vector<CopywritingItem> usable, generic, constrained;
    for (const auto& item : items) {
        if (trim(item.caption).empty() && trim(item.topic).empty()) continue;
        usable.push_back(item);
        bool is_constrained = !trim(item.account).empty() || !trim(item.video).empty();
        (is_constrained ? constrained : generic).push_back(item);
    }
    std::vector<CopywritingAssignment> out;
    out.reserve(targets.size());
    // With nothing to hand out, the result still has one default entry per target, so callers can
    // pair both lists by index.
    if (usable.empty()) {
        out.resize(targets.size());
        return out;
    }
    // Constrained items join the general pool only when there is nothing else, so that a target
    // without a match still gets a text.
    const std::vector<CopywritingItem>& base = generic.empty() ? usable : generic;
    // Shuffles a copy, because the other strategies walk through base in its original order.
    std::vector<CopywritingItem> random_pool = base;
    seeded_shuffle(random_pool, seed);

    std::map<std::string, size_t> per_account;
    size_t global = 0;
    for (size_t i = 0; i < targets.size(); ++i) {
        std::vector<const CopywritingItem*> matches;
        for (const auto& item : constrained) {
            if (_matches_constraint(item, targets[i])) matches.push_back(&item);
        }
        if (!matches.empty()) {
            // Several matches take turns by target index: with two of them, target 0 gets the
            // first and target 1 the second.
            out.push_back(*matches[i % matches.size()]);
        } else if (strategy == "随机不重复（不足时循环）") {
            // Goes through the shuffled pool by target index; with three items, targets 0 to 4 get
            // places 0, 1, 2, 0, 1.
            out.push_back(random_pool[i % random_pool.size()]);
        } else if (strategy == "按账号分别循环") {
            // The counter starts at 0 for a new account: for targets of accounts A, B, A and two
            // items, the places are 0, 0, 1.
            size_t& c = per_account[trim(targets[i].account)];
            out.push_back(base[c++ % base.size()]);
        } else {
            // Any other strategy text ends up here. The counter moves only when this branch is
            // used, so targets served by a constrained item don't use up a place.
            out.push_back(base[global++ % base.size()]);
        }
    }
    return out;
}

std::string items_to_json(const std::vector<CopywritingItem>& items) {
    // Invalid UTF-8 is replaced instead of making dump throw, and other non-ASCII text is written
    // as it is.
    return json(items).dump(2, ' ', false, json::error_handler_t::replace);
}

}  // namespace qv
