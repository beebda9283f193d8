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
    std::int64_t add(const PublishRecord& record);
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
