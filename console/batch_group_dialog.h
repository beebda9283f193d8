#pragma once
// The picker of a target group when the account centre moves its selected accounts at once. The caller closes
// the accounts' browsers and moves them.
#include <QDialog>
#include <QStringList>

class QComboBox;

namespace qv {

class BatchGroupDialog : public QDialog {
    Q_OBJECT
public:
    BatchGroupDialog(const QStringList& groups, int selected_count, const QString& current = {},
                     QWidget* parent = nullptr);
    QString selected_group() const;

    QComboBox* group_combo = nullptr;
};

}  // namespace qv
