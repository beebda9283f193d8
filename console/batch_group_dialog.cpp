/*
 * Lays out a modal picker with a heading, the count of selected accounts and a combo box of
 * groups. Both buttons only close the dialog with a result; no account is changed here. The caller
 * reads selected_group() after the dialog was accepted.
 */
#include "console/batch_group_dialog.h"

#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace qv {

BatchGroupDialog::BatchGroupDialog(const QStringList& groups, int selected_count, const QString& current,
                                   QWidget* parent)
    : QDialog(parent) {
    setWindowTitle(QStringLiteral("批量设置账号分组"));
    setModal(true);
    setMinimumSize(600, 350);
    resize(640, 380);
    auto* layout = new QVBoxLayout(this);
    auto* heading = new QLabel(QStringLiteral("批量设置账号分组"), this);
    heading->setObjectName(QStringLiteral("title"));
    layout->addWidget(heading);
    auto* note = new QLabel(
        QStringLiteral("已选择 %1 个账号。请选择目标分组，确认后这些账号会统一移动到该分组。").arg(selected_count), this);
    note->setObjectName(QStringLiteral("muted"));
    note->setWordWrap(true);
    layout->addWidget(note);

    auto* card = new QFrame(this);
    card->setObjectName(QStringLiteral("card"));
    auto* card_layout = new QVBoxLayout(card);
    auto* label = new QLabel(QStringLiteral("目标分组"), card);
    label->setStyleSheet(QStringLiteral("font-weight:600;"));
    card_layout->addWidget(label);
    group_combo = new QComboBox(card);
    group_combo->setMinimumHeight(54);
    // An empty list gets one fallback entry, so the combo box has an item and index 0 below is
    // valid.
    group_combo->addItems(groups.isEmpty() ? QStringList{QStringLiteral("未分组")} : groups);
    // findText gives -1 when the current group is not listed, and the first entry is chosen
    // instead: with A and B, "B" selects index 1 and "C" index 0.
    const int index = group_combo->findText(current);
    group_combo->setCurrentIndex(index >= 0 ? index : 0);
    card_layout->addWidget(group_combo);
    layout->addWidget(card);
    // Takes the spare height, so the card keeps its place under the note when the dialog grows.
    layout->addStretch(1);

    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    auto* cancel = new QPushButton(QStringLiteral("取消"), this);
    cancel->setMinimumWidth(100);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    auto* ok = new QPushButton(QStringLiteral("确认设置分组"), this);
    ok->setObjectName(QStringLiteral("primary"));
    ok->setMinimumWidth(150);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    buttons->addWidget(cancel);
    buttons->addWidget(ok);
    layout->addLayout(buttons);
}

// Trimmed, so an entry with outer spaces comes back different from its listed text.
QString BatchGroupDialog::selected_group() const { return group_combo->currentText().trimmed(); }

}  // namespace qv
