#pragma once
// One row of a task workbook as read: a JSON object keyed by the row-1 header texts, plus the hidden task row id
// (TASK_ROW_INDEX_KEY) and spreadsheet row number (TASK_EXCEL_ROW_KEY). Rows cross into worker processes as this
// plain JSON. Cell values keep their type (text, whole number, fractional number, boolean, null for empty, and
// date-time): JSON having no date type, a date-time is the object {"$datetime": "YYYY-MM-DD HH:MM:SS"}, which
// every reading of a cell as text (cell_text) renders as that text.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/xlsx/cell_value.h"

namespace qv {

using TaskRow = nlohmann::ordered_json;

// The row's task row id: the hidden key as a whole number raised to 0, else the fallback (also raised to 0).
long long task_row_index(const TaskRow& row, long long fallback = 0);
// 0 for no rows, else 1 + the largest task row id (each row's list position serving as its fallback).
long long task_rows_total(const std::vector<TaskRow>& rows);

// A whole number as the workbook and settings readers accept one: integers, fractions truncated toward zero,
// booleans, and text holding an integer (any script's decimal digits, blanks around it allowed).
bool whole_number(const nlohmann::ordered_json& value, long long& out);

inline constexpr const char* DATE_TIME_KEY = "$datetime";
// A date-time row value from its "YYYY-MM-DD HH:MM:SS" text, and the test for one.
nlohmann::ordered_json date_time_value(const std::string& text);
bool is_date_time_value(const nlohmann::ordered_json& value);

// A cell value as text: numbers in their shortest form (a whole-valued fraction keeps ".0"), booleans as
// "True"/"False", a date-time as "YYYY-MM-DD HH:MM:SS", empty as "".
std::string cell_text(const nlohmann::ordered_json& value);
// A workbook cell as a row value (a date-time as its typed value).
nlohmann::ordered_json cell_json(const xlsx::CellValue& value);
nlohmann::ordered_json cell_json(xlsx::CellValue&& value);

// Named reads of a row's thirteen task columns (A to M), each as text ("" when the row lacks the column),
// untrimmed unless the name says so; the row must outlive the view.
class TaskRowView {
public:
    explicit TaskRowView(const TaskRow& row) : row_(row) {}
    std::string account() const;       // "快手昵称"
    std::string media() const;         // "视频/图片路径(必填)"
    std::string caption() const;       // "视频/图片描述(非必填)"
    std::string topics() const;        // "视频/图片话题(非必填)"
    std::string cover() const;         // "封面路径(非必填)"
    std::string pk_cover() const;      // "PK封面路径(非必填)"
    std::string music() const;         // "音乐"
    std::string mount_type() const;    // "作者服务(非必填)"
    std::string mount_value() const;   // "小程序/商品/任务(非必填)"
    std::string hot_topic() const;     // "关联热点(非必填)"
    std::string declaration() const;   // "作者声明(非必填)"
    std::string location() const;      // "添加地点(非必填)"
    std::string publish_time() const;  // "发布时间"
    std::string trimmed_account() const;
    bool has_media_column() const;
    long long row_index(long long fallback = 0) const { return task_row_index(row_, fallback); }

private:
    std::string column(size_t index) const;
    const TaskRow& row_;
};

// The value under `key` as trimmed text ("" when absent).
std::string trimmed_field(const TaskRow& row, const std::string& key);

}  // namespace qv
