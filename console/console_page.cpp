#include "console/console_page.h"

#include <QLabel>
#include <QVBoxLayout>

#include "console/main_window.h"

namespace qv {

QWidget* TitlePage::build(MainWindow& window) {
    auto [page, layout] = window.page_container();
    auto* card = new QFrame(page);
    card->setObjectName(QStringLiteral("card"));
    auto* card_layout = new QVBoxLayout(card);
    card_layout->setContentsMargins(24, 24, 24, 24);
    auto* title = new QLabel(title_, card);
    title->setObjectName(QStringLiteral("title"));
    card_layout->addWidget(title);
    card_layout->addStretch(1);
    layout->addWidget(card, 1);
    return page;
}

}  // namespace qv
