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

}  // namespace qv
