/*
 * Builds the application's style sheet text and a few widgets whose object names its selectors
 * match. The sheet is a raw template with two placeholders, which build_style_sheet fills with the
 * arrow image's path and a font-family value. That value comes from sheet_font_families, which
 * asks a predicate given by the caller about the candidate families, so it can be worked out
 * without touching fontconfig; STYLE passes the predicate that walks the loaded fonts. The widget
 * helpers set no colours or sizes themselves: they give a name, and the sheet does the rest.
 */
#include "console/style_sheet.h"

#include <fontconfig/fontconfig.h>

#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QStringList>

#include "console/app_constants.h"

namespace qv {

namespace {

// Accent #ff5954; its hover tints #ff7772, #e74f4a, #fff1f0, #ffb5b1.
// A bordered spin box gets no arrows from the toolkit once its buttons carry a background or border of their
// own, so its buttons are only placed here and the platform style draws them with their arrows. The date edit's
// calendar button is drawn like the combo box's.
constexpr const char* STYLE_TEMPLATE = R"(
* { font-family: __FONT_FAMILIES__; font-size: 18px; color: #273043; }
QMainWindow, QWidget#root { background: #f4f6fa; }
QFrame#sidebar { background: #171b27; border: none; }
QPushButton#nav { color: #aeb7c9; font-size: 18px; border: none; background: transparent; text-align: left; padding: 13px 16px; border-radius: 8px; }
QPushButton#nav:hover { background: #222838; color: white; }
QPushButton#nav:checked { background: #ff5954; color: white; font-weight: 600; }
QFrame#topbar, QFrame#card { background: white; border: 1px solid #e2e6ed; border-radius: 12px; }
QLabel#title { font-size: 20px; font-weight: 700; }
QLabel#muted { color: #7f899b; font-size: 18px; }
QPushButton { min-height: 48px; padding: 0 16px; border: 1px solid #dce1e9; border-radius: 8px; background: white; }
QPushButton:hover { border-color: #ff7772; color: #e74f4a; }
QPushButton#primary { color: white; background: #ff5954; border: none; font-weight: 600; }
QPushButton#danger { color: #e4514c; background: #fff2f1; border-color: #ffd2cf; }
QLineEdit, QComboBox, QSpinBox, QDateEdit, QTextEdit, QPlainTextEdit { min-height: 46px; background: white; border: 1px solid #dce1e9; border-radius: 7px; padding: 7px 10px; }
QComboBox { min-width: 124px; padding: 7px 52px 7px 10px; }
QComboBox::drop-down { subcontrol-origin: padding; subcontrol-position: top right; width: 46px; border-left: 1px solid #dce1e9; border-top-right-radius: 7px; border-bottom-right-radius: 7px; background: #f7f8fa; }
QComboBox::down-arrow { image: url("__COMBO_DOWN_ARROW__"); width: 18px; height: 12px; }
QComboBox::drop-down:hover { background: #fff1f0; border-left-color: #ffb5b1; }
QComboBox QAbstractItemView::item { min-height: 48px; padding: 4px 10px; }
QSpinBox { padding-right: 40px; }
QSpinBox::up-button { subcontrol-origin: padding; subcontrol-position: top right; width: 34px; }
QSpinBox::down-button { subcontrol-origin: padding; subcontrol-position: bottom right; width: 34px; }
QDateEdit { padding-right: 52px; }
QDateEdit::drop-down { subcontrol-origin: padding; subcontrol-position: top right; width: 46px; border-left: 1px solid #dce1e9; border-top-right-radius: 7px; border-bottom-right-radius: 7px; background: #f7f8fa; }
QDateEdit::down-arrow { image: url("__COMBO_DOWN_ARROW__"); width: 18px; height: 12px; }
QDateEdit::drop-down:hover { background: #fff1f0; border-left-color: #ffb5b1; }
QTableWidget { font-size: 18px; background: white; border: 1px solid #e2e6ed; border-radius: 8px; gridline-color: #edf0f4; selection-background-color: #fff1f0; selection-color: #273043; }
QTableWidget::item { padding: 9px 8px; }
QHeaderView::section { font-size: 18px; min-height: 52px; background: #f7f8fa; color: #657086; border: none; border-bottom: 1px solid #e2e6ed; padding: 9px 8px; }
QCheckBox::indicator { width: 24px; height: 24px; }
QGroupBox { background: white; border: 1px solid #e2e6ed; border-radius: 10px; margin-top: 14px; padding: 18px 12px 12px; font-weight: 600; }
QGroupBox::title { subcontrol-origin: margin; left: 14px; padding: 0 5px; }
)";

}  // namespace

// Candidates are tried in the order of SHEET_FONT_FAMILIES and the first hit ends the search. With
// only the second and third installed, the result is "Noto Sans CJK SC" in its double quotes and
// nothing else.
QString sheet_font_families(const std::function<bool(const char* family)>& installed) {
    for (const char* family : SHEET_FONT_FAMILIES) {
        // The family names contain spaces, so the quotes are part of the value and keep each name
        // together in the sheet.
        if (installed(family)) return QStringLiteral("\"%1\"").arg(QString::fromUtf8(family));
    }
    QStringList all;
    for (const char* family : SHEET_FONT_FAMILIES) all << QStringLiteral("\"%1\"").arg(QString::fromUtf8(family));
    // sans-serif stays without quotes because it is a generic family keyword of the style
    // language, not the name of a font.
    return all.join(QStringLiteral(", ")) + QStringLiteral(", sans-serif");
}

// The comparison ignores case but needs the full name: a family whose name merely begins with the
// wanted one does not count.
bool font_family_installed(const char* family) {
    // The loaded font set read directly: a listing query costs more than this whole walk.
    const auto* wanted = reinterpret_cast<const FcChar8*>(family);
    for (const FcSetName set : {FcSetSystem, FcSetApplication}) {
        // A null configuration stands for fontconfig's current one. The returned set can itself be
        // null, for instance when the program has added no fonts of its own, so the loop below
        // tests it before reading nfont.
        const FcFontSet* fonts = FcConfigGetFonts(nullptr, set);
        for (int i = 0; fonts && i < fonts->nfont; ++i) {
            FcChar8* name = nullptr;
            // One font can carry several family names, such as a localized one beside the English
            // one, so n goes up until fontconfig reports no further match. The name still belongs
            // to the pattern and must not be freed here.
            for (int n = 0; FcPatternGetString(fonts->fonts[i], FC_FAMILY, n, &name) == FcResultMatch; ++n) {
                if (FcStrCmpIgnoreCase(name, wanted) == 0) return true;
            }
        }
    }
    return false;
}

// Works on a fresh copy of the template, so calls do not affect each other. The font value goes in
// exactly as given and must already be valid for the sheet, quotes included.
QString build_style_sheet(const std::filesystem::path& arrow_image, const QString& font_families) {
    QString sheet = QString::fromUtf8(STYLE_TEMPLATE);
    // A relative path is resolved against the current working directory, and nothing here checks
    // that the image exists.
    QString arrow = QString::fromStdString(std::filesystem::absolute(arrow_image).generic_string());
    // Replaces each occurrence: the combo box and the date edit both draw this arrow.
    sheet.replace(QStringLiteral("__COMBO_DOWN_ARROW__"), arrow);
    sheet.replace(QStringLiteral("__FONT_FAMILIES__"), font_families);
    return sheet;
}

// A predicate that answers false for each family leads sheet_font_families to its full list, so
// this result does not depend on the fonts of the machine.
QString build_style_sheet(const std::filesystem::path& arrow_image) {
    return build_style_sheet(arrow_image, sheet_font_families([](const char*) { return false; }));
}

// Nothing is cached: each call walks the fonts and builds the text again.
QString STYLE() {
    return build_style_sheet(combo_down_arrow_file(), sheet_font_families(font_family_installed));
}

// A given parent owns the frame through Qt's object tree; with a null parent the caller has to
// delete it. The same holds for the label and the button below.
QFrame* card_frame(QWidget* parent) {
    auto* card = new QFrame(parent);
    card->setObjectName(QStringLiteral("card"));
    return card;
}

// The name must match a selector in the template, such as "title" or "muted"; with another name
// the label gets just the general font rule.
QLabel* named_label(const QString& text, const char* object_name, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(QString::fromLatin1(object_name));
    return label;
}

QPushButton* styled_button(const QString& text, const char* object_name, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    // A null name would match no "#" selector anyway, so the button is left unnamed and takes the
    // plain QPushButton rules.
    if (object_name) button->setObjectName(QString::fromLatin1(object_name));
    return button;
}

}  // namespace qv
