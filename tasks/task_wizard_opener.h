#pragma once
// The small door the console uses to the publish-task wizard: a new task from "＋ 新建发布任务", or the rules of
// an existing task from the task list's edit button. Both run the dialog modally and return true on accept (the
// opener then refreshes its lists). The wizard's threads belong to the context's BackgroundTasks.
#include <filesystem>

class QWidget;

namespace qv {

class ConsoleContext;

bool open_task_wizard_for_create(ConsoleContext& context, QWidget* parent);
// `workbook`: the task workbook's path; its stored task batch supplies the record and the accounts.
bool open_task_wizard_for_edit(ConsoleContext& context, QWidget* parent,
                               const std::filesystem::path& workbook);

}  // namespace qv
