/*
 * Gathers the dashboard's input from the store: accounts and batches are copied at once, while
 * today's counts are fetched later through a callback. Batches and counters are looked up by file
 * name without the folder, so workbooks of the same name in two folders share them.
 */
#include "console/dashboard_source.h"

#include <algorithm>

namespace qv {

namespace {

std::string file_name(const std::filesystem::path& p) { return p.filename().string(); }

// Reads the setting leniently: 3.9 becomes 3 and " 7 " becomes 7. Other types, such as true, and
// text that is no whole number give no value, which compute_dashboard replaces by its default.
std::optional<int> daily_count_of(const JsonStore::json& batch) {
    if (!batch.is_object()) return std::nullopt;
    const auto settings = batch.find("settings");
    if (settings == batch.end() || !settings->is_object()) return std::nullopt;
    const auto value = settings->find("daily_count");
    if (value == settings->end()) return std::nullopt;
    if (value->is_number_integer()) return value->get<int>();
    if (value->is_number()) return static_cast<int>(value->get<double>());
    if (value->is_string()) {
        bool ok = false;
        const int parsed = QString::fromStdString(value->get<std::string>()).trimmed().toInt(&ok);
        if (ok) return parsed;
    }
    return std::nullopt;
}

}  // namespace

QStringList cached_task_account_names(JsonStore& store, const std::filesystem::path& task_path) {
    const JsonStore::json batch = store.task_batch(file_name(task_path));
    QStringList names;
    if (!batch.is_object()) return names;
    const auto accounts = batch.find("accounts");
    if (accounts == batch.end() || !accounts->is_array()) return names;
    for (const auto& item : *accounts) {
        if (!item.is_string()) continue;
        // Trimmed before the comparison, so "a" and " a " count as one name.
        const QString name = QString::fromStdString(item.get<std::string>()).trimmed();
        if (!name.isEmpty() && !names.contains(name)) names << name;
    }
    return names;
}

DashboardInput dashboard_input_from_store(JsonStore& store, std::vector<std::filesystem::path> workbooks) {
    DashboardInput input;
    for (const Account& account : store.accounts()) {
        input.accounts.push_back({QString::fromStdString(account.name), QString::fromStdString(account.status)});
    }
    // The order decides which two workbook names a dashboard row shows first.
    std::sort(workbooks.begin(), workbooks.end());
    for (const auto& path : workbooks) {
        input.workbooks.push_back({QString::fromStdString(path.string()), cached_task_account_names(store, path),
                                   daily_count_of(store.task_batch(file_name(path)))});
    }
    // Reading a counter rolls it over to today, which may save the state file.
    input.today_count = [&store](const QString& workbook, const QString& account) {
        // The callback holds the store by reference, so the store must outlive the returned input.
        return static_cast<int>(store.task_daily_published(
            file_name(std::filesystem::path(workbook.toStdString())), 0, account.toStdString()));
    };
    return input;
}

}  // namespace qv
