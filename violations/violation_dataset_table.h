#pragma once
// One paged, filtered table of the violation monitor's history tabs: the rows in memory, a keyword and choice
// filters, fixed pages with a pager row, and tick cells (column 0, holding the row's id) that live only on the
// page shown.
#include <string>
#include <utility>
#include <vector>

#include <Qt>
#include <QStringList>

#include "violations/engine/violation_datasets.h"

class QComboBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;
class QWidget;

namespace qv {

class ViolationDatasetTable {
public:
    // `headers`: the texts of columns 1 onwards (column 0 is "选择").
    ViolationDatasetTable(const QStringList& headers, int page_size, QWidget* parent);

    QTableWidget* table = nullptr;
    QLineEdit* keyword = nullptr;
    QLabel* page_label = nullptr;
    QPushButton* previous = nullptr;
    QPushButton* next = nullptr;
    std::vector<std::pair<QComboBox*, std::size_t>> filters;  // (choice, index into the values)

    // The row "全选本页", "取消本页", stretch, "上一页", page label, "下一页"; made once.
    QHBoxLayout* pager(QWidget* parent);
    // The choice's first item stands for every row.
    QComboBox* add_filter(const QStringList& items, std::size_t value_index, QWidget* parent);

    // Replaces the rows, returns to the first page and filters again (keyword and choices stay).
    void set_rows(std::vector<ViolationRow> rows);
    void apply_filter();
    void reset_filter();
    void render();
    void change_page(int delta);
    void set_page_checks(Qt::CheckState state);
    // Ids of the ticked rows of the page shown.
    std::vector<std::string> ticked_ids() const;

    const std::vector<ViolationRow>& rows() const { return rows_; }
    const std::vector<std::string>& filtered_ids() const { return filtered_ids_; }
    int page() const { return page_; }

private:
    std::vector<ViolationRow> rows_;
    std::vector<std::string> filtered_ids_;
    int page_ = 0;
    int page_size_;
};

}  // namespace qv
