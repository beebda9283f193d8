#include "core/xlsx/sheet_values.h"

#include <algorithm>
#include <optional>

#include "core/xlsx/sheet_scan.h"

namespace qv::xlsx {

SheetValues::SheetValues() = default;
SheetValues::SheetValues(SheetValues&&) noexcept = default;
SheetValues& SheetValues::operator=(SheetValues&&) noexcept = default;
SheetValues::~SheetValues() = default;

SheetValues SheetValues::open(const std::filesystem::path& path) {
    SheetValues out;
    std::optional<ScannedSheet> scanned;
    auto workbook = Workbook::open(path, &scanned);
    if (scanned) {
        out.scanned_ = std::make_unique<ScannedSheet>(std::move(*scanned));
    } else {
        out.tree_ = std::make_unique<Workbook>(std::move(workbook));
    }
    return out;
}

int SheetValues::max_column() const {
    if (tree_) return tree_->active_sheet().max_column();
    // Rows and their cells are in increasing order: a row's last cell has its largest column.
    int m = 0;
    for (const auto& row : scanned_->rows) {
        if (row.end_cell > row.first_cell) m = std::max<int>(m, scanned_->cells[row.end_cell - 1].column);
    }
    return m;
}

std::vector<CellValue> SheetValues::row_values(int row, int columns) const {
    if (tree_) return tree_->active_sheet().row_values(row, columns);
    std::vector<CellValue> out(static_cast<size_t>(std::max(columns, 0)));
    const auto& rows = scanned_->rows;
    auto it = std::lower_bound(rows.begin(), rows.end(), row, [](const auto& r, int n) { return r.number < n; });
    if (it != rows.end() && it->number == row)
        fill_scanned_row(static_cast<size_t>(it - rows.begin()), row, columns, out);
    return out;
}

size_t SheetValues::scanned_rows() const {
    return scanned_->rows.size();
}

int SheetValues::fill_scanned_row(size_t index, int first_row, int columns, std::vector<CellValue>& out) const {
    const auto& row = scanned_->rows[index];
    if (row.number < first_row || row.end_cell == row.first_cell) return 0;
    out.clear();
    out.resize(static_cast<size_t>(std::max(columns, 0)));
    for (auto i = row.first_cell; i < row.end_cell; ++i) {
        const auto& cell = scanned_->cells[i];
        if (cell.column > columns) break;
        out[static_cast<size_t>(cell.column - 1)] = scanned_->value(cell);
    }
    return row.number;
}

}  // namespace qv::xlsx
