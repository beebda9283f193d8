#pragma once
// The task pool: every row of one task workbook with its publishing state, worked out from the newest publish
// record of the row and account, the task's stored progress and, for cloud material, the download cache; kept
// current by a one-second timer while the view is open, since workers write records and progress meanwhile.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <QDialog>
#include <QString>

#include "core/workbooks/task_row.h"
#include "publishing/publish_records.h"

class QLabel;
class QTableWidget;
class QTimer;

namespace qv {

class JsonStore;
class TaskService;

using LatestRecords = std::map<std::pair<std::string, long long>, PublishRecord>;

// The row's state word and the record it came from (empty when none applied). A record whose media is not the
// row's media belongs to an older task of the same name and is passed over.
std::pair<QString, PublishRecord> task_pool_status(long long row_id, const std::string& account_name,
                                                   const LatestRecords& latest, const std::set<long long>& completed,
                                                   const std::string& media_path = "",
                                                   const std::string& source_type = "local");

class TaskPoolDialog : public QDialog {
    Q_OBJECT
public:
    static constexpr int STATUS_COLUMN = 8;
    static constexpr int FAILURE_COLUMN = 9;
    static constexpr int REFRESH_MS = 1000;

    // Reads the workbook; a failure of the read propagates to the opener.
    TaskPoolDialog(const QString& task_path, TaskService& task_service, JsonStore& store,
                   PublishRecordStore& publish_record_store, QWidget* parent = nullptr,
                   std::function<bool(const QString&)> open_path = {});

    void refresh_statuses();

    QString task_path;
    std::vector<TaskRow> rows;
    nlohmann::ordered_json task_settings;
    QLabel* summary = nullptr;
    QTableWidget* table = nullptr;
    QTimer* refresh_timer = nullptr;

private:
    TaskService& task_service_;
    JsonStore& store_;
    PublishRecordStore& publish_record_store_;
    std::function<bool(const QString&)> open_path_;
};

}  // namespace qv
