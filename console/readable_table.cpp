/*
 * Helpers that give tables common row and header sizes, cells that cannot be edited and compact
 * row buttons.
 */
#include "console/readable_table.h"

#include <QHeaderView>

namespace qv {

QTableWidget* readable_table(QTableWidget* table) {
    table->verticalHeader()->setDefaultSectionSize(60);
    table->verticalHeader()->setMinimumSectionSize(60);
    table->horizontalHeader()->setMinimumHeight(54);
    table->setWordWrap(false);
    return table;
}

QTableWidgetItem* read_only_item(const QString& text) {
    auto* item = new QTableWidgetItem(text);
    // Clears just the edit flag, so the cell can still be selected.
    item->setFlags(item->flags() & ~Qt::ItemIsEditable);
    return item;
}

QPushButton* cell_button(const QString& text, QWidget* parent, int height, int min_width) {
    auto* button = new QPushButton(text, parent);
    // The button's own sheet must lift the minimum height first, or it would override the fixed
    // height.
    button->setStyleSheet(QStringLiteral("QPushButton{min-height:0px;padding:0 10px;}"));
    button->setFixedHeight(height);
    button->setMinimumWidth(min_width);
    return button;
}

}  // namespace qv
