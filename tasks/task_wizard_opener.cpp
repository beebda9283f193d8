#include "tasks/task_wizard_opener.h"

#include "console/console_context.h"
#include "tasks/publish_task_wizard.h"

namespace qv {

bool open_task_wizard_for_create(ConsoleContext& context, QWidget* parent) {
    PublishTaskDialog dialog(*context.task_service, &context.store(), context.background_tasks, context.store().accounts(), parent);
    return dialog.exec() == QDialog::Accepted;
}

bool open_task_wizard_for_edit(ConsoleContext& context, QWidget* parent,
                               const std::filesystem::path& workbook) {
    PublishTaskDialog::Edit edit;
    edit.path = workbook;
    edit.batch = context.store().task_batch(workbook.filename().string());
    if (!edit.batch.is_object()) edit.batch = nlohmann::ordered_json::object();
    if (auto it = edit.batch.find("settings"); it != edit.batch.end() && it->is_object()) edit.settings = *it;
    PublishTaskDialog dialog(*context.task_service, &context.store(), context.background_tasks, context.store().accounts(), parent, edit);
    return dialog.exec() == QDialog::Accepted;
}

}  // namespace qv
