/*
 * Keeps the page position for a list shown in pages and lets the operator move through it. The
 * owner supplies the number of items through set_total and reads current_page and page_size;
 * changed() is emitted only when the operator picks another size or steps to another page. Calls
 * made by the owner are silent, so reloading a list in answer to changed() cannot start a loop.
 */
#include "console/pagination_bar.h"

#include <algorithm>

#include <QHBoxLayout>

namespace qv {

PaginationBar::PaginationBar(int default_size, const std::vector<int>& page_sizes, QWidget* parent)
    : QWidget(parent), page_size(std::max(0, default_size)) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 4, 0, 0);
    layout->setSpacing(8);
    layout->addStretch();

    total_label = new QLabel(QStringLiteral("共 0 条"), this);
    size_combo = new QComboBox(this);
    for (int size : page_sizes) {
        // The size travels as item data, apart from its caption; 0 stands for everything on one
        // page.
        size_combo->addItem(size == 0 ? QStringLiteral("全部") : QStringLiteral("%1 条/页").arg(size), size);
    }
    const int default_index = size_combo->findData(default_size);
    if (default_index >= 0) size_combo->setCurrentIndex(default_index);
    previous_button = new QPushButton(QStringLiteral("上一页"), this);
    page_label = new QLabel(QStringLiteral("第 1 / 1 页"), this);
    next_button = new QPushButton(QStringLiteral("下一页"), this);

    for (QWidget* w : {static_cast<QWidget*>(total_label), static_cast<QWidget*>(size_combo),
                       static_cast<QWidget*>(previous_button), static_cast<QWidget*>(page_label),
                       static_cast<QWidget*>(next_button)}) {
        layout->addWidget(w);
    }
    // Connected after the default is selected: building the bar is not an operator's choice.
    connect(size_combo, QOverload<int>::of(&QComboBox::activated), this, &PaginationBar::size_chosen);
    connect(previous_button, &QPushButton::clicked, this, [this] { step(-1); });
    connect(next_button, &QPushButton::clicked, this, [this] { step(1); });
    update_labels();
}

int PaginationBar::page_count() const {
    if (page_size <= 0) return 1;
    // Rounds up: at 20 per page, 101 items give 120 / 20 = 6 pages and 100 give 119 / 20 = 5. No
    // items still count as one page.
    return std::max(1, (total_items + page_size - 1) / page_size);
}

void PaginationBar::set_total(int total) {
    total_items = std::max(0, total);
    // Pulls the page back when the list shrinks: on page 6 at 20 per page, a new total of 45
    // leaves page 3.
    current_page = std::clamp(current_page, 1, page_count());
    update_labels();
}

void PaginationBar::reset() {
    current_page = 1;
    update_labels();
}

void PaginationBar::size_chosen(int index) {
    const QVariant data = size_combo->itemData(index);
    const int chosen = data.isValid() ? std::max(0, data.toInt()) : 0;
    // Choosing the size already shown is no change: the page stays where it is.
    if (chosen == page_size) return;
    page_size = chosen;
    current_page = 1;
    update_labels();
    emit changed();
}

void PaginationBar::step(int delta) {
    const int target = std::clamp(current_page + delta, 1, page_count());
    // At either end the clamp returns the current page, and nothing is emitted.
    if (target == current_page) return;
    current_page = target;
    update_labels();
    emit changed();
}

// Must follow each change of the total, page or size, since the labels and buttons are not updated
// otherwise.
void PaginationBar::update_labels() {
    total_label->setText(QStringLiteral("共 %1 条").arg(total_items));
    page_label->setText(QStringLiteral("第 %1 / %2 页").arg(current_page).arg(page_count()));
    previous_button->setEnabled(current_page > 1);
    next_button->setEnabled(current_page < page_count());
}

}  // namespace qv
