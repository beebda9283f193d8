/*
 * Builds the fixed frame of the account page, a two-row toolbar over a table and a paging bar, and
 * sets the table's columns for a wide or a narrow window. build leaves the widgets in members, to
 * which the derived page connects its actions and whose rows it fills. Column numbers are shared
 * between the headers, the layout code and the code that fills the rows, so a change of order has
 * to be made in all of them.
 */
#include "console/account_frame_page.h"

#include <array>

#include <QComboBox>
#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "console/app_constants.h"
#include "console/pagination_bar.h"
#include "console/readable_table.h"

namespace qv {

namespace {
// Starting widths of columns 0 to 7, 804 pixels in total; columns 8 and 9 are sized separately.
constexpr std::array<int, 8> WIDE_WIDTHS = {54, 110, 110, 80, 110, 130, 130, 80};
}

QWidget* AccountFramePage::build(PageHost& host) {
    auto [page, layout] = host.page_container();
    auto* toolbar = new QGridLayout();
    toolbar->setHorizontalSpacing(8);
    toolbar->setVerticalSpacing(8);
    toolbar->addWidget(new QLabel(QStringLiteral("账号分组"), page), 0, 0);
    account_group = new QComboBox(page);
    toolbar->addWidget(account_group, 0, 1);
    group_manager_button = new QPushButton(QStringLiteral("分组管理"), page);
    toolbar->addWidget(group_manager_button, 0, 2);
    toggle_all_button = new QPushButton(QStringLiteral("全选 / 取消"), page);
    toggle_all_button->setToolTip(QStringLiteral("第一次点击全选当前页，第二次点击取消当前页。跨页选择会一直保留。"));
    toolbar->addWidget(toggle_all_button, 0, 3);
    batch_group_btn = new QPushButton(QStringLiteral("修改分组"), page);
    toolbar->addWidget(batch_group_btn, 0, 4);
    proxy_manager_button = new QPushButton(QStringLiteral("代理IP管理"), page);
    toolbar->addWidget(proxy_manager_button, 0, 5);
    add_account_button = new QPushButton(QStringLiteral("＋ 添加账号"), page);
    add_account_button->setObjectName(QStringLiteral("primary"));
    toolbar->addWidget(add_account_button, 1, 3);
    import_legacy_button = new QPushButton(QStringLiteral("导入旧版快手账号"), page);
    toolbar->addWidget(import_legacy_button, 1, 4);
    reread_account_btn = new QPushButton(QStringLiteral("重新读取账号信息"), page);
    toolbar->addWidget(reread_account_btn, 1, 5);
    // Column 6 holds no widget and takes the spare width, which keeps the buttons together on the
    // left.
    toolbar->setColumnStretch(6, 1);
    layout->addLayout(toolbar);

    account_table = readable_table(new QTableWidget(0, 10, page));
    account_table->setHorizontalHeaderLabels(
        {QStringLiteral("选择"), QStringLiteral("快手昵称"), QStringLiteral("快手号"), QStringLiteral("粉丝"),
         QStringLiteral("账号分组"), QStringLiteral("登录状态"), QStringLiteral("代理状态"), QStringLiteral("端口"),
         QStringLiteral("账号目录"), QStringLiteral("账号操作")});
    // Without a scroll bar the columns have to share the visible width, so each layout has one
    // stretching column to take up the rest.
    account_table->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    account_table->verticalHeader()->setVisible(false);
    // Needs the table to exist, as the call does nothing without one; the page starts in the wide
    // layout.
    layout_changed(true);
    layout->addWidget(account_table, 1);

    account_pagination = new PaginationBar(15, {15, 30, 50, 100, 0}, page);
    layout->addWidget(account_pagination);
    return page;
}

// Applies all column modes and widths anew at each call, so widths the operator dragged in the
// wide layout are lost.
void AccountFramePage::layout_changed(bool wide) {
    if (!account_table) return;
    QHeaderView* header = account_table->horizontalHeader();
    // The narrow layout hides 快手号, 粉丝 and 账号目录. Their cells stay filled and can still be read.
    for (int column : {2, 3, 8}) account_table->setColumnHidden(column, !wide);
    if (wide) {
        for (int c = 0; c < static_cast<int>(WIDE_WIDTHS.size()); ++c) {
            header->setSectionResizeMode(c, QHeaderView::Interactive);
            account_table->setColumnWidth(c, WIDE_WIDTHS[static_cast<std::size_t>(c)]);
        }
        // The folder column takes the remaining width here, while in the narrow layout, where it
        // is hidden, the nickname column does.
        header->setSectionResizeMode(8, QHeaderView::Stretch);
    } else {
        // Pairs of column and width, 449 pixels together, leaving the rest to the nickname and the
        // action buttons.
        const std::array<std::pair<int, int>, 5> fixed = {{{0, 54}, {4, 100}, {5, 115}, {6, 115}, {7, 65}}};
        for (auto [column, width] : fixed) {
            header->setSectionResizeMode(column, QHeaderView::Fixed);
            account_table->setColumnWidth(column, width);
        }
        header->setSectionResizeMode(1, QHeaderView::Stretch);
    }
    // Fixed in both layouts, because the row buttons are built for this width.
    header->setSectionResizeMode(9, QHeaderView::Fixed);
    account_table->setColumnWidth(9, ACCOUNT_ACTION_COLUMN_WIDTH);
    account_table->viewport()->update();
}

}  // namespace qv
