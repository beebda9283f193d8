#pragma once
// The task folder and its workbooks: listing, reading rows with stable task row ids, generating a workbook from
// a material list, the two edits of pending rows, and emptying a published row.
//
// Every writer (generation, both edits, the row emptying) holds the workbook's edit lock and replaces the file
// through a temporary sibling and a rename, so that an edit saved while a worker empties a row can neither undo
// that emptying nor be read half-written.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/workbooks/copywriting.h"
#include "core/workbooks/publish_schedule.h"
#include "core/base/records.h"
#include "core/workbooks/task_row.h"
#include "platform/file_lock.h"

namespace qv {

namespace xlsx {
class Sheet;
}

// A refusal about a task workbook; the text is the finished message for the operator.
class TaskWorkbookError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What the wizard hands to `generate`; absent optionals are the Part's "not given".
struct TaskGeneration {
    std::filesystem::path folder;
    std::vector<Account> accounts;
    nlohmann::ordered_json defaults = nlohmann::ordered_json::object();  // header text → cell text
    std::optional<std::vector<std::string>> music_names;
    std::string task_name;
    nlohmann::ordered_json task_settings = nlohmann::ordered_json::object();
    std::optional<std::vector<std::string>> scanned_files;
    std::optional<std::vector<CopywritingItem>> copywriting_items;
    std::string copywriting_strategy = "顺序循环";
};

class TaskService {
public:
    // Creates "任务表格目录" (with parents) inside the install folder; a failure propagates.
    explicit TaskService(const std::filesystem::path& app_dir);

    std::filesystem::path app_dir;
    std::filesystem::path task_dir;
    std::filesystem::path template_path;
    // The clock of timed schedules made by generation and the schedule edit.
    std::function<LocalTime()> clock = current_local_time;

    std::vector<std::filesystem::path> task_files() const;
    static std::vector<TaskRow> read_task(const std::filesystem::path& path);
    static std::vector<std::string> account_names_from_rows(const std::vector<TaskRow>& rows);
    std::vector<std::string> task_account_names(const std::filesystem::path& path) const;
    std::vector<long long> account_row_indices(const std::filesystem::path& path,
                                               const std::string& account_name) const;
    static void _apply_dropdowns(xlsx::Sheet& sheet);
    void refresh_task_dropdowns(const std::filesystem::path& path) const;

    static std::vector<std::string> scan_videos(const std::filesystem::path& folder);
    // Account name → its contiguous slice of the files, in account order (an account listed twice gets two slices).
    static std::vector<std::pair<std::string, std::vector<std::string>>> distribute(
        const std::vector<std::string>& files, const std::vector<Account>& accounts);
    // {safe task name: path of the new workbook}.
    std::map<std::string, std::filesystem::path> generate(const TaskGeneration& request) const;

    void update_task_defaults(const std::filesystem::path& path, const nlohmann::ordered_json& defaults,
                              const std::set<long long>& completed = {},
                              const std::optional<std::vector<std::string>>& music_names = std::nullopt,
                              long long music_offset = 0,
                              const std::optional<std::vector<CopywritingItem>>& copywriting_items = std::nullopt,
                              const std::string& copywriting_strategy = "顺序循环") const;
    void update_task_publish_schedule(const std::filesystem::path& path, const nlohmann::ordered_json& task_settings,
                                      const std::set<long long>& completed = {}) const;

    // Empties the published row holding the expected account and media; returns its spreadsheet row number.
    static int clear_task_row_contents(const std::filesystem::path& path, long long task_row_id,
                                       const std::string& expected_account, const std::string& expected_media);

    // The workbook's edit lock, held until the guard ends.
    static std::unique_ptr<FileLock> _workbook_edit_lock(const std::filesystem::path& workbook,
                                                         std::chrono::milliseconds timeout = std::chrono::seconds(20));

    // The file name a task gets: forbidden characters become "_", blanks and dots are stripped from both ends.
    static std::string safe_task_name(const std::string& name);
};

}  // namespace qv
