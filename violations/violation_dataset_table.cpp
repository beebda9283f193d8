/*
 * Filters a set of rows held in memory and shows one page of the result in a QTableWidget. Data
 * runs one way: set_rows stores the rows, apply_filter turns them into a list of matching ids, and
 * render draws the slice of that list that belongs to the current page. The keyword box and the
 * page buttons lead back into these steps. Ids, not row positions, tie a drawn row to its data,
 * because each render builds the cells anew.
 */
#include "violations/violation_dataset_table.h"

#include <algorithm>
#include <map>

#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>

#include "console/readable_table.h"

namespace qv {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

// A page size below 1 is raised to 1. The handlers connected here and in pager() hold this, so the
// object must stay at its address while its widgets can still signal.
ViolationDatasetTable::ViolationDatasetTable(const QStringList& headers, int page_size, QWidget* parent)
    : page_size_(std::max(1, page_size)) {
    table = readable_table(new QTableWidget(0, headers.size() + 1, parent));
    table->setHorizontalHeaderLabels(QStringList{QStringLiteral("选择")} + headers);
    table->verticalHeader()->setVisible(false);
    table->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    keyword = new QLineEdit(parent);
    QObject::connect(keyword, &QLineEdit::returnPressed, table, [this] { apply_filter(); });
}

QHBoxLayout* ViolationDatasetTable::pager(QWidget* parent) {
    auto* row = new QHBoxLayout();
    auto* all = new QPushButton(QStringLiteral("全选本页"), parent);
    auto* none = new QPushButton(QStringLiteral("取消本页"), parent);
    previous = new QPushButton(QStringLiteral("上一页"), parent);
    next = new QPushButton(QStringLiteral("下一页"), parent);
    page_label = new QLabel(QStringLiteral("第 1 / 1 页 · 共 0 条"), parent);
    page_label->setAlignment(Qt::AlignCenter);
    page_label->setMinimumWidth(180);
    QObject::connect(all, &QPushButton::clicked, table, [this] { set_page_checks(Qt::Checked); });
    QObject::connect(none, &QPushButton::clicked, table, [this] { set_page_checks(Qt::Unchecked); });
    QObject::connect(previous, &QPushButton::clicked, table, [this] { change_page(-1); });
    QObject::connect(next, &QPushButton::clicked, table, [this] { change_page(1); });
    row->addWidget(all);
    row->addWidget(none);
    row->addStretch(1);
    row->addWidget(previous);
    row->addWidget(page_label);
    row->addWidget(next);
    return row;
}

// value_index counts from 0 in the row's values, so it is one less than the table column: index 0
// filters what column 1 shows. No signal is connected, so a new choice takes effect at the next
// apply_filter.
QComboBox* ViolationDatasetTable::add_filter(const QStringList& items, std::size_t value_index, QWidget* parent) {
    auto* choice = new QComboBox(parent);
    choice->addItems(items);
    filters.emplace_back(choice, value_index);
    return choice;
}

void ViolationDatasetTable::set_rows(std::vector<ViolationRow> rows) {
    rows_ = std::move(rows);
    apply_filter();
}

void ViolationDatasetTable::apply_filter() {
    // An empty text stands for no restriction. Item 0 is the "all" entry, so both index 0 and
    // index -1 (nothing chosen) give the empty text.
    std::vector<ViolationChoiceFilter> choices;
    for (const auto& [choice, index] : filters)
        choices.emplace_back(choice->currentIndex() > 0 ? choice->currentText().toStdString() : std::string(), index);
    filtered_ids_ = filter_violation_rows(rows_, keyword->text().toStdString(), choices);
    // A shorter result may not have the old page any more, so each filter run starts at the first
    // page.
    page_ = 0;
    render();
}

void ViolationDatasetTable::reset_filter() {
    keyword->clear();
    for (const auto& f : filters) f.first->setCurrentIndex(0);
    apply_filter();
}

void ViolationDatasetTable::render() {
    // The pointers lead into rows_, so rows_ must not change while the map is in use. Every
    // filtered id must belong to a row here, since at() throws for an unknown one.
    std::map<std::string, const ViolationRow*> by_id;
    for (const auto& r : rows_) by_id.emplace(r.id, &r);
    const auto view = violation_page(filtered_ids_.size(), page_, page_size_);
    // change_page adds its step without a bounds check; the page that violation_page settled on is
    // written back here, so the next step counts from the page shown.
    page_ = view.page;
    table->setRowCount(static_cast<int>(view.count));
    for (std::size_t i = 0; i < view.count; ++i) {
        const ViolationRow& row = *by_id.at(filtered_ids_[view.first + i]);
        const int r = static_cast<int>(i);
        auto* tick = new QTableWidgetItem();
        tick->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable | Qt::ItemIsSelectable);
        tick->setCheckState(Qt::Unchecked);
        tick->setData(Qt::UserRole, q(row.id));
        table->setItem(r, 0, tick);
        // Value c goes to column c + 1, because column 0 holds the tick. With seven headers there
        // are eight columns, so values 0 to 6 fill columns 1 to 7 and further values are left out.
        for (std::size_t c = 0; c < row.values.size() && c + 1 < static_cast<std::size_t>(table->columnCount()); ++c)
            table->setItem(r, static_cast<int>(c) + 1, read_only_item(q(row.values[c])));
    }
    // The label and buttons exist only after pager() was called; a table without a pager row still
    // renders.
    if (page_label)
        page_label->setText(QStringLiteral("第 %1 / %2 页 · 共 %3 条")
                                .arg(view.page + 1)
                                .arg(view.page_count)
                                .arg(filtered_ids_.size()));
    if (previous) previous->setEnabled(view.page > 0);
    if (next) next->setEnabled(view.page + 1 < view.page_count);
}

void ViolationDatasetTable::change_page(int delta) {
    page_ += delta;
    render();
}

void ViolationDatasetTable::set_page_checks(Qt::CheckState state) {
    for (int r = 0; r < table->rowCount(); ++r)
        if (auto* tick = table->item(r, 0)) tick->setCheckState(state);
}

std::vector<std::string> ViolationDatasetTable::ticked_ids() const {
    std::vector<std::string> ids;
    for (int r = 0; r < table->rowCount(); ++r) {
        auto* tick = table->item(r, 0);
        if (tick && tick->checkState() == Qt::Checked) ids.push_back(tick->data(Qt::UserRole).toString().toStdString());
    }
    return ids;
}

}  // namespace qv
