/*
 * Builds the publish-task dialog on the stack, runs it modally and turns accept or reject into a
 * bool. Creating needs just the context's services; editing first fills an Edit with the stored
 * batch, its settings and a callback that marks workers stopped.
 */
#include "tasks/task_wizard_opener.h"

#include "console/console_context.h"
#include "tasks/queue/task_queue.h"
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
    // Anything but an object becomes an empty one, so the dialog gets an object either way.
    if (!edit.batch.is_object()) edit.batch = nlohmann::ordered_json::object();
    if (auto it = edit.batch.find("settings"); it != edit.batch.end() && it->is_object()) edit.settings = *it;
    if (context.task_queue) {
        TaskQueue* queue = context.task_queue.get();
        // Holds the raw queue pointer, so it must not run once the context's queue is gone.
        edit.mark_stopped = [queue](const std::filesystem::path& member) {
            for (const auto& key : queue->task_worker_keys(member.string())) queue->board().set_state(key, STATE_STOPPED);
        };
    }
    PublishTaskDialog dialog(*context.task_service, &context.store(), context.background_tasks, context.store().accounts(), parent, edit);
    return dialog.exec() == QDialog::Accepted;
}

}  // namespace qv
