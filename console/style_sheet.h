#pragma once
// The one application style sheet. Widgets take their look from their object names: "root", "sidebar", "nav",
// "topbar", "card", "title", "muted", "primary", "danger".
#include <filesystem>

#include <QString>

namespace qv {

// The sheet with the combo-box arrow pointing at `arrow_image` (forward slashes, absolute).
QString build_style_sheet(const std::filesystem::path& arrow_image);
// The sheet for this install folder ("assets/combo_down_arrow.xpm").
QString STYLE();

}  // namespace qv
