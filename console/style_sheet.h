#pragma once
// The one application style sheet. Widgets take their look from their object names: "root", "sidebar", "nav",
// "topbar", "card", "title", "muted", "primary", "danger".
#include <filesystem>

#include <QString>

class QFrame;
class QLabel;
class QPushButton;
class QWidget;

namespace qv {

// The sheet with the combo-box arrow pointing at `arrow_image` (forward slashes, absolute).
QString build_style_sheet(const std::filesystem::path& arrow_image);
// The sheet for this install folder ("assets/combo_down_arrow.xpm").
QString STYLE();

// A frame in the "card" style, and a label whose object name picks its style class.
QFrame* card_frame(QWidget* parent);
QLabel* named_label(const QString& text, const char* object_name, QWidget* parent);
// A button whose object name picks its style class ("primary", "danger"); none keeps the plain style.
QPushButton* styled_button(const QString& text, const char* object_name, QWidget* parent);

}  // namespace qv
