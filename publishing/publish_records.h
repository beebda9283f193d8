#pragma once
// The publish-records database "assets/publish_records.db": one record per outcome of a task row.
// The console and any number of worker processes use the file at once, so every operation opens its own
// connection (write-ahead log, 20 s busy wait) and runs in one transaction; writes take the write lock
// up front (BEGIN IMMEDIATE) so that two writers never dead-lock upgrading a read.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv {

inline constexpr std::string_view PUBLISH_STATUS_SUCCESS = "成功";
inline constexpr std::string_view PUBLISH_STATUS_FAILED = "失败";
inline constexpr std::string_view PUBLISH_TYPE_VIDEO = "本地视频";
inline constexpr std::string_view PUBLISH_TYPE_IMAGE = "本地图片";

struct PublishRecord {
    std::int64_t id = 0;
    std::string task_name;  // workbook file name without extension
    std::string task_path;  // absolute, links resolved
    std::string account_name;
    std::int64_t row_index = 0;  // task row id
    std::string media_path;
    std::string publish_type;
    std::string status;
    std::string failure_stage;
    std::string failure_reason;
    std::string failure_advice;
    std::string created_at;  // local "YYYY-MM-DD HH:MM:SS"
};

// All twelve columns under their names, in table order.
nlohmann::ordered_json to_json(const PublishRecord& record);

// The submission journal: an intent is written (durably) right before the submit click of a row and
// resolved in the same transaction as the row's recorded outcome. An intent still open when a run reaches
// its row means the click may have posted without anyone recording it (a stop, a close, a crash, a kill
// or a power loss came between): the run looks for the post instead of posting again.
inline constexpr std::string_view INTENT_OPEN = "open";
inline constexpr std::string_view INTENT_PUBLISHED = "published";  // confirmed on the work list
inline constexpr std::string_view INTENT_RETRIED = "retried";      // the operator asked to post the row again

struct SubmissionIntent {
    std::int64_t id = 0;
    std::string task_path;  // absolute, links resolved (as in the records)
    std::string account_name;
    std::int64_t row_index = 0;
    std::string media_path;
    std::string title;         // the caption as typed, to recognise the post on the work list
    double submitted_at = 0;   // seconds since the epoch, just before the click
    std::string state;         // INTENT_*
    std::int64_t record_id = 0;  // the record that resolved it
    std::string created_at;
};

class PublishRecordError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class PublishRecordStore {
public:
    // Creates the folder, the table and the indexes when missing.
    explicit PublishRecordStore(std::filesystem::path db_path);

    const std::filesystem::path& path() const { return db_path_; }

    // Adds a record (its id is ignored; an empty created_at becomes the local time now) and returns its id.
    // With `resolve_intent`, the open intents of the record's row take that state in the same transaction.
    std::int64_t add(const PublishRecord& record, std::optional<std::string_view> resolve_intent = std::nullopt);

    // Writes an open intent for the row and returns its id; a row that already has an open intent keeps it
    // (and its earlier time, which the work-list check must not move past).
    std::int64_t open_intent(const SubmissionIntent& intent);
    // The row's newest intent, whatever its state.
    std::optional<SubmissionIntent> latest_intent(std::string_view task_path, std::string_view account_name,
                                                  std::int64_t row_index);
    // Gives every open intent of the row `state`; returns how many changed.
    int resolve_intents(std::string_view task_path, std::string_view account_name, std::int64_t row_index,
                        std::string_view state);
    // Newest first; keyword and status trimmed, "全部状态" filters nothing, limit clamped to 1..10000.
    std::vector<PublishRecord> list_records(std::string_view keyword = "", std::string_view status = "",
                                            int limit = 1000);
    // Newest record of every (account, task row id) of one workbook, by row id then id.
    std::vector<PublishRecord> latest_for_task(const std::filesystem::path& task_path);
    // Failures that are the newest record of their (workbook, account, row id); an empty list filters nothing.
    std::vector<PublishRecord> retryable_failures(const std::vector<std::int64_t>& record_ids = {});
    // Number deleted; an empty list returns 0 without opening the file.
    int remove(const std::vector<std::int64_t>& record_ids);
    int clear();

private:
    std::filesystem::path db_path_;
    std::recursive_mutex mutex_;
};

// Local time now as "YYYY-MM-DD HH:MM:SS".
std::string local_timestamp_now();

}  // namespace qv
