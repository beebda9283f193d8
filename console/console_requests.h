#pragma once
// Actions one part of the console asks of another without knowing who answers: the top bar's and the
// dashboard's "＋ 新建发布任务" (the task page opens its wizard) and the update check (the settings page runs it).
#include <QObject>

namespace qv {

class ConsoleRequests : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

signals:
    void task_wizard_requested();
    // `manual`: the operator asked; false for the automatic check after the start.
    void update_check_requested(bool manual);
};

}  // namespace qv
