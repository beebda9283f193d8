#include "core/xlsx/workbook.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <functional>
#include <map>
#include <pugixml.hpp>
#include <set>

#include "core/base/unicode_text.h"
#include "core/xlsx/formula_shift.h"
#include "core/xlsx/sheet_scan.h"
#include "core/xlsx/xml_text.h"

namespace qv::xlsx {

namespace {

constexpr const char* MAIN_NS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr const char* REL_NS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr unsigned PARSE_FLAGS = pugi::parse_default | pugi::parse_declaration | pugi::parse_ws_pcdata;

// Children of a worksheet must appear in this order, or stricter programs refuse the file.
const std::vector<std::string_view> WORKSHEET_ORDER = {"sheetPr",
                                                       "dimension",
                                                       "sheetViews",
                                                       "sheetFormatPr",
                                                       "cols",
                                                       "sheetData",
                                                       "sheetCalcPr",
                                                       "sheetProtection",
                                                       "protectedRanges",
                                                       "scenarios",
                                                       "autoFilter",
                                                       "sortState",
                                                       "dataConsolidate",
                                                       "customSheetViews",
                                                       "mergeCells",
                                                       "phoneticPr",
                                                       "conditionalFormatting",
                                                       "dataValidations",
                                                       "hyperlinks",
                                                       "printOptions",
                                                       "pageMargins",
                                                       "pageSetup",
                                                       "headerFooter",
                                                       "rowBreaks",
                                                       "colBreaks",
                                                       "customProperties",
                                                       "cellWatches",
                                                       "ignoredErrors",
                                                       "smartTags",
                                                       "drawing",
                                                       "legacyDrawing",
                                                       "legacyDrawingHF",
                                                       "drawingHF",
                                                       "picture",
                                                       "oleObjects",
                                                       "controls",
                                                       "webPublishItems",
                                                       "tableParts",
                                                       "extLst"};

std::string_view local_name(const char* name) {
    std::string_view n(name);
    auto colon = n.find(':');
    return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

bool is(pugi::xml_node node, std::string_view local) {
    if (node.type() != pugi::node_element) return false;
    // Nearly every name has no prefix: compared in place before the prefix is looked for.
    const char* name = node.name();
    if (std::strncmp(name, local.data(), local.size()) == 0 && name[local.size()] == 0) return true;
    return local_name(name) == local;
}

pugi::xml_node child(pugi::xml_node node, std::string_view local) {
    for (auto c = node.first_child(); c; c = c.next_sibling()) {
        if (is(c, local)) return c;
    }
    return {};
}

std::string prefix_of(pugi::xml_node node) {
    std::string_view n(node.name());
    auto colon = n.find(':');
    return colon == std::string_view::npos ? std::string() : std::string(n.substr(0, colon + 1));
}

// Attribute by local name (relationship ids carry whatever prefix the writer chose).
pugi::xml_attribute attr_local(pugi::xml_node node, std::string_view local) {
    for (auto a : node.attributes()) {
        if (local_name(a.name()) == local) return a;
    }
    return {};
}

std::string serialise(const pugi::xml_document& doc) {
    struct Writer : pugi::xml_writer {
        std::string out;
        void write(const void* data, size_t size) override { out.append(static_cast<const char*>(data), size); }
    } writer;
    doc.save(writer, "", pugi::format_raw, pugi::encoding_utf8);
    return std::move(writer.out);
}

void parse_part(pugi::xml_document& doc, const std::string& data, const std::string& name) {
    auto result = doc.load_buffer(data.data(), data.size(), PARSE_FLAGS, pugi::encoding_utf8);
    if (!result) throw XlsxError("表格文件已损坏：无法解析“" + name + "”（" + result.description() + "）。");
}

std::string dir_of(const std::string& part) {
    auto slash = part.rfind('/');
    return slash == std::string::npos ? std::string() : part.substr(0, slash + 1);
}

// Resolves a relationship target against the folder of its source part.
std::string resolve(const std::string& base_dir, std::string target) {
    std::string path = target.starts_with('/') ? target.substr(1) : base_dir + target;
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        auto slash = path.find('/', start);
        std::string piece = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (piece == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!piece.empty() && piece != ".") {
            parts.push_back(piece);
        }
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
    return out;
}

std::string rels_path_of(const std::string& part) {
    auto slash = part.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : part.substr(0, slash + 1);
    std::string file = slash == std::string::npos ? part : part.substr(slash + 1);
    return dir + "_rels/" + file + ".rels";
}

// Text of a shared or inline string: the plain <t>, or the runs of rich text; phonetic hints are left out.
std::string rich_text(pugi::xml_node si) {
    // Nearly every string is one plain <t>: decoded straight from the parsed text, without a copy between.
    auto first = si.first_child();
    if (first && !first.next_sibling() && is(first, "t")) return decode_escapes(first.child_value());
    std::string out;
    for (auto c : si.children()) {
        if (is(c, "t")) {
            out += c.child_value();
        } else if (is(c, "r")) {
            out += child(c, "t").child_value();
        }
    }
    return decode_escapes(out);
}

std::string column_too_far(const std::string& ref) {
    return "表格文件已损坏：单元格“" + ref + "”超出表格的范围（最多 " + std::to_string(MAX_COLUMN) + " 列）。";
}

std::string number_text(double d) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, d);
    return std::string(buf, res.ptr);
}

const char* CONTENT_TYPES_XML =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
    R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
    R"(<Default Extension="xml" ContentType="application/xml"/>)"
    R"(<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>)"
    R"(<Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>)"
    R"(<Override PartName="/xl/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"/>)"
    R"(</Types>)";
const char* ROOT_RELS_XML =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/>)"
    R"(</Relationships>)";
const char* WORKBOOK_RELS_XML =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/>)"
    R"(<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/>)"
    R"(</Relationships>)";
const char* STYLES_XML =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    R"(<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
    R"(<fonts count="1"><font><sz val="11"/><name val="Calibri"/><family val="2"/></font></fonts>)"
    R"(<fills count="2"><fill><patternFill patternType="none"/></fill><fill><patternFill patternType="gray125"/></fill></fills>)"
    R"(<borders count="1"><border><left/><right/><top/><bottom/><diagonal/></border></borders>)"
    R"(<cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs>)"
    R"(<cellXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/></cellXfs>)"
    R"(<cellStyles count="1"><cellStyle name="Normal" xfId="0" builtinId="0"/></cellStyles>)"
    R"(</styleSheet>)";
const char* SHEET_XML =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )"
    R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)"
    R"(<sheetViews><sheetView workbookViewId="0"/></sheetViews><sheetFormatPr defaultRowHeight="15"/>)"
    R"(<sheetData/><pageMargins left="0.75" right="0.75" top="1" bottom="1" header="0.5" footer="0.5"/></worksheet>)";

}  // namespace

struct Workbook::Impl {
    std::vector<ZipEntry> entries;
    std::set<std::string> removed;
    pugi::xml_document content_types, workbook, workbook_rels, styles;
    std::string workbook_part, workbook_rels_part, styles_part, sheet_part;
    bool workbook_dirty = false, content_types_dirty = false, workbook_rels_dirty = false, styles_dirty = false;
    bool date1904 = false;
    std::vector<std::string> shared_strings;
    std::map<int, std::string> number_formats;
    std::vector<char> xf_is_date;
    std::map<int, int> bold_xf, date_xf;
    std::unique_ptr<Sheet> sheet;

    ZipEntry* find(const std::string& name) {
        for (auto& e : entries) {
            if (e.name == name && !removed.count(name)) return &e;
        }
        return nullptr;
    }
    const std::string& data(const std::string& name) {
        auto* e = find(name);
        if (!e) throw XlsxError("表格文件已损坏：缺少“" + name + "”。");
        return e->data;
    }
    void put(const std::string& name, std::string data) {
        removed.erase(name);
        if (auto* e = find(name)) {
            e->data = std::move(data);
        } else {
            entries.push_back({name, std::move(data)});
        }
    }
    void remove_part(const std::string& name);
    void load_styles();
    pugi::xml_node styles_list(std::string_view local, bool create);
    int clone_xf(int xf, const std::function<void(pugi::xml_node)>& change);
    bool xf_date(int xf) const { return xf >= 0 && xf < static_cast<int>(xf_is_date.size()) && xf_is_date[xf]; }
    std::vector<ZipEntry> flush();
};

namespace {

// The attributes a cell's value depends on, taken in one pass (this runs for every cell of every row read): the
// first reference, as a look-up by name finds it, and the last type and style, as the value reader always took.
struct CellAttributes {
    const char* ref = nullptr;
    std::string_view type;
    int style = 0;
    void read(pugi::xml_node c) {
        for (auto a = c.first_attribute(); a; a = a.next_attribute()) {
            const char* name = a.name();
            if (name[0] == 0 || name[1] != 0) continue;
            if (name[0] == 'r') {
                if (!ref) ref = a.value();
            } else if (name[0] == 't') {
                type = a.value();
            } else if (name[0] == 's') {
                style = a.as_int(0);
            }
        }
    }
};

}  // namespace

struct Sheet::Impl {
    Workbook::Impl* book = nullptr;
    pugi::xml_document doc;
    pugi::xml_node root, sheet_data;
    std::string p;  // element prefix used by this part ("" in nearly every file)
    std::string title;
    std::vector<std::pair<int, pugi::xml_node>> rows;
    bool dirty = false;
    bool formulas_dropped = false;
    mutable int cached_max_row = -1, cached_max_column = -1;
    std::string comments_part;
    pugi::xml_document comments_doc;
    bool comments_dirty = false;
    std::string vml_part;  // the drawing that shows the notes, when the sheet has one
    int next_shape = 1025;

    std::string v_name = "v";  // the value element's name with this part's prefix
    std::string n(std::string_view local) const { return p + std::string(local); }
    void index_rows();
    pugi::xml_node row_node(int row) const;
    pugi::xml_node cell_node(int row, int column) const;
    pugi::xml_node ensure_cell(int row, int column);
    pugi::xml_node ensure_child(std::string_view local);
    CellValue read(pugi::xml_node c) const;
    CellValue read(pugi::xml_node c, const CellAttributes& attributes) const;
    int style_of(pugi::xml_node c) const { return c ? c.attribute("s").as_int(0) : 0; }
    void touch() {
        dirty = true;
        cached_max_row = cached_max_column = -1;
    }
    void update_dimension();
    void hand_over_shared_formula(pugi::xml_node cell, pugi::xml_node formula);
};

// ---------------------------------------------------------------------------------------------------------------
// Workbook

void Workbook::Impl::remove_part(const std::string& name) {
    if (!find(name)) return;
    removed.insert(name);
    auto types = content_types.child("Types");
    for (auto o : types.children("Override")) {
        if (std::string(o.attribute("PartName").value()) == "/" + name) {
            types.remove_child(o);
            content_types_dirty = true;
            break;
        }
    }
    auto rels = workbook_rels.child("Relationships");
    for (auto r : rels.children("Relationship")) {
        if (resolve(dir_of(workbook_part), r.attribute("Target").value()) == name) {
            rels.remove_child(r);
            workbook_rels_dirty = true;
            break;
        }
    }
}

void Workbook::Impl::load_styles() {
    number_formats.clear();
    xf_is_date.clear();
    auto sheet = styles.document_element();
    for (auto nf : child(sheet, "numFmts").children()) {
        if (!is(nf, "numFmt")) continue;
        number_formats[nf.attribute("numFmtId").as_int()] = nf.attribute("formatCode").value();
    }
    for (auto xf : child(sheet, "cellXfs").children()) {
        if (!is(xf, "xf")) continue;
        int id = xf.attribute("numFmtId").as_int(0);
        auto it = number_formats.find(id);
        bool date = it != number_formats.end() ? is_date_format_code(it->second) : is_builtin_date_format(id);
        xf_is_date.push_back(date ? 1 : 0);
    }
}

pugi::xml_node Workbook::Impl::styles_list(std::string_view local, bool create) {
    auto sheet = styles.document_element();
    auto node = child(sheet, local);
    if (!node && create) {
        // numFmts, fonts, ... cellXfs keep the schema's order; only fonts and cellXfs are ever created here.
        static const std::vector<std::string_view> order = {"numFmts",      "fonts",   "fills",      "borders",
                                                            "cellStyleXfs", "cellXfs", "cellStyles", "dxfs",
                                                            "tableStyles",  "colors",  "extLst"};
        auto pos = std::find(order.begin(), order.end(), local) - order.begin();
        pugi::xml_node before;
        for (auto c : sheet.children()) {
            auto i = std::find(order.begin(), order.end(), local_name(c.name())) - order.begin();
            if (c.type() == pugi::node_element && i > pos) {
                before = c;
                break;
            }
        }
        std::string name = prefix_of(sheet) + std::string(local);
        node = before ? sheet.insert_child_before(name.c_str(), before) : sheet.append_child(name.c_str());
    }
    return node;
}

int Workbook::Impl::clone_xf(int xf_index, const std::function<void(pugi::xml_node)>& change) {
    auto xfs = styles_list("cellXfs", true);
    std::vector<pugi::xml_node> list;
    for (auto x : xfs.children()) {
        if (is(x, "xf")) list.push_back(x);
    }
    pugi::xml_node copy;
    if (xf_index >= 0 && xf_index < static_cast<int>(list.size())) {
        copy = xfs.append_copy(list[xf_index]);
    } else {
        copy = xfs.append_child((prefix_of(xfs) + "xf").c_str());
        for (auto name : {"numFmtId", "fontId", "fillId", "borderId", "xfId"}) copy.append_attribute(name) = 0;
    }
    change(copy);
    int index = static_cast<int>(list.size());
    xfs.attribute("count") ? xfs.attribute("count").set_value(index + 1)
                           : xfs.append_attribute("count").set_value(index + 1);
    styles_dirty = true;
    load_styles();
    return index;
}

std::vector<ZipEntry> Workbook::Impl::flush() {
    auto& s = *sheet->impl_;
    if (s.formulas_dropped) {
        // The calculation chain lists formula cells; one naming a cell that no longer has a formula makes some
        // programs report the file as damaged. It is rebuilt by the program on the next calculation.
        for (auto r : workbook_rels.child("Relationships").children("Relationship")) {
            std::string_view type = r.attribute("Type").value();
            if (type.ends_with("/calcChain")) {
                remove_part(resolve(dir_of(workbook_part), r.attribute("Target").value()));
                break;
            }
        }
    }
    if (s.dirty) {
        s.update_dimension();
        put(sheet_part, serialise(s.doc));
        s.dirty = false;
    }
    if (s.comments_dirty) {
        put(s.comments_part, serialise(s.comments_doc));
        s.comments_dirty = false;
    }
    if (styles_dirty) put(styles_part, serialise(styles)), styles_dirty = false;
    if (workbook_dirty) put(workbook_part, serialise(workbook)), workbook_dirty = false;
    if (workbook_rels_dirty) put(workbook_rels_part, serialise(workbook_rels)), workbook_rels_dirty = false;
    if (content_types_dirty) put("[Content_Types].xml", serialise(content_types)), content_types_dirty = false;
    std::vector<ZipEntry> out;
    out.reserve(entries.size());
    for (const auto& e : entries) {
        if (!removed.count(e.name)) out.push_back(e);
    }
    return out;
}

Workbook::Workbook(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Workbook::Workbook(Workbook&&) noexcept = default;
Workbook& Workbook::operator=(Workbook&&) noexcept = default;
Workbook::~Workbook() = default;

Sheet& Workbook::active_sheet() {
    return *impl_->sheet;
}

std::vector<std::string> Workbook::sheet_names() const {
    std::vector<std::string> names;
    for (auto s : child(impl_->workbook.document_element(), "sheets").children()) {
        if (is(s, "sheet")) names.push_back(s.attribute("name").value());
    }
    return names;
}

void Workbook::save(const std::filesystem::path& path) {
    write_zip(path, impl_->flush());
}

std::string Workbook::to_bytes() {
    return zip_bytes(impl_->flush());
}

Workbook Workbook::open(const std::filesystem::path& path) {
    return open(path, nullptr);
}

Workbook Workbook::open(const std::filesystem::path& path, std::optional<ScannedSheet>* scanned) {
    auto impl = std::make_unique<Impl>();
    impl->entries = read_zip(path);
    auto& b = *impl;
    parse_part(b.content_types, b.data("[Content_Types].xml"), "[Content_Types].xml");

    pugi::xml_document root_rels;
    parse_part(root_rels, b.data("_rels/.rels"), "_rels/.rels");
    for (auto r : root_rels.document_element().children()) {
        if (std::string_view(r.attribute("Type").value()).ends_with("/officeDocument")) {
            b.workbook_part = resolve("", r.attribute("Target").value());
        }
    }
    if (b.workbook_part.empty()) throw XlsxError("表格文件已损坏：找不到工作簿。");
    parse_part(b.workbook, b.data(b.workbook_part), b.workbook_part);
    b.workbook_rels_part = rels_path_of(b.workbook_part);
    parse_part(b.workbook_rels, b.data(b.workbook_rels_part), b.workbook_rels_part);

    auto wb = b.workbook.document_element();
    auto pr = child(wb, "workbookPr");
    std::string d1904 = pr.attribute("date1904").value();
    b.date1904 = d1904 == "1" || d1904 == "true";

    std::map<std::string, std::pair<std::string, std::string>> rels;  // id → type, part
    std::string base = dir_of(b.workbook_part);
    for (auto r : b.workbook_rels.document_element().children()) {
        if (!is(r, "Relationship")) continue;
        std::string type = r.attribute("Type").value();
        std::string part = resolve(base, r.attribute("Target").value());
        rels[r.attribute("Id").value()] = {type, part};
        if (type.ends_with("/styles")) b.styles_part = part;
        if (type.ends_with("/sharedStrings") && b.find(part)) {
            pugi::xml_document sst;
            parse_part(sst, b.data(part), part);
            for (auto si : sst.document_element().children()) {
                if (is(si, "si")) b.shared_strings.push_back(rich_text(si));
            }
        }
    }
    if (b.styles_part.empty() || !b.find(b.styles_part)) {
        // A workbook without styles is valid; we add the minimal part so that styling edits have a home.
        b.styles_part = base + "styles.xml";
        b.put(b.styles_part, STYLES_XML);
        auto rel = b.workbook_rels.document_element().append_child("Relationship");
        rel.append_attribute("Id") = "rIdQvStyles";
        rel.append_attribute("Type") = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles";
        rel.append_attribute("Target") = "styles.xml";
        auto o = b.content_types.document_element().append_child("Override");
        o.append_attribute("PartName") = ("/" + b.styles_part).c_str();
        o.append_attribute("ContentType") = "application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml";
        b.workbook_rels_dirty = b.content_types_dirty = true;
    }
    parse_part(b.styles, b.data(b.styles_part), b.styles_part);
    b.load_styles();

    std::vector<pugi::xml_node> sheets;
    for (auto s : child(wb, "sheets").children()) {
        if (is(s, "sheet")) sheets.push_back(s);
    }
    if (sheets.empty()) throw XlsxError("表格文件已损坏：工作簿中没有工作表。");
    size_t active = child(child(wb, "bookViews"), "workbookView").attribute("activeTab").as_uint(0);
    if (active >= sheets.size()) active = 0;
    auto it = rels.find(attr_local(sheets[active], "id").value());
    if (it == rels.end()) throw XlsxError("表格文件已损坏：找不到活动工作表。");
    b.sheet_part = it->second.second;

    auto s = std::make_unique<Sheet::Impl>();
    s->book = &b;
    s->title = sheets[active].attribute("name").value();
    // A reader that wants only the values takes the sheet straight from its XML when it can; the tree is built
    // for edits, and for sheets the scan leaves to it.
    std::optional<ScannedSheet> values = scanned ? scan_sheet(b.data(b.sheet_part)) : std::nullopt;
    if (!values) {
        parse_part(s->doc, b.data(b.sheet_part), b.sheet_part);
        s->root = s->doc.document_element();
        s->p = prefix_of(s->root);
        s->v_name = s->p + "v";
        s->sheet_data = child(s->root, "sheetData");
        if (!s->sheet_data) s->sheet_data = s->ensure_child("sheetData");
        s->index_rows();
    }

    // Comments of the sheet, found through its own relationships.
    if (auto* rels_entry = b.find(rels_path_of(b.sheet_part))) {
        pugi::xml_document sheet_rels;
        parse_part(sheet_rels, rels_entry->data, rels_path_of(b.sheet_part));
        for (auto r : sheet_rels.document_element().children()) {
            if (std::string_view(r.attribute("Type").value()).ends_with("/vmlDrawing")) {
                s->vml_part = resolve(dir_of(b.sheet_part), r.attribute("Target").value());
            }
            if (std::string_view(r.attribute("Type").value()).ends_with("/comments")) {
                std::string part = resolve(dir_of(b.sheet_part), r.attribute("Target").value());
                if (auto* e = b.find(part)) {
                    parse_part(s->comments_doc, e->data, part);
                    s->comments_part = part;
                }
            }
        }
    }
    b.sheet.reset(new Sheet(std::move(s)));
    if (values) {
        // The workbook is dropped by the reader: its strings and styles move to the values.
        values->shared_strings = std::move(b.shared_strings);
        values->xf_is_date = std::move(b.xf_is_date);
        values->date1904 = b.date1904;
        *scanned = std::move(values);
    }
    return Workbook(std::move(impl));
}

Workbook Workbook::create(const std::string& sheet_title) {
    auto impl = std::make_unique<Impl>();
    auto& b = *impl;
    std::string workbook_xml =
        R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
        R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )"
        R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)"
        R"(<workbookPr/><bookViews><workbookView activeTab="0"/></bookViews>)"
        R"(<sheets><sheet name="" sheetId="1" r:id="rId1"/></sheets><calcPr calcId="124519" fullCalcOnLoad="1"/></workbook>)";
    b.entries = {{"[Content_Types].xml", CONTENT_TYPES_XML},
                 {"_rels/.rels", ROOT_RELS_XML},
                 {"xl/workbook.xml", ""},
                 {"xl/_rels/workbook.xml.rels", WORKBOOK_RELS_XML},
                 {"xl/styles.xml", STYLES_XML},
                 {"xl/worksheets/sheet1.xml", SHEET_XML}};
    b.workbook_part = "xl/workbook.xml";
    b.workbook_rels_part = "xl/_rels/workbook.xml.rels";
    b.styles_part = "xl/styles.xml";
    b.sheet_part = "xl/worksheets/sheet1.xml";
    parse_part(b.content_types, CONTENT_TYPES_XML, "[Content_Types].xml");
    parse_part(b.workbook, workbook_xml, b.workbook_part);
    child(child(b.workbook.document_element(), "sheets"), "sheet").attribute("name").set_value(sheet_title.c_str());
    b.workbook_dirty = true;
    parse_part(b.workbook_rels, WORKBOOK_RELS_XML, b.workbook_rels_part);
    parse_part(b.styles, STYLES_XML, b.styles_part);
    b.load_styles();
    auto s = std::make_unique<Sheet::Impl>();
    s->book = &b;
    s->title = sheet_title;
    parse_part(s->doc, SHEET_XML, b.sheet_part);
    s->root = s->doc.document_element();
    s->sheet_data = child(s->root, "sheetData");
    s->dirty = true;
    b.sheet.reset(new Sheet(std::move(s)));
    return Workbook(std::move(impl));
}

// ---------------------------------------------------------------------------------------------------------------
// Sheet internals

void Sheet::Impl::index_rows() {
    rows.clear();
    int last = 0;
    bool sorted = true;
    for (auto r : sheet_data.children()) {
        if (!is(r, "row")) continue;
        auto ra = r.attribute("r");
        int number = ra ? ra.as_int() : last + 1;
        // Row and column numbers decide what is allocated and looped over later: beyond a spreadsheet's own
        // limits the file is refused rather than read.
        if (number < 1 || number > MAX_ROW) {
            throw XlsxError("表格文件已损坏：行号“" + std::string(ra ? ra.value() : std::to_string(number)) +
                            "”超出表格的范围（最多 " + std::to_string(MAX_ROW) + " 行）。");
        }
        if (!ra) r.append_attribute("r") = number;  // rows without numbers follow the previous one
        if (number <= last) sorted = false;
        last = number;
        // Cells without a number follow the previous one; the column is worked out only when one is missing.
        const char* last_ref = nullptr;
        int col = 0;
        for (auto c = r.first_child(); c; c = c.next_sibling()) {
            if (!is(c, "c")) continue;
            auto ca = c.attribute("r");
            if (ca) {
                last_ref = ca.value();
                if (column_of_ref(last_ref) > MAX_COLUMN) throw XlsxError(column_too_far(last_ref));
            } else {
                col = (last_ref ? column_of_ref(last_ref) : col) + 1;
                if (col > MAX_COLUMN) throw XlsxError(column_too_far(cell_ref(number, col)));
                last_ref = nullptr;
                c.prepend_attribute("r") = cell_ref(number, col).c_str();
            }
        }
        rows.emplace_back(number, r);
    }
    if (!sorted) std::stable_sort(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.first < b.first; });
}

pugi::xml_node Sheet::Impl::row_node(int row) const {
    auto it = std::lower_bound(rows.begin(), rows.end(), row, [](auto& e, int r) { return e.first < r; });
    return it != rows.end() && it->first == row ? it->second : pugi::xml_node();
}

pugi::xml_node Sheet::Impl::cell_node(int row, int column) const {
    auto r = row_node(row);
    for (auto c = r.first_child(); c; c = c.next_sibling()) {
        if (c.type() != pugi::node_element) continue;
        int col = column_of_ref(c.attribute("r").value());
        if (col == column) return c;
        if (col > column) break;
    }
    return {};
}

pugi::xml_node Sheet::Impl::ensure_child(std::string_view local) {
    if (auto c = child(root, local)) return c;
    auto pos = std::find(WORKSHEET_ORDER.begin(), WORKSHEET_ORDER.end(), local) - WORKSHEET_ORDER.begin();
    for (auto c : root.children()) {
        if (c.type() != pugi::node_element) continue;
        auto i =
            std::find(WORKSHEET_ORDER.begin(), WORKSHEET_ORDER.end(), local_name(c.name())) - WORKSHEET_ORDER.begin();
        if (i < static_cast<long>(WORKSHEET_ORDER.size()) && i > pos)
            return root.insert_child_before(n(local).c_str(), c);
    }
    return root.append_child(n(local).c_str());
}

pugi::xml_node Sheet::Impl::ensure_cell(int row, int column) {
    auto it = std::lower_bound(rows.begin(), rows.end(), row, [](auto& e, int r) { return e.first < r; });
    pugi::xml_node r;
    if (it != rows.end() && it->first == row) {
        r = it->second;
    } else {
        r = it != rows.end() ? sheet_data.insert_child_before(n("row").c_str(), it->second)
                             : sheet_data.append_child(n("row").c_str());
        r.append_attribute("r") = row;
        rows.insert(it, {row, r});
    }
    pugi::xml_node before;
    for (auto c = r.first_child(); c; c = c.next_sibling()) {
        if (c.type() != pugi::node_element || !is(c, "c")) continue;
        int col = column_of_ref(c.attribute("r").value());
        if (col == column) return c;
        if (col > column) {
            before = c;
            break;
        }
    }
    // A spans hint that no longer covers the row's cells is worse than none.
    r.remove_attribute("spans");
    auto c = before ? r.insert_child_before(n("c").c_str(), before) : r.append_child(n("c").c_str());
    c.append_attribute("r") = cell_ref(row, column).c_str();
    return c;
}

CellValue Sheet::Impl::read(pugi::xml_node c) const {
    if (!c) return {};
    CellAttributes a;
    a.read(c);
    return read(c, a);
}

CellValue Sheet::Impl::read(pugi::xml_node c, const CellAttributes& attributes) const {
    const std::string_view t = attributes.type;
    const int style = attributes.style;
    if (t == "inlineStr") {
        auto is_node = child(c, "is");
        if (!is_node) return {};
        return rich_text(is_node);
    }
    pugi::xml_node v;
    for (auto k = c.first_child(); k; k = k.next_sibling()) {
        if (k.type() == pugi::node_element && std::strcmp(k.name(), v_name.c_str()) == 0) {
            v = k;
            break;
        }
    }
    if (!v) return {};
    const CellContext context{&book->shared_strings, &book->xf_is_date, book->date1904};
    return stored_value(t, style, v.child_value(), context);
}

// The cell holding a shared formula's text is being emptied: the first other cell of the group takes the text,
// moved to its own position, so that the rest of the group keeps its formulas.
void Sheet::Impl::hand_over_shared_formula(pugi::xml_node cell, pugi::xml_node formula) {
    const std::string si = formula.attribute("si").value();
    const std::string text = formula.child_value();
    int master_row = 0, master_col = 0;
    if (text.empty() || !parse_cell_ref(cell.attribute("r").value(), master_row, master_col)) return;
    pugi::xml_node heir;
    int heir_row = 0, heir_col = 0, top = 0, bottom = 0, left = 0, right = 0;
    for (auto& [number, r] : rows) {
        for (auto c = r.first_child(); c; c = c.next_sibling()) {
            if (c == cell || !is(c, "c")) continue;
            auto f = child(c, "f");
            if (!f || std::string_view(f.attribute("t").value()) != "shared" || si != f.attribute("si").value())
                continue;
            int row = 0, col = 0;
            if (!parse_cell_ref(c.attribute("r").value(), row, col)) continue;
            if (!heir) {
                heir = f;
                heir_row = top = bottom = row;
                heir_col = left = right = col;
            }
            top = std::min(top, row), bottom = std::max(bottom, row);
            left = std::min(left, col), right = std::max(right, col);
        }
    }
    if (!heir) return;
    heir.text().set(shift_formula(text, heir_row - master_row, heir_col - master_col).c_str());
    std::string ref = cell_ref(top, left);
    if (bottom != top || right != left) ref += ":" + cell_ref(bottom, right);
    heir.remove_attribute("ref");
    heir.append_attribute("ref") = ref.c_str();
}

void Sheet::Impl::update_dimension() {
    auto dim = child(root, "dimension");
    Sheet* owner = book->sheet.get();
    int rmax = owner ? owner->max_row() : 0, cmax = owner ? owner->max_column() : 0;
    std::string ref = rmax == 0 ? "A1" : "A1:" + cell_ref(std::max(rmax, 1), std::max(cmax, 1));
    if (!dim) dim = ensure_child("dimension");
    if (dim.attribute("ref")) {
        dim.attribute("ref").set_value(ref.c_str());
    } else {
        dim.append_attribute("ref") = ref.c_str();
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Sheet

Sheet::Sheet(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Sheet::~Sheet() = default;

std::string Sheet::title() const {
    return impl_->title;
}

int Sheet::max_row() const {
    auto& s = *impl_;
    if (s.cached_max_row < 0) {
        s.cached_max_row = 0;
        for (auto it = s.rows.rbegin(); it != s.rows.rend(); ++it) {
            if (child(it->second, "c")) {
                s.cached_max_row = it->first;
                break;
            }
        }
    }
    return s.cached_max_row;
}

int Sheet::max_column() const {
    auto& s = *impl_;
    if (s.cached_max_column < 0) {
        int m = 0;
        for (auto& [number, r] : s.rows) {
            for (auto c = r.last_child(); c; c = c.previous_sibling()) {
                if (is(c, "c")) {
                    m = std::max(m, column_of_ref(c.attribute("r").value()));
                    break;
                }
            }
        }
        s.cached_max_column = m;
    }
    return s.cached_max_column;
}

size_t Sheet::row_elements() const {
    return impl_->rows.size();
}

int Sheet::fill_row_element(size_t index, int first_row, int columns, std::vector<CellValue>& out) const {
    const auto& rows = impl_->rows;
    const int number = rows[index].first;
    if (number < first_row || !child(rows[index].second, "c")) return 0;
    // A row number the file repeats is read from its first element, as a look-up by number finds it.
    while (index > 0 && rows[index - 1].first == number) --index;
    fill_row_values(rows[index].second, columns, out);
    return number;
}

CellValue Sheet::value(int row, int column) const {
    return impl_->read(impl_->cell_node(row, column));
}

bool Sheet::has_formula(int row, int column) const {
    return static_cast<bool>(child(impl_->cell_node(row, column), "f"));
}

std::vector<CellValue> Sheet::row_values(int row, int columns) const {
    std::vector<CellValue> out;
    fill_row_values(row, columns, out);
    return out;
}

void Sheet::fill_row_values(int row, int columns, std::vector<CellValue>& out) const {
    fill_row_values(impl_->row_node(row), columns, out);
}

void Sheet::fill_row_values(const pugi::xml_node& r, int columns, std::vector<CellValue>& out) const {
    out.clear();
    out.resize(static_cast<size_t>(std::max(columns, 0)));
    for (auto c = r.first_child(); c; c = c.next_sibling()) {
        if (c.type() != pugi::node_element) continue;
        CellAttributes a;
        a.read(c);
        int col = column_of_ref(a.ref ? a.ref : "");
        if (col > columns) break;
        if (col >= 1) out[col - 1] = impl_->read(c, a);
    }
}

void Sheet::set_value(int row, int column, const CellValue& value) {
    auto& s = *impl_;
    if (auto* text = std::get_if<std::string>(&value); text && !is_valid_utf8(*text)) {
        // Bytes that are not UTF-8 (a file name from another system, say) would make the whole file unreadable.
        throw XlsxError("单元格 " + cell_ref(row, column) + " 的内容不是有效的 UTF-8 文本，无法写入表格。");
    }
    pugi::xml_node c = is_empty(value) ? s.cell_node(row, column) : s.ensure_cell(row, column);
    if (!c) return;
    s.touch();
    for (auto name : {"f", "v", "is"}) {
        while (auto node = child(c, name)) {
            if (std::string_view(name) == "f") {
                s.formulas_dropped = true;
                if (std::string_view(node.attribute("t").value()) == "shared") s.hand_over_shared_formula(c, node);
            }
            c.remove_child(node);
        }
    }
    c.remove_attribute("t");
    c.remove_attribute("cm");
    c.remove_attribute("vm");
    if (is_empty(value)) {
        // An unstyled empty cell carries nothing; a styled one stays so that the cell keeps its look.
        if (!c.attribute("s")) c.parent().remove_child(c);
        return;
    }
    if (auto* text = std::get_if<std::string>(&value)) {
        c.append_attribute("t") = "inlineStr";
        auto t = c.append_child(s.n("is").c_str()).append_child(s.n("t").c_str());
        std::string encoded = encode_escapes(*text);
        if (!encoded.empty() && (std::isspace(static_cast<unsigned char>(encoded.front())) ||
                                 std::isspace(static_cast<unsigned char>(encoded.back())))) {
            t.append_attribute("xml:space") = "preserve";
        }
        t.text().set(encoded.c_str());
    } else if (auto* b = std::get_if<bool>(&value)) {
        c.append_attribute("t") = "b";
        c.append_child(s.n("v").c_str()).text().set(*b ? "1" : "0");
    } else if (auto* i = std::get_if<std::int64_t>(&value)) {
        c.append_child(s.n("v").c_str()).text().set(std::to_string(*i).c_str());
    } else if (auto* d = std::get_if<double>(&value)) {
        c.append_child(s.n("v").c_str()).text().set(number_text(*d).c_str());
    } else if (auto* dt = std::get_if<DateTime>(&value)) {
        int xf = s.style_of(c);
        if (!s.book->xf_date(xf)) {
            auto found = s.book->date_xf.find(xf);
            int date_xf = found != s.book->date_xf.end() ? found->second : s.book->clone_xf(xf, [](pugi::xml_node x) {
                x.attribute("numFmtId") ? x.attribute("numFmtId").set_value(22)
                                        : x.append_attribute("numFmtId").set_value(22);
                x.remove_attribute("applyNumberFormat");
                x.append_attribute("applyNumberFormat") = 1;
            });
            s.book->date_xf[xf] = date_xf;
            c.attribute("s") ? c.attribute("s").set_value(date_xf) : c.append_attribute("s").set_value(date_xf);
        }
        c.append_child(s.n("v").c_str()).text().set(number_text(serial_from_date_time(*dt, s.book->date1904)).c_str());
    }
}

void Sheet::copy_style(int from_row, int from_column, int to_row, int to_column) {
    auto& s = *impl_;
    auto from = s.cell_node(from_row, from_column);
    auto style = from.attribute("s");
    auto to = style ? s.ensure_cell(to_row, to_column) : s.cell_node(to_row, to_column);
    if (!to) return;
    s.touch();
    to.remove_attribute("s");
    if (style) to.insert_attribute_after("s", to.attribute("r")).set_value(style.value());
    if (!style && !child(to, "v") && !child(to, "is") && !child(to, "f")) to.parent().remove_child(to);
}

bool Sheet::is_bold(int row, int column) const {
    auto& s = *impl_;
    int xf = s.style_of(s.cell_node(row, column));
    auto xfs = s.book->styles_list("cellXfs", false);
    int i = 0;
    pugi::xml_node x;
    for (auto c : xfs.children()) {
        if (is(c, "xf") && i++ == xf) {
            x = c;
            break;
        }
    }
    int font_id = x.attribute("fontId").as_int(0);
    i = 0;
    for (auto f : s.book->styles_list("fonts", false).children()) {
        if (is(f, "font") && i++ == font_id) {
            auto b = child(f, "b");
            if (!b) return false;
            std::string val = b.attribute("val").value();
            return val.empty() || val == "1" || val == "true";
        }
    }
    return false;
}

void Sheet::set_bold(int row, int column) {
    auto& s = *impl_;
    if (is_bold(row, column)) return;
    auto c = s.ensure_cell(row, column);
    int xf = s.style_of(c);
    auto found = s.book->bold_xf.find(xf);
    int bold = 0;
    if (found != s.book->bold_xf.end()) {
        bold = found->second;
    } else {
        auto& b = *s.book;
        auto fonts = b.styles_list("fonts", true);
        std::vector<pugi::xml_node> list;
        for (auto f : fonts.children()) {
            if (is(f, "font")) list.push_back(f);
        }
        int base_font = 0;
        auto xfs = b.styles_list("cellXfs", false);
        int i = 0;
        for (auto x : xfs.children()) {
            if (is(x, "xf") && i++ == xf) base_font = x.attribute("fontId").as_int(0);
        }
        pugi::xml_node font = base_font < static_cast<int>(list.size())
                                  ? fonts.append_copy(list[base_font])
                                  : fonts.append_child((prefix_of(fonts) + "font").c_str());
        while (auto old = child(font, "b")) font.remove_child(old);
        font.prepend_child((prefix_of(fonts) + "b").c_str());
        int font_index = static_cast<int>(list.size());
        fonts.attribute("count") ? fonts.attribute("count").set_value(font_index + 1)
                                 : fonts.append_attribute("count").set_value(font_index + 1);
        bold = b.clone_xf(xf, [font_index](pugi::xml_node x) {
            x.attribute("fontId") ? x.attribute("fontId").set_value(font_index)
                                  : x.append_attribute("fontId").set_value(font_index);
            x.remove_attribute("applyFont");
            x.append_attribute("applyFont") = 1;
        });
        b.bold_xf[xf] = bold;
    }
    s.touch();
    c.remove_attribute("s");
    c.insert_attribute_after("s", c.attribute("r")).set_value(bold);
}

std::string Sheet::frozen_pane() const {
    auto pane = child(child(child(impl_->root, "sheetViews"), "sheetView"), "pane");
    std::string_view state = pane.attribute("state").value();
    if (!pane || (state != "frozen" && state != "frozenSplit")) return {};
    if (auto tl = pane.attribute("topLeftCell")) return tl.value();
    int x = static_cast<int>(pane.attribute("xSplit").as_double(0)),
        y = static_cast<int>(pane.attribute("ySplit").as_double(0));
    return cell_ref(y + 1, x + 1);
}

void Sheet::freeze_panes(const std::string& top_left) {
    auto& s = *impl_;
    int row = 1, col = 1;
    if (!top_left.empty() && !parse_cell_ref(top_left, row, col)) return;
    s.touch();
    auto views = s.ensure_child("sheetViews");
    auto view = child(views, "sheetView");
    if (!view) {
        view = views.append_child(s.n("sheetView").c_str());
        view.append_attribute("workbookViewId") = 0;
    }
    while (auto old = child(view, "pane")) view.remove_child(old);
    while (auto old = child(view, "selection")) view.remove_child(old);
    if (row == 1 && col == 1) return;
    std::string active = row > 1 && col > 1 ? "bottomRight" : row > 1 ? "bottomLeft" : "topRight";
    auto pane = view.prepend_child(s.n("pane").c_str());
    if (col > 1) pane.append_attribute("xSplit") = col - 1;
    if (row > 1) pane.append_attribute("ySplit") = row - 1;
    pane.append_attribute("topLeftCell") = top_left.c_str();
    pane.append_attribute("activePane") = active.c_str();
    pane.append_attribute("state") = "frozen";
    auto sel = view.insert_child_after(s.n("selection").c_str(), pane);
    sel.append_attribute("pane") = active.c_str();
    sel.append_attribute("activeCell") = top_left.c_str();
    sel.append_attribute("sqref") = top_left.c_str();
}

std::string Sheet::auto_filter() const {
    return child(impl_->root, "autoFilter").attribute("ref").value();
}

void Sheet::set_auto_filter(const std::string& ref) {
    auto& s = *impl_;
    s.touch();
    auto af = s.ensure_child("autoFilter");
    af.attribute("ref") ? af.attribute("ref").set_value(ref.c_str())
                        : af.append_attribute("ref").set_value(ref.c_str());
}

std::optional<double> Sheet::column_width(int column) const {
    for (auto c : child(impl_->root, "cols").children()) {
        if (!is(c, "col")) continue;
        if (c.attribute("min").as_int() <= column && column <= c.attribute("max").as_int() && c.attribute("width")) {
            return c.attribute("width").as_double();
        }
    }
    return std::nullopt;
}

void Sheet::set_column_width(int column, double width) {
    auto& s = *impl_;
    s.touch();
    auto cols = s.ensure_child("cols");
    for (auto c : cols.children()) {
        if (!is(c, "col")) continue;
        int lo = c.attribute("min").as_int(), hi = c.attribute("max").as_int();
        if (column < lo || column > hi) continue;
        // Split a range so that only this column changes; its other settings (style, hidden) carry over.
        if (lo < column) {
            auto left = cols.insert_copy_before(c, c);
            left.attribute("max").set_value(column - 1);
        }
        if (hi > column) {
            auto right = cols.insert_copy_after(c, c);
            right.attribute("min").set_value(column + 1);
        }
        c.attribute("min").set_value(column);
        c.attribute("max").set_value(column);
        c.attribute("width") ? c.attribute("width").set_value(width) : c.append_attribute("width").set_value(width);
        c.remove_attribute("customWidth");
        c.append_attribute("customWidth") = 1;
        return;
    }
    pugi::xml_node before;
    for (auto c : cols.children()) {
        if (is(c, "col") && c.attribute("min").as_int() > column) {
            before = c;
            break;
        }
    }
    auto c = before ? cols.insert_child_before(s.n("col").c_str(), before) : cols.append_child(s.n("col").c_str());
    c.append_attribute("min") = column;
    c.append_attribute("max") = column;
    c.append_attribute("width") = width;
    c.append_attribute("customWidth") = 1;
}

std::vector<DataValidation> Sheet::data_validations() const {
    std::vector<DataValidation> out;
    for (auto dv : child(impl_->root, "dataValidations").children()) {
        if (!is(dv, "dataValidation")) continue;
        DataValidation v;
        v.sqref = dv.attribute("sqref").value();
        v.type = dv.attribute("type").value();
        v.formula1 = child(dv, "formula1").child_value();
        v.error_style = dv.attribute("errorStyle") ? dv.attribute("errorStyle").value() : "stop";
        v.error_title = dv.attribute("errorTitle").value();
        v.error = dv.attribute("error").value();
        v.allow_blank = dv.attribute("allowBlank").as_bool(false);
        v.show_error_message = dv.attribute("showErrorMessage").as_bool(false);
        v.show_input_message = dv.attribute("showInputMessage").as_bool(false);
        out.push_back(v);
    }
    return out;
}

void Sheet::clear_data_validations() {
    auto& s = *impl_;
    s.touch();
    while (auto dvs = child(s.root, "dataValidations")) s.root.remove_child(dvs);
    if (auto ext_list = child(s.root, "extLst")) {
        std::vector<pugi::xml_node> drop;
        for (auto ext : ext_list.children()) {
            if (child(ext, "dataValidations")) drop.push_back(ext);
        }
        for (auto e : drop) ext_list.remove_child(e);
        if (!child(ext_list, "ext")) s.root.remove_child(ext_list);
    }
}

void Sheet::add_data_validation(const DataValidation& v) {
    auto& s = *impl_;
    s.touch();
    auto dvs = s.ensure_child("dataValidations");
    auto dv = dvs.append_child(s.n("dataValidation").c_str());
    dv.append_attribute("type") = v.type.c_str();
    dv.append_attribute("errorStyle") = v.error_style.c_str();
    dv.append_attribute("allowBlank") = v.allow_blank ? 1 : 0;
    dv.append_attribute("showInputMessage") = v.show_input_message ? 1 : 0;
    dv.append_attribute("showErrorMessage") = v.show_error_message ? 1 : 0;
    if (!v.error_title.empty()) dv.append_attribute("errorTitle") = v.error_title.c_str();
    if (!v.error.empty()) dv.append_attribute("error") = v.error.c_str();
    dv.append_attribute("sqref") = v.sqref.c_str();
    dv.append_child(s.n("formula1").c_str()).text().set(v.formula1.c_str());
    int count = 0;
    for (auto c : dvs.children()) count += is(c, "dataValidation");
    dvs.remove_attribute("count");
    dvs.prepend_attribute("count") = count;
}

std::vector<Comment> Sheet::comments() const {
    std::vector<Comment> out;
    auto root = impl_->comments_doc.document_element();
    std::vector<std::string> authors;
    for (auto a : child(root, "authors").children()) {
        if (is(a, "author")) authors.push_back(a.child_value());
    }
    for (auto c : child(root, "commentList").children()) {
        if (!is(c, "comment")) continue;
        Comment k;
        k.ref = c.attribute("ref").value();
        auto id = c.attribute("authorId");
        if (id && id.as_uint() < authors.size()) k.author = authors[id.as_uint()];
        k.text = rich_text(child(c, "text"));
        out.push_back(k);
    }
    return out;
}

void Sheet::set_missing_comment_authors(const std::string& author) {
    auto& s = *impl_;
    auto root = s.comments_doc.document_element();
    if (!root) return;
    std::string p = prefix_of(root);
    auto authors_node = child(root, "authors");
    if (!authors_node) authors_node = root.prepend_child((p + "authors").c_str());
    std::vector<std::string> authors;
    for (auto a : authors_node.children()) {
        if (is(a, "author")) authors.push_back(a.child_value());
    }
    auto trimmed_empty = [](const std::string& t) { return t.find_first_not_of(" \t\r\n") == std::string::npos; };
    int target = -1;
    for (auto c : child(root, "commentList").children()) {
        if (!is(c, "comment")) continue;
        auto id = c.attribute("authorId");
        bool missing = !id || id.as_uint() >= authors.size() || trimmed_empty(authors[id.as_uint()]);
        if (!missing) continue;
        if (target < 0) {
            auto it = std::find(authors.begin(), authors.end(), author);
            if (it != authors.end()) {
                target = static_cast<int>(it - authors.begin());
            } else {
                authors_node.append_child((p + "author").c_str()).text().set(author.c_str());
                authors.push_back(author);
                target = static_cast<int>(authors.size() - 1);
            }
        }
        id ? id.set_value(target) : c.append_attribute("authorId").set_value(target);
        s.comments_dirty = true;
    }
}

namespace {

constexpr const char* VML_XML =
    R"(<xml xmlns:v="urn:schemas-microsoft-com:vml" xmlns:o="urn:schemas-microsoft-com:office:office" )"
    R"(xmlns:x="urn:schemas-microsoft-com:office:excel"><o:shapelayout v:ext="edit"><o:idmap v:ext="edit" data="1"/>)"
    R"(</o:shapelayout><v:shapetype id="_x0000_t202" coordsize="21600,21600" o:spt="202" )"
    R"(path="m,l,21600r21600,l21600,xe"><v:stroke joinstyle="miter"/><v:path gradientshapeok="t" )"
    R"(o:connecttype="rect"/></v:shapetype></xml>)";
constexpr const char* PACKAGE_RELS_NS = "http://schemas.openxmlformats.org/package/2006/relationships";

std::string unused_part(Workbook::Impl& b, const std::string& prefix, const std::string& extension) {
    for (int n = 1;; ++n) {
        std::string name = prefix + std::to_string(n) + extension;
        if (!b.find(name)) return name;
    }
}

// Target of `part` as written in a relationship of a part in `from_dir`.
std::string relative_target(const std::string& from_dir, const std::string& part) {
    std::string dir = from_dir, prefix;
    while (!dir.empty() && !part.starts_with(dir)) {
        dir.pop_back();
        dir = dir.substr(0, dir.rfind('/') == std::string::npos ? 0 : dir.rfind('/') + 1);
        prefix += "../";
    }
    return prefix + part.substr(dir.size());
}

}  // namespace

void Sheet::add_comment(const std::string& ref, const std::string& text, const std::string& author) {
    int row = 0, col = 0;
    if (!parse_cell_ref(ref, row, col)) return;
    auto& s = *impl_;
    auto& b = *s.book;
    if (s.comments_part.empty()) {
        // A sheet without notes: a comments part, its drawing, the sheet's relationships and the content types.
        s.comments_part = unused_part(b, dir_of(b.workbook_part) + "comments", ".xml");
        s.comments_doc.load_string((std::string(R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)") +
                                    "<comments xmlns=\"" + MAIN_NS + "\"><authors/><commentList/></comments>")
                                       .c_str(),
                                   PARSE_FLAGS);
        std::string rels_part = rels_path_of(b.sheet_part);
        pugi::xml_document rels;
        if (auto* e = b.find(rels_part)) {
            parse_part(rels, e->data, rels_part);
        } else {
            rels.load_string((std::string(R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)") +
                              "<Relationships xmlns=\"" + PACKAGE_RELS_NS + "\"/>")
                                 .c_str(),
                             PARSE_FLAGS);
        }
        auto rel_root = rels.document_element();
        auto add_rel = [&](const std::string& type, const std::string& part) {
            std::set<std::string> ids;
            for (auto r : rel_root.children()) ids.insert(r.attribute("Id").value());
            std::string id;
            for (int n = 1; id.empty() || ids.count(id); ++n) id = "rIdQv" + std::to_string(n);
            auto r = rel_root.append_child("Relationship");
            r.append_attribute("Id") = id.c_str();
            r.append_attribute("Type") = (std::string(REL_NS) + "/" + type).c_str();
            r.append_attribute("Target") = relative_target(dir_of(b.sheet_part), part).c_str();
            return id;
        };
        add_rel("comments", s.comments_part);
        auto types = b.content_types.document_element();
        auto o = types.append_child("Override");
        o.append_attribute("PartName") = ("/" + s.comments_part).c_str();
        o.append_attribute("ContentType") = "application/vnd.openxmlformats-officedocument.spreadsheetml.comments+xml";
        if (s.vml_part.empty()) {
            s.vml_part = unused_part(b, dir_of(b.workbook_part) + "drawings/vmlDrawing", ".vml");
            b.put(s.vml_part, VML_XML);
            std::string id = add_rel("vmlDrawing", s.vml_part);
            bool has_vml = false;
            for (auto d : types.children("Default"))
                has_vml = has_vml || std::string(d.attribute("Extension").value()) == "vml";
            if (!has_vml) {
                auto d = types.prepend_child("Default");
                d.append_attribute("Extension") = "vml";
                d.append_attribute("ContentType") = "application/vnd.openxmlformats-officedocument.vmlDrawing";
            }
            std::string r_prefix;
            for (auto a : s.root.attributes()) {
                std::string_view name = a.name();
                if (name.starts_with("xmlns:") && std::string_view(a.value()) == REL_NS) r_prefix = name.substr(6);
            }
            if (r_prefix.empty()) {
                r_prefix = "r";
                if (!s.root.attribute("xmlns:r")) s.root.append_attribute("xmlns:r") = REL_NS;
            }
            auto legacy = s.ensure_child("legacyDrawing");
            legacy.append_attribute((r_prefix + ":id").c_str()) = id.c_str();
        }
        b.content_types_dirty = true;
        b.put(rels_part, serialise(rels));
        s.touch();
    }
    auto root = s.comments_doc.document_element();
    std::string p = prefix_of(root);
    auto authors = child(root, "authors");
    if (!authors) authors = root.prepend_child((p + "authors").c_str());
    int author_id = 0, count = 0;
    bool found = false;
    for (auto a : authors.children()) {
        if (!is(a, "author")) continue;
        if (!found && author == a.child_value()) {
            author_id = count;
            found = true;
        }
        ++count;
    }
    if (!found) {
        authors.append_child((p + "author").c_str()).text().set(author.c_str());
        author_id = count;
    }
    auto list = child(root, "commentList");
    if (!list) list = root.append_child((p + "commentList").c_str());
    auto comment = list.append_child((p + "comment").c_str());
    comment.append_attribute("ref") = cell_ref(row, col).c_str();
    comment.append_attribute("authorId") = author_id;
    auto t = comment.append_child((p + "text").c_str()).append_child((p + "t").c_str());
    t.append_attribute("xml:space") = "preserve";
    t.text().set(encode_escapes(text).c_str());
    s.comments_dirty = true;

    // The drawing's note box; a drawing we cannot read keeps the note without a box rather than failing.
    if (auto* e = b.find(s.vml_part)) {
        pugi::xml_document vml;
        if (vml.load_buffer(e->data.data(), e->data.size(), PARSE_FLAGS)) {
            auto vroot = vml.document_element();
            for (auto shape : vroot.children("v:shape")) {
                std::string_view id = shape.attribute("id").value();
                auto pos = id.rfind("_s");
                if (pos != std::string_view::npos)
                    s.next_shape = std::max(s.next_shape, std::atoi(id.data() + pos + 2) + 1);
            }
            auto shape = vroot.append_child("v:shape");
            shape.append_attribute("id") = ("_x0000_s" + std::to_string(s.next_shape++)).c_str();
            shape.append_attribute("type") = "#_x0000_t202";
            shape.append_attribute("style") =
                "position:absolute;margin-left:59.25pt;margin-top:1.5pt;width:108pt;height:59.25pt;z-index:1;"
                "visibility:hidden";
            shape.append_attribute("fillcolor") = "#ffffe1";
            shape.append_attribute("o:insetmode") = "auto";
            shape.append_child("v:fill").append_attribute("color2") = "#ffffe1";
            auto shadow = shape.append_child("v:shadow");
            shadow.append_attribute("on") = "t";
            shadow.append_attribute("color") = "black";
            shadow.append_attribute("obscured") = "t";
            shape.append_child("v:path").append_attribute("o:connecttype") = "none";
            auto box = shape.append_child("v:textbox");
            box.append_attribute("style") = "mso-direction-alt:auto";
            box.append_child("div").append_attribute("style") = "text-align:left";
            auto data = shape.append_child("x:ClientData");
            data.append_attribute("ObjectType") = "Note";
            data.append_child("x:MoveWithCells");
            data.append_child("x:SizeWithCells");
            data.append_child("x:Anchor")
                .text()
                .set((std::to_string(col) + ", 15, " + std::to_string(row - 1) + ", 2, " + std::to_string(col + 2) +
                      ", 15, " + std::to_string(row + 3) + ", 16")
                         .c_str());
            data.append_child("x:AutoFill").text().set("False");
            data.append_child("x:Row").text().set(row - 1);
            data.append_child("x:Column").text().set(col - 1);
            b.put(s.vml_part, serialise(vml));
        }
    }
}

}  // namespace qv::xlsx
