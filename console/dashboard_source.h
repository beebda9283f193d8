#pragma once
// What the dashboard reads of the state store: accounts, each workbook's task batch and today's counters.
#include <filesystem>
#include <vector>

#include <QStringList>

#include "console/dashboard.h"
#include "core/store/json_store.h"

namespace qv {

// The account names of a workbook's task batch (stored under its file name): trimmed, empty ones and repeats
// dropped, first place kept. The workbook itself is not opened.
QStringList cached_task_account_names(JsonStore& store, const std::filesystem::path& task_path);

// `workbooks` as the task service lists them; they are sorted here.
DashboardInput dashboard_input_from_store(JsonStore& store, std::vector<std::filesystem::path> workbooks);

}  // namespace qv
