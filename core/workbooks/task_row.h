#pragma once
// One row of a task workbook as read: a JSON object keyed by the row-1 header texts, plus the hidden task row id
// (TASK_ROW_INDEX_KEY) and spreadsheet row number (TASK_EXCEL_ROW_KEY). Rows cross into worker processes as this
// plain JSON. Cell values keep their type (text, whole number, fractional number, boolean, null for empty); a
// date-time cell becomes the text "YYYY-MM-DD HH:MM:SS", JSON having no date type.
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

// A cell value as text: numbers in their shortest form (a whole-valued fraction keeps ".0"), booleans as
// "True"/"False", empty as "".
std::string cell_text(const nlohmann::ordered_json& value);
// A workbook cell as a row value (date-times as "YYYY-MM-DD HH:MM:SS" text).
nlohmann::ordered_json cell_json(const xlsx::CellValue& value);
nlohmann::ordered_json cell_json(xlsx::CellValue&& value);

// The value under `key` as trimmed text ("" when absent).
std::string trimmed_field(const TaskRow& row, const std::string& key);

}  // namespace qv
