/*
 * Builds a modal list whose first row stands for direct connection and whose further rows are the
 * given proxies in their order, each row carrying its id as Qt::UserRole data. The choice lives
 * only in the list's current row. The buttons just accept or reject, and selected_proxy_id() reads
 * the row, so the caller applies the assignment itself.
 */
#include "console/proxy_assignment_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

namespace qv {

ProxyAssignmentDialog::ProxyAssignmentDialog(const std::vector<ProxyEndpoint>& proxies, int account_count,
                                             const std::string& current_proxy_id, QWidget* parent)
    : QDialog(parent) {
    setWindowTitle(QStringLiteral("分配账号代理IP"));
    setModal(true);
    setMinimumSize(620, 420);
    auto* layout = new QVBoxLayout(this);
    auto* note = new QLabel(QStringLiteral("已选择 %1 个账号。同一条代理IP可以分配给多个账号。").arg(account_count), this);
    note->setObjectName(QStringLiteral("muted"));
    note->setWordWrap(true);
    layout->addWidget(note);
    proxy_list = new QListWidget(this);
    // Giving the list as parent appends the item and makes the list its owner, so the order of
    // construction is the order of rows.
    auto* direct = new QListWidgetItem(QStringLiteral("不使用代理（本机直连）"), proxy_list);
    direct->setData(Qt::UserRole, QString());
    // Row 0, the direct row, stays preselected when the current id is empty or matches none of the
    // proxies.
    int current = 0;
    for (std::size_t i = 0; i < proxies.size(); ++i) {
        const auto& p = proxies[i];
        const QString region = p.region.empty() ? QStringLiteral("未标地区") : QString::fromStdString(p.region);
        auto* item = new QListWidgetItem(QString::fromStdString(p.name) + QStringLiteral("  ·  ") + region +
                                             QStringLiteral("  ·  ") + QString::fromStdString(p.display()),
                                         proxy_list);
        item->setData(Qt::UserRole, QString::fromStdString(p.proxy_id));
        // The +1 steps over the direct row: a match at index 2 selects row 3.
        if (!current_proxy_id.empty() && p.proxy_id == current_proxy_id) current = static_cast<int>(i) + 1;
    }
    proxy_list->setCurrentRow(current);
    layout->addWidget(proxy_list, 1);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    auto* cancel = new QPushButton(QStringLiteral("取消"), this);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    auto* ok = new QPushButton(QStringLiteral("确认分配"), this);
    ok->setObjectName(QStringLiteral("primary"));
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    buttons->addWidget(cancel);
    buttons->addWidget(ok);
    layout->addLayout(buttons);
}

std::string ProxyAssignmentDialog::selected_proxy_id() const {
    auto* item = proxy_list->currentItem();
    // A list without a current item gives the same empty text as the direct row; callers cannot
    // tell the two apart.
    return item ? item->data(Qt::UserRole).toString().toStdString() : std::string();
}

}  // namespace qv
