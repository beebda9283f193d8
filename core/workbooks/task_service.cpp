/*
 * Creates task workbooks, edits them in place and reads them back as rows. Generation scans a
 * folder for videos, splits them among accounts, settles captions, music and publish times, fills
 * a workbook in memory and saves it. The edits follow one pattern: take the workbook's edit lock,
 * open, change cells, then replace the file once all changes are made, so a failure on the way
 * leaves the old file. Rows are numbered alike throughout: a task row id is the sheet row number
 * minus 2, and completed rows are named by it.
 */
#include "core/workbooks/task_service.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "core/base/platform_config.h"
#include "core/base/service_constants.h"
#include "core/base/unicode_text.h"
#include "core/xlsx/sheet_values.h"
#include "core/xlsx/workbook.h"
#include "platform/atomic_file.h"

namespace qv {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

const std::string NAME_HEADER(ACCOUNT_NAME_HEADER);
const std::string MEDIA_HEADER = "视频/图片路径(必填)";
const std::string CAPTION_HEADER = "视频/图片描述(非必填)";
const std::string TOPIC_HEADER = "视频/图片话题(非必填)";
const std::string MUSIC_HEADER = "音乐";
const std::string TIME_HEADER(PUBLISH_TIME_HEADER);
constexpr int TASK_COLUMNS = static_cast<int>(TASK_HEADERS.size());
// One width for each entry of TASK_HEADERS, in column order; a header added there needs a width
// here, as generate() reads both by the same index.
constexpr std::array<double, 13> COLUMN_WIDTHS = {16, 52, 30, 26, 32, 32, 16, 22, 42, 24, 28, 34, 24};

// The columns a defaults edit rewrites in pending rows.
const std::vector<std::string> TASK_LEVEL_HEADERS = {CAPTION_HEADER,
                                                     TOPIC_HEADER,
                                                     "封面路径(非必填)",
                                                     "PK封面路径(非必填)",
                                                     MUSIC_HEADER,
                                                     std::string(MOUNT_TYPE_HEADER),
                                                     std::string(MOUNT_VALUE_HEADER),
                                                     "关联热点(非必填)",
                                                     "作者声明(非必填)",
                                                     "添加地点(非必填)",
                                                     TIME_HEADER};

std::string text_of(const xlsx::CellValue& v) {
    return cell_text(cell_json(v));
}

// Empty as the reader sees it: absent, empty text, the number 0 or false.
bool is_blank_cell(const xlsx::CellValue& v) {
    if (xlsx::is_empty(v)) return true;
    if (auto* s = std::get_if<std::string>(&v)) return s->empty();
    if (auto* i = std::get_if<std::int64_t>(&v)) return *i == 0;
    if (auto* d = std::get_if<double>(&v)) return *d == 0;
    if (auto* b = std::get_if<bool>(&v)) return !*b;
    return false;
}

// Cell text written as a value: empty text leaves the cell empty.
xlsx::CellValue text_value(const std::string& text) {
    if (text.empty()) return {};
    return text;
}

// Column numbers by trimmed header text; for a repeated header the rightmost column wins.
std::map<std::string, int> header_columns(const xlsx::Sheet& sheet) {
    std::map<std::string, int> columns;
    auto headers = sheet.row_values(1, sheet.max_column());
    for (size_t i = 0; i < headers.size(); ++i) {
        std::string h = trim(text_of(headers[i]));
        // Columns count from 1, which leaves 0 free for callers to mean "no such column".
        if (!h.empty()) columns[h] = static_cast<int>(i) + 1;
    }
    return columns;
}

std::string lower(std::string_view s) {
    return case_fold(s);
}

std::string defaults_text(const json& defaults, const std::string& key) {
    if (!defaults.is_object()) return {};
    auto it = defaults.find(key);
    return it == defaults.end() ? std::string() : cell_text(*it);
}

// Trims the names and drops blank ones; a list with nothing left becomes nullopt, so callers that
// hold a list can take a remainder by its size without dividing by zero.
std::optional<std::vector<std::string>> clean_names(const std::optional<std::vector<std::string>>& names) {
    if (!names) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& n : *names) {
        std::string t = trim(n);
        if (!t.empty()) out.push_back(t);
    }
    if (out.empty()) return std::nullopt;
    return out;
}

std::string random_hex32() {
    std::random_device rd;
    std::string out;
    static const char* digits = "0123456789abcdef";
    for (int i = 0; i < 32; ++i) out += digits[rd() & 0xF];
    return out;
}

// Saves the workbook over `path` through a temporary sibling and a rename; the temporary never survives.
void replace_workbook(xlsx::Workbook& wb, const fs::path& path) {
    // The temporary lies in the workbook's own folder so that the rename stays within one file
    // system; the process id and random digits keep simultaneous saves apart.
    fs::path temp = path.parent_path() /
                    ("." + path.stem().string() + "." + std::to_string(::getpid()) + "." + random_hex32() + ".xlsx");
    try {
        atomic_write_file(path, wb.to_bytes(), temp);
    } catch (...) {
        std::error_code ec;
        fs::remove(temp, ec);
        throw;
    }
}

// The media path as rows are compared: "~" expanded, made absolute, "." and ".." resolved. Linux compares paths
// case-sensitively with "/" only, so nothing else changes.
std::string normalise_media(const std::string& text) {
    std::string t = trim(text);
    if (t.empty()) return {};
    if (t == "~" || t.starts_with("~/")) {
        const char* home = std::getenv("HOME");
        if (home && *home) t = std::string(home) + t.substr(1);
    }
    fs::path p(t);
    std::error_code ec;
    if (p.is_relative()) p = fs::current_path(ec) / p;
    // Works on the text alone: "/v/a/../b.mp4" becomes "/v/b.mp4" whether or not the file exists,
    // and symbolic links are not followed.
    std::string out = p.lexically_normal().string();
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

std::string publish_mode_of(const json& settings) {
    if (!settings.is_object() || !settings.contains("publish_mode")) return {};
    return trim(cell_text(settings["publish_mode"]));
}

// Null stands for a missing setting; the schedule reads a null start date as today and a null plan
// as no posts in any hour, which it refuses when there are items to place.
json setting(const json& settings, const char* key) {
    return settings.is_object() && settings.contains(key) ? settings[key] : json();
}

}  // namespace

TaskService::TaskService(const fs::path& dir)
    : app_dir(dir), task_dir(dir / "任务表格目录"), template_path(dir / "assets" / "任务表格模板.xlsx") {
    fs::create_directories(task_dir);
}

std::vector<fs::path> TaskService::task_files() const {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(task_dir)) {
        std::string name = entry.path().filename().string();
        if (!name.ends_with(".xlsx") || name.starts_with("~$")) continue;
        std::error_code ec;
        if (!entry.is_regular_file(ec)) continue;
        files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) { return a.string() < b.string(); });
    return files;
}

// Each row takes its keys from the header texts as written, untrimmed, plus the two hidden keys.
// Column B holds the media path, so a row with a blank B is left out, and a sheet with fewer than
// two columns has no rows. Ids come from the sheet row, not from the count of rows kept: with rows
// 2 and 4 filled and 3 blank, the ids are 0 and 2.
std::vector<TaskRow> TaskService::read_task(const fs::path& path) {
    if (path.filename().string().starts_with("~$")) throw TaskWorkbookError("Excel 临时锁文件不是任务表格。");
    const auto sheet = xlsx::SheetValues::open(path);
    const int columns = sheet.max_column();
    std::vector<std::string> headers;
    for (const auto& v : sheet.row_values(1, columns)) headers.push_back(text_of(v));
    std::vector<TaskRow> rows;
    if (columns < 2) return rows;
    // A row's members in order of first appearance, each column knowing its member: a repeated header (or one
    // named like a hidden key) shares the first one's member and the rightmost value wins, as assigning by key
    // would give, without a search by key per cell.
    std::vector<std::string> keys;
    auto member_of = [&keys](const std::string& key) {
        const auto at = static_cast<size_t>(std::find(keys.begin(), keys.end(), key) - keys.begin());
        if (at == keys.size()) keys.push_back(key);
        return at;
    };
    std::vector<size_t> member(headers.size());
    for (size_t i = 0; i < headers.size(); ++i) member[i] = member_of(headers[i]);
    // The hidden keys are registered after the headers, so when all differ they take the last two
    // places and members can be appended in the order of keys.
    const size_t index_member = member_of(std::string(TASK_ROW_INDEX_KEY));
    const size_t excel_member = member_of(std::string(TASK_EXCEL_ROW_KEY));
    // With every header its own, members are made in place with their values.
    const bool distinct = keys.size() == headers.size() + 2;
    using Members = std::vector<std::pair<const std::string, TaskRow>>;
    sheet.for_each_row(2, columns, [&](int r, std::vector<xlsx::CellValue>& values) {
        if (is_blank_cell(values[1])) return;
        TaskRow row(TaskRow::value_t::object);
        // ordered_json keeps its members in a class derived from this vector; appending through
        // the base skips the search for an equal key, so the keys appended here must already be
        // unique.
        auto& members = static_cast<Members&>(row.get_ref<TaskRow::object_t&>());
        members.reserve(keys.size());
        if (distinct) {
            for (int i = 0; i < columns; ++i) members.emplace_back(keys[i], cell_json(std::move(values[i])));
            members.emplace_back(keys[index_member], r - 2);
            members.emplace_back(keys[excel_member], r);
        } else {
            // All keys get a null member first, so the columns can be assigned by position. The
            // hidden values are written last and so override a sheet column that bears their name.
            for (const auto& key : keys) members.emplace_back(key, nullptr);
            for (int i = 0; i < columns; ++i) members[member[i]].second = cell_json(std::move(values[i]));
            members[index_member].second = r - 2;
            members[excel_member].second = r;
        }
        rows.push_back(std::move(row));
    });
    return rows;
}

std::vector<std::string> TaskService::account_names_from_rows(const std::vector<TaskRow>& rows) {
    std::vector<std::string> names;
    for (const auto& row : rows) {
        std::string name = trimmed_field(row, NAME_HEADER);
        if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    return names;
}

std::vector<std::string> TaskService::task_account_names(const fs::path& path) const {
    return account_names_from_rows(read_task(path));
}

std::vector<long long> TaskService::account_row_indices(const fs::path& path, const std::string& account_name) const {
    auto rows = read_task(path);
    std::vector<long long> ids;
    const std::string want = trim(account_name);
    for (size_t i = 0; i < rows.size(); ++i) {
        if (trimmed_field(rows[i], NAME_HEADER) == want)
            ids.push_back(task_row_index(rows[i], static_cast<long long>(i)));
    }
    return ids;
}

// Removes all existing validations first, so repeated calls do not pile up rules. The letters H
// and K are the eighth and eleventh task headers, mount type and author declaration, and must
// follow any change in the header order.
void TaskService::_apply_dropdowns(xlsx::Sheet& sheet) {
    sheet.clear_data_validations();
    auto list = [](const auto& values) {
        // A literal list is one quoted string with commas between the options, so an option
        // containing a comma would be split in two.
        std::string out = "\"";
        for (size_t i = 0; i < values.size(); ++i) out += (i ? "," : "") + std::string(values[i]);
        return out + "\"";
    };
    sheet.add_data_validation({"H2:H2000", "list", list(MOUNT_TYPES), "stop", "无效选项", "请从下拉选项中选择。"});
    sheet.add_data_validation(
        {"K2:K2000", "list", list(AUTHOR_DECLARATIONS), "stop", "无效选项", "请从下拉选项中选择。"});
}

void TaskService::refresh_task_dropdowns(const fs::path& path) const {
    // Taken before the workbook is opened: otherwise an edit saved between opening and replacing
    // would be lost.
    auto lock = _workbook_edit_lock(path);
    auto wb = xlsx::Workbook::open(path);
    _apply_dropdowns(wb.active_sheet());
    replace_workbook(wb, path);
}

// Files directly in the folder come first, ordered by case-folded name, then those of all
// subfolders, ordered by case-folded full path. In generate() this order decides which account and
// which music a file gets.
std::vector<std::string> TaskService::scan_videos(const fs::path& folder) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) throw TaskWorkbookError("素材文件夹不存在。");
    std::vector<std::pair<std::string, std::string>> direct;  // (sort key, path)
    std::vector<std::pair<std::string, std::string>> nested;
    std::vector<fs::path> subfolders;
    for (const auto& entry : fs::directory_iterator(folder, fs::directory_options::skip_permission_denied)) {
        std::error_code e;
        if (entry.is_directory(e)) {
            subfolders.push_back(entry.path());
        } else if (entry.is_regular_file(e) && is_video_file(entry.path().filename().string())) {
            direct.emplace_back(lower(entry.path().filename().string()), entry.path().string());
        }
    }
    for (const auto& sub : subfolders) {
        fs::recursive_directory_iterator it(sub, fs::directory_options::skip_permission_denied, ec), end;
        // An error while walking ends this subfolder only; the files found so far are kept and the
        // next subfolder starts with a cleared error code.
        for (; !ec && it != end; it.increment(ec)) {
            std::error_code e;
            if (it->is_regular_file(e) && is_video_file(it->path().filename().string())) {
                nested.emplace_back(lower(it->path().string()), it->path().string());
            }
        }
    }
    auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
    std::stable_sort(direct.begin(), direct.end(), by_key);
    std::stable_sort(nested.begin(), nested.end(), by_key);
    std::vector<std::string> out;
    for (auto& [k, p] : direct) out.push_back(p);
    for (auto& [k, p] : nested) out.push_back(p);
    return out;
}

std::vector<std::pair<std::string, std::vector<std::string>>> TaskService::distribute(
    const std::vector<std::string>& files, const std::vector<Account>& accounts) {
    if (accounts.empty()) throw TaskWorkbookError("至少选择一个账号。");
    // Each account gets a run of consecutive files, the first r accounts one more than the others:
    // 7 files for 3 accounts give 3, 2 and 2. With fewer files than accounts, the last accounts
    // get an empty list.
    const size_t m = accounts.size(), q = files.size() / m, r = files.size() % m;
    std::vector<std::pair<std::string, std::vector<std::string>>> out;
    size_t next = 0;
    for (size_t p = 0; p < m; ++p) {
        size_t take = q + (p < r ? 1 : 0);
        out.emplace_back(accounts[p].name, std::vector<std::string>(files.begin() + next, files.begin() + next + take));
        next += take;
    }
    return out;
}

// Replaces control characters and those forbidden in file names with "_", then strips blanks and
// dots from both ends: "..a/b. " gives "a_b". The result may be empty, which generate() refuses.
std::string TaskService::safe_task_name(const std::string& name) {
    std::string out;
    for (char c : name) {
        // The cast matters where char is signed: without it the bytes of UTF-8 characters would be
        // negative and count as control characters.
        bool forbidden =
            static_cast<unsigned char>(c) < 0x20 || std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos;
        out += forbidden ? '_' : c;
    }
    size_t b = out.find_first_not_of(" ."), e = out.find_last_not_of(" .");
    return b == std::string::npos ? std::string() : out.substr(b, e - b + 1);
}

// Captions, publish times and the task name are settled before a workbook is opened, so a refused
// schedule or name leaves no file behind. Returns one entry, from the cleaned task name to the
// path written.
std::map<std::string, fs::path> TaskService::generate(const TaskGeneration& request) const {
    const std::vector<std::string> files = request.scanned_files ? *request.scanned_files : scan_videos(request.folder);
    if (files.empty()) throw TaskWorkbookError("所选文件夹及子文件夹内没有可发布的视频。");
    if (request.accounts.empty()) throw TaskWorkbookError("至少选择一个账号。");

    const auto music = clean_names(request.music_names);
    auto split = distribute(files, request.accounts);

    // Targets are listed account by account in file order, the same order in which rows are
    // written, so assignments[k] belongs to the k-th row.
    std::vector<CopywritingTarget> targets;
    for (const auto& [account, own] : split) {
        for (const auto& f : own) targets.push_back({account, f});
    }
    const auto assignments = assign_copywriting_items(
        request.copywriting_items ? *request.copywriting_items : std::vector<CopywritingItem>{}, targets,
        request.copywriting_strategy);

    std::vector<std::vector<std::string>> slots(split.size());
    if (publish_mode_of(request.task_settings) == "定时发布") {
        // Read once, so every account is planned from the same moment. Each account gets its own
        // schedule, so two accounts may share a time.
        const LocalTime now = clock();
        for (size_t a = 0; a < split.size(); ++a) {
            slots[a] = build_timed_publish_schedule(setting(request.task_settings, "timed_hour_counts"),
                                                    static_cast<long long>(split[a].second.size()), now,
                                                    setting(request.task_settings, "timed_start_date"));
        }
    }

    std::string name = trim(request.task_name);
    if (name.empty()) {
        name = request.accounts.size() == 1
                   ? request.accounts[0].name
                   : request.accounts[0].name + "等" + std::to_string(request.accounts.size()) + "个账号";
    }
    const std::string safe = safe_task_name(name);
    if (safe.empty()) throw TaskWorkbookError("任务名称不能只包含文件名禁用字符。");
    const fs::path output = task_dir / (safe + ".xlsx");
    const std::string exists_message = "任务“" + safe + "”已经存在。请更换任务名称，或先删除原任务。";
    if (fs::exists(output)) throw TaskWorkbookError(exists_message);

    std::error_code ec;
    auto wb = fs::exists(template_path, ec) ? xlsx::Workbook::open(template_path) : xlsx::Workbook::create("Sheet");
    auto& sheet = wb.active_sheet();
    sheet.set_missing_comment_authors("用户");
    for (int c = 1; c <= TASK_COLUMNS; ++c) sheet.set_value(1, c, std::string(TASK_HEADERS[c - 1]));
    // Covers both the rows a template brings along and those about to be filled, so no earlier
    // value remains in the task columns.
    const int clear_to = std::max(sheet.max_row(), static_cast<int>(files.size()) + 1);
    for (int r = 2; r <= clear_to; ++r) {
        for (int c = 1; c <= TASK_COLUMNS; ++c) sheet.set_value(r, c, {});
    }

    std::map<std::string, int> column;
    for (int c = 1; c <= TASK_COLUMNS; ++c) column[std::string(TASK_HEADERS[c - 1])] = c;
    std::string default_time = defaults_text(request.defaults, TIME_HEADER);
    // Only a missing time default means immediate publishing; one that is present but empty leaves
    // the cell empty.
    if (!request.defaults.is_object() || !request.defaults.contains(TIME_HEADER)) default_time = "立即发布";

    int row = 2;
    size_t k = 0;  // position in the material list's row order
    for (size_t a = 0; a < split.size(); ++a) {
        const auto& [account, own] = split[a];
        for (size_t n = 0; n < own.size(); ++n, ++row, ++k) {
            std::vector<std::string> values(TASK_COLUMNS);
            values[0] = account;
            values[1] = own[n];
            values[12] = default_time;
            if (request.defaults.is_object()) {
                // Values are laid over one another: defaults first, then the assigned caption and
                // topic, then music, then the time slot, each replacing what is there. Default
                // keys that are not task headers are ignored.
                for (auto it = request.defaults.begin(); it != request.defaults.end(); ++it) {
                    auto col = column.find(it.key());
                    if (col != column.end()) values[col->second - 1] = cell_text(it.value());
                }
            }
            if (assignments[k]) {
                values[column[CAPTION_HEADER] - 1] = assignments[k]->caption;
                values[column[TOPIC_HEADER] - 1] = assignments[k]->topic;
            }
            if (music) {
                // Music follows the material list's order, whatever the account split.
                values[column[MUSIC_HEADER] - 1] = (*music)[k % music->size()];
            }
            if (!slots[a].empty()) values[12] = slots[a][n];
            for (int c = 1; c <= TASK_COLUMNS; ++c) {
                if (row >= 3) sheet.copy_style(2, c, row, c);
                sheet.set_value(row, c, text_value(values[c - 1]));
            }
        }
    }

    _apply_dropdowns(sheet);
    sheet.freeze_panes("A2");
    sheet.set_auto_filter("A1:" + xlsx::cell_ref(std::max(2, sheet.max_row()), TASK_COLUMNS));
    for (int c = 1; c <= TASK_COLUMNS; ++c) {
        sheet.set_bold(1, c);
        sheet.set_column_width(c, COLUMN_WIDTHS[c - 1]);
    }

    // The lock is needed only from here on, as everything above changed a workbook in memory.
    auto lock = _workbook_edit_lock(output);
    // Checked again under the lock: a task of the same name made meanwhile is never overwritten.
    if (fs::exists(output)) throw TaskWorkbookError(exists_message);
    replace_workbook(wb, output);
    return {{safe, output}};
}

// Rewrites the pending rows that have a media path. Every task-level column found in the sheet is
// set, so a default missing from the argument empties its cell, the publish time included; pass
// the full set of defaults, not only the changed ones. Assigned captions and music are laid over
// the defaults afterwards.
void TaskService::update_task_defaults(const fs::path& path, const json& defaults, const std::set<long long>& completed,
                                       const std::optional<std::vector<std::string>>& music_names,
                                       long long music_offset,
                                       const std::optional<std::vector<CopywritingItem>>& copywriting_items,
                                       const std::string& copywriting_strategy) const {
    auto lock = _workbook_edit_lock(path);
    auto wb = xlsx::Workbook::open(path);
    auto& sheet = wb.active_sheet();
    const auto columns = header_columns(sheet);
    auto col_of = [&](const std::string& h) {
        auto it = columns.find(h);
        return it == columns.end() ? 0 : it->second;
    };
    const int name_col = col_of(NAME_HEADER), media_col = col_of(MEDIA_HEADER);

    std::vector<int> pending;
    std::vector<CopywritingTarget> targets;
    if (media_col) {
        for (int r = 2; r <= sheet.max_row(); ++r) {
            if (completed.count(r - 2)) continue;
            std::string media = text_of(sheet.value(r, media_col));
            if (trim(media).empty()) continue;
            pending.push_back(r);
            targets.push_back({name_col ? trim(text_of(sheet.value(r, name_col))) : std::string(), media});
        }
    }
    const auto assignments = assign_copywriting_items(
        copywriting_items ? *copywriting_items : std::vector<CopywritingItem>{}, targets, copywriting_strategy);
    const auto music = clean_names(music_names);

    for (size_t i = 0; i < pending.size(); ++i) {
        const int r = pending[i];
        for (const auto& header : TASK_LEVEL_HEADERS) {
            if (int c = col_of(header)) sheet.set_value(r, c, text_value(defaults_text(defaults, header)));
        }
        if (assignments[i]) {
            if (int c = col_of(CAPTION_HEADER)) sheet.set_value(r, c, text_value(assignments[i]->caption));
            if (int c = col_of(TOPIC_HEADER)) sheet.set_value(r, c, text_value(assignments[i]->topic));
        }
        if (music) {
            if (int c = col_of(MUSIC_HEADER)) {
                long long n = static_cast<long long>(music->size());
                // Counts from the row id, not from the position among pending rows, so completed
                // and blank rows do not shift the others; with offset 0 and the same list, a row
                // gets the name generate() gave it. The second remainder keeps a negative sum in
                // range: offset -1 in sheet row 2 with 3 names picks 2.
                long long pick = ((music_offset + (r - 2)) % n + n) % n;
                sheet.set_value(r, c, (*music)[static_cast<size_t>(pick)]);
            }
        }
    }
    _apply_dropdowns(sheet);
    replace_workbook(wb, path);
}

// Resets the publish time of each pending row, even one that already holds a time, unlike
// apply_task_publish_timing. The file is replaced only after all accounts are planned, so a
// schedule that does not fit for one account changes nothing for the others.
void TaskService::update_task_publish_schedule(const fs::path& path, const json& task_settings,
                                               const std::set<long long>& completed) const {
    auto lock = _workbook_edit_lock(path);
    auto wb = xlsx::Workbook::open(path);
    auto& sheet = wb.active_sheet();
    const auto columns = header_columns(sheet);
    if (!columns.count(NAME_HEADER) || !columns.count(MEDIA_HEADER) || !columns.count(TIME_HEADER)) {
        throw TaskWorkbookError("任务表格缺少快手昵称、素材路径或发布时间字段。");
    }
    const int name_col = columns.at(NAME_HEADER), media_col = columns.at(MEDIA_HEADER),
              time_col = columns.at(TIME_HEADER);
    std::vector<std::pair<std::string, std::vector<int>>> accounts;  // in order of first appearance
    for (int r = 2; r <= sheet.max_row(); ++r) {
        if (trim(text_of(sheet.value(r, media_col))).empty()) continue;
        std::string name = trim(text_of(sheet.value(r, name_col)));
        if (name.empty()) continue;
        auto it = std::find_if(accounts.begin(), accounts.end(), [&](auto& a) { return a.first == name; });
        if (it == accounts.end()) {
            accounts.push_back({name, {}});
            // push_back may have moved the elements, so the iterator is taken anew.
            it = accounts.end() - 1;
        }
        it->second.push_back(r);
    }
    std::string mode = publish_mode_of(task_settings);
    if (mode.empty()) mode = "立即发布";
    const LocalTime now = clock();
    for (const auto& [name, rows] : accounts) {
        std::vector<std::string> slots;
        if (mode == "定时发布") {
            // Rows already completed are counted too and use up their slots, so a pending row's
            // time depends on its position in the account: with three rows and the first done, the
            // others get slots[1] and slots[2].
            slots = build_timed_publish_schedule(setting(task_settings, "timed_hour_counts"),
                                                 static_cast<long long>(rows.size()), now,
                                                 setting(task_settings, "timed_start_date"));
        }
        for (size_t n = 0; n < rows.size(); ++n) {
            if (completed.count(rows[n] - 2)) continue;
            sheet.set_value(rows[n], time_col, mode == "定时发布" ? slots[n] : mode);
        }
    }
    replace_workbook(wb, path);
}

// Empties the row and does not delete it, because ids derive from sheet rows and the ids of all
// later rows would shift. Returns the sheet row number.
int TaskService::clear_task_row_contents(const fs::path& path, long long task_row_id,
                                         const std::string& expected_account, const std::string& expected_media) {
    const std::string account = trim(expected_account);
    const std::string media = normalise_media(expected_media);
    if (account.empty() || media.empty()) {
        throw TaskWorkbookError("清空任务行前必须同时提供账号名和素材路径进行核对。");
    }
    auto lock = _workbook_edit_lock(path);
    auto wb = xlsx::Workbook::open(path);
    auto& sheet = wb.active_sheet();
    const auto columns = header_columns(sheet);
    if (!columns.count(NAME_HEADER) || !columns.count(MEDIA_HEADER)) {
        throw TaskWorkbookError("任务表格缺少快手昵称或素材路径字段。");
    }
    const int name_col = columns.at(NAME_HEADER), media_col = columns.at(MEDIA_HEADER);
    const int last = sheet.max_row();
    // Takes the wide type so that an id out of range is refused before it is narrowed to int. Both
    // account and media must match, with the media paths compared in normalised form.
    auto matches = [&](long long r) {
        if (r < 2 || r > last) return false;
        int row = static_cast<int>(r);
        if (trim(text_of(sheet.value(row, name_col))) != account) return false;
        std::string m = normalise_media(text_of(sheet.value(row, media_col)));
        return !m.empty() && m == media;
    };
    int target = 0;
    // The row named by the id is tried first, which also decides between rows with equal account
    // and media; id 3 means sheet row 5. If that row does not match, the topmost matching row is
    // taken.
    if (matches(task_row_id + 2)) {
        target = static_cast<int>(task_row_id + 2);
    } else {
        for (int r = 2; r <= last && !target; ++r) {
            if (matches(r)) target = r;
        }
    }
    if (!target) throw TaskWorkbookError("任务表格中没有找到与账号和素材路径完全匹配的任务行。");
    const int last_column = sheet.max_column();
    for (int c = 1; c <= last_column; ++c) sheet.set_value(target, c, {});
    replace_workbook(wb, path);
    return target;
}

// The lock lies in a file of its own beside the workbook, because saving replaces the workbook
// file itself. Its name ends in ".lock", so the task listing passes it over. A timeout under one
// second is raised to one second, and callers hold the returned lock until their save is done.
std::unique_ptr<FileLock> TaskService::_workbook_edit_lock(const fs::path& workbook,
                                                           std::chrono::milliseconds timeout) {
    fs::path lock_file = workbook;
    lock_file += ".lock";
    return std::make_unique<FileLock>(lock_file, std::max<std::chrono::milliseconds>(timeout, std::chrono::seconds(1)),
                                      "等待任务表格写入锁超时：" + workbook.filename().string());
}

}  // namespace qv
