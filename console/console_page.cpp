/*
 * Fills the host's empty page with a single card that carries the title at its top.
 */
#include "console/console_page.h"

#include <QFrame>
#include <QLabel>
#include <QVBoxLayout>

namespace qv {

QWidget* TitlePage::build(PageHost& host) {
    auto [page, layout] = host.page_container();
    auto* card = new QFrame(page);
    card->setObjectName(QStringLiteral("card"));
    auto* card_layout = new QVBoxLayout(card);
    card_layout->setContentsMargins(24, 24, 24, 24);
    auto* title = new QLabel(title_, card);
    title->setObjectName(QStringLiteral("title"));
    card_layout->addWidget(title);
    card_layout->addStretch(1);
    // Stretch factor 1 gives the card the page's whole free height.
    layout->addWidget(card, 1);
    return page;
}

}  // namespace qv
