#pragma once
// Our own .xlsx reader and editor. A workbook is opened whole; only the active sheet is parsed for editing, and a
// save rewrites only the parts that changed (that sheet, the styles, its comments, the workbook list), so styles,
// validations, comments, drawings and other sheets that an edit does not touch reach the new file unchanged.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/xlsx/cell_value.h"
#include "core/xlsx/zip_archive.h"

namespace pugi {
class xml_node;
}

namespace qv::xlsx {

struct DataValidation {
    std::string sqref;
    std::string type = "list";
    std::string formula1;  // for a list: the quoted literal, e.g. "\"a,b\"" as the file holds it
    std::string error_style = "stop";
    std::string error_title;
    std::string error;
    bool allow_blank = true;
    bool show_error_message = true;
    bool show_input_message = true;
};

struct Comment {
    std::string ref;
    std::string author;
    std::string text;
};

class Workbook;
class SheetValues;
struct ScannedSheet;

// The active sheet of a workbook. Rows and columns count from 1.
class Sheet {
public:
    ~Sheet();
    Sheet(const Sheet&) = delete;
    Sheet& operator=(const Sheet&) = delete;

    std::string title() const;
    // Last row / column holding a cell element (a styled empty cell counts, as in spreadsheet programs); 0 if none.
    int max_row() const;
    int max_column() const;

    // The stored value; a formula cell gives its last calculated result.
    CellValue value(int row, int column) const;
    bool has_formula(int row, int column) const;
    // Values of columns 1..columns of one row, in one pass.
    std::vector<CellValue> row_values(int row, int columns) const;
    // Calls fn(row, values) for every row from first_row on that holds at least one cell, with columns 1..columns;
    // fn may move the values out.
    template <class Fn>
    void for_each_row(int first_row, int columns, Fn&& fn) const;

    // Writes a value, dropping any formula there; the cell keeps its style. Empty removes the value.
    void set_value(int row, int column, const CellValue& value);
    // Gives the target cell the source cell's style (font, fill, border, number format, alignment, protection).
    void copy_style(int from_row, int from_column, int to_row, int to_column);
    // Makes the cell's font bold, keeping its other font settings.
    void set_bold(int row, int column);
    bool is_bold(int row, int column) const;

    // Top-left cell of the scrolling part ("A2" freezes row 1); "" when nothing is frozen.
    std::string frozen_pane() const;
    void freeze_panes(const std::string& top_left);
    std::string auto_filter() const;
    void set_auto_filter(const std::string& ref);
    std::optional<double> column_width(int column) const;
    void set_column_width(int column, double width);

    std::vector<DataValidation> data_validations() const;
    // Removes every validation of the sheet, the extended-list ones included.
    void clear_data_validations();
    void add_data_validation(const DataValidation& validation);

    std::vector<Comment> comments() const;
    // Gives every comment without an author the author `author`.
    void set_missing_comment_authors(const std::string& author);
    // Adds a note to a cell (with the drawing that spreadsheet programs need to show it).
    void add_comment(const std::string& ref, const std::string& text, const std::string& author);

    struct Impl;

private:
    friend class Workbook;
    explicit Sheet(std::unique_ptr<Impl> impl);
    // The row elements in row order; fill_row_element reads one into a vector the caller keeps (so that a pass
    // over every row allocates it once) and gives its row number, or 0 for a row before first_row or without
    // cells.
    size_t row_elements() const;
    int fill_row_element(size_t index, int first_row, int columns, std::vector<CellValue>& out) const;
    // row_values into a vector the caller keeps.
    void fill_row_values(int row, int columns, std::vector<CellValue>& out) const;
    void fill_row_values(const pugi::xml_node& row, int columns, std::vector<CellValue>& out) const;
    std::unique_ptr<Impl> impl_;
};

class Workbook {
public:
    // Opens an existing workbook; throws XlsxError (missing file, not a workbook, broken parts).
    static Workbook open(const std::filesystem::path& path);
    // A new workbook with one empty sheet.
    static Workbook create(const std::string& sheet_title = "Sheet");

    Workbook(Workbook&&) noexcept;
    Workbook& operator=(Workbook&&) noexcept;
    ~Workbook();

    Sheet& active_sheet();
    std::vector<std::string> sheet_names() const;
    // Writes the workbook to `path`, replacing a file there. The workbook stays usable.
    void save(const std::filesystem::path& path);
    // The whole workbook file as bytes (for an atomic replace by the caller).
    std::string to_bytes();

    struct Impl;

private:
    friend class SheetValues;
    // With `scanned`, the active sheet's values are read into it without a tree when the sheet allows; the
    // workbook returned then has no sheet tree and serves only to be dropped.
    static Workbook open(const std::filesystem::path& path, std::optional<ScannedSheet>* scanned);
    explicit Workbook(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

template <class Fn>
void Sheet::for_each_row(int first_row, int columns, Fn&& fn) const {
    std::vector<CellValue> values;
    const size_t rows = row_elements();
    for (size_t i = 0; i < rows; ++i) {
        if (int row = fill_row_element(i, first_row, columns, values)) fn(row, values);
    }
}

}  // namespace qv::xlsx
