#pragma once
#include <QTableWidget>

namespace qv {

// Gives a table the console's common metrics (rows 60 px, header at least 54 px, no word wrap); returns it.
QTableWidget* readable_table(QTableWidget* table);

// A cell that shows a text the operator cannot edit.
QTableWidgetItem* read_only_item(const QString& text);

}  // namespace qv
