#pragma once
// The one application style sheet. Widgets take their look from their object names: "root", "sidebar", "nav",
// "topbar", "card", "title", "muted", "primary", "danger".
#include <array>
#include <filesystem>
#include <functional>

#include <QString>

class QFrame;
class QLabel;
class QPushButton;
class QWidget;

namespace qv {

// The font families the sheet asks for, in order. The first is seldom installed on Linux.
inline constexpr std::array<const char*, 3> SHEET_FONT_FAMILIES = {"Microsoft YaHei UI", "Noto Sans CJK SC",
                                                                   "Noto Sans SC"};

// The sheet's font-family value: the first of SHEET_FONT_FAMILIES that is `installed`, named alone, or all of them
// and then sans-serif when none is. For a family that is not installed the toolkit searches every font for the
// closest one, for each size and weight of the sheet, and a list makes it gather fallback fonts before any
// character needs one; all of it before the first window shows. The first installed family of the list is where
// that search ends, so the text looks the same.
QString sheet_font_families(const std::function<bool(const char* family)>& installed);
// Whether the font configuration has a font of this family (under any of its names).
bool font_family_installed(const char* family);

// The sheet with the combo-box arrow pointing at `arrow_image` (forward slashes, absolute) and the given
// font-family value; without one, with every family of SHEET_FONT_FAMILIES.
QString build_style_sheet(const std::filesystem::path& arrow_image, const QString& font_families);
QString build_style_sheet(const std::filesystem::path& arrow_image);
// The sheet for this install folder ("assets/combo_down_arrow.xpm") and its installed fonts.
QString STYLE();

// A frame in the "card" style, and a label whose object name picks its style class.
QFrame* card_frame(QWidget* parent);
QLabel* named_label(const QString& text, const char* object_name, QWidget* parent);
// A button whose object name picks its style class ("primary", "danger"); none keeps the plain style.
QPushButton* styled_button(const QString& text, const char* object_name, QWidget* parent);

}  // namespace qv
