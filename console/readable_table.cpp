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
    item->setFlags(item->flags() & ~Qt::ItemIsEditable);
    return item;
}

}  // namespace qv
