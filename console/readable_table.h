#pragma once
#include <QPushButton>
#include <QTableWidget>

namespace qv {

// Gives a table the console's common metrics (rows 60 px, header at least 54 px, no word wrap); returns it.
QTableWidget* readable_table(QTableWidget* table);

// A cell that shows a text the operator cannot edit.
QTableWidgetItem* read_only_item(const QString& text);

// A button for a table row's action cell: a fixed height that fits the row, in place of the sheet's 48 px.
QPushButton* cell_button(const QString& text, QWidget* parent, int height, int min_width);

}  // namespace qv
