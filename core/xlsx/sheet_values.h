#pragma once
// The values of a workbook's active sheet for a caller that only reads them (the task rows of a workbook): the
// same rows and values, and the same refusals, as Workbook::open and its active sheet give, without the document
// tree that an edit needs whenever the sheet is in the plain shape that spreadsheet writers produce.
#include <filesystem>
#include <memory>
#include <vector>

#include "core/xlsx/cell_value.h"
#include "core/xlsx/workbook.h"

namespace qv::xlsx {

struct ScannedSheet;

class SheetValues {
public:
    // Throws XlsxError as Workbook::open does.
    static SheetValues open(const std::filesystem::path& path);
    SheetValues(SheetValues&&) noexcept;
    SheetValues& operator=(SheetValues&&) noexcept;
    ~SheetValues();

    // As Sheet's functions of the same names.
    int max_column() const;
    std::vector<CellValue> row_values(int row, int columns) const;
    template <class Fn>
    void for_each_row(int first_row, int columns, Fn&& fn) const;

private:
    SheetValues();
    size_t scanned_rows() const;
    int fill_scanned_row(size_t index, int first_row, int columns, std::vector<CellValue>& out) const;
    std::unique_ptr<ScannedSheet> scanned_;
    std::unique_ptr<Workbook> tree_;  // when the sheet had to be read as a tree
};

template <class Fn>
void SheetValues::for_each_row(int first_row, int columns, Fn&& fn) const {
    if (tree_) return tree_->active_sheet().for_each_row(first_row, columns, std::forward<Fn>(fn));
    std::vector<CellValue> values;
    const size_t rows = scanned_rows();
    for (size_t i = 0; i < rows; ++i) {
        if (int row = fill_scanned_row(i, first_row, columns, values)) fn(row, values);
    }
}

}  // namespace qv::xlsx
