#pragma once
// Small builders the wizard's steps share: the name tests find a control by, the intro block of a step page and
// the card look of a choice button.
#include <QString>

class QAbstractButton;
class QLabel;
class QVBoxLayout;
class QWidget;

namespace qv {

// Tags a control with the name the wizard's record and tests know it by; returns it.
template <typename W>
W* named(W* widget, const char* name) {
    widget->setProperty("spec_name", QString::fromUtf8(name));
    return widget;
}

// A page with a title and a muted description on top; the layout is the page's.
QVBoxLayout* section_intro(QWidget* page, const QString& title_text, const QString& description);

// The red-bordered card look of the source and copywriting-mode choices.
void style_choice_card(QAbstractButton* button, int radius, const char* padding);

// Finds the control tagged `name` below `root` (null when none).
QWidget* find_named(QWidget* root, const QString& name);

}  // namespace qv
