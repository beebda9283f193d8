/*
 * Builds a page's intro block, styles choice buttons and looks controls up by their spec_name
 * property, which leaves the object name free for values such as "title" and "muted" that several
 * labels share.
 */
#include "tasks/wizard_widgets.h"

#include <QAbstractButton>
#include <QLabel>
#include <QVBoxLayout>
#include <QVariant>

namespace qv {

QVBoxLayout* section_intro(QWidget* page, const QString& title_text, const QString& description) {
    auto* layout = new QVBoxLayout(page);
    auto* title = new QLabel(title_text, page);
    title->setObjectName(QStringLiteral("title"));
    auto* text = new QLabel(description, page);
    text->setObjectName(QStringLiteral("muted"));
    text->setWordWrap(true);
    layout->addWidget(title);
    layout->addWidget(text);
    return layout;
}

void style_choice_card(QAbstractButton* button, int radius, const char* padding) {
    // The selectors name QRadioButton, so another kind of button gets no card look. The padding is
    // a style sheet value with its units.
    button->setStyleSheet(QStringLiteral("QRadioButton { background: white; border: 2px solid #dfe5ef; border-radius: %1px;"
                                         " padding: %2; min-height: 42px; font-weight: 600; }"
                                         "QRadioButton:checked { border-color: #ff5954; background: #fff4f3; color: #c93631; }"
                                         "QRadioButton::indicator { width: 20px; height: 20px; }")
                              .arg(radius)
                              .arg(QString::fromUtf8(padding)));
}

QWidget* find_named(QWidget* root, const QString& name) {
    // Searches all levels below root but not root itself; with duplicate names the first one found
    // wins.
    for (auto* child : root->findChildren<QWidget*>()) {
        if (child->property("spec_name").toString() == name) return child;
    }
    return nullptr;
}

}  // namespace qv
