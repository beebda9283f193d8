#pragma once
// The page "发布记录": every attempt the workers wrote into the publish-records database, newest first, with
// search, a status filter, deletion, and the retry of failures as real publishing jobs restricted to the failed
// rows. It holds nothing but the ticked record ids; the database is the truth, written by other processes too.
#include <cstdint>
#include <functional>
#include <vector>

#include <QString>

#include "console/console_page.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QTableWidget;

namespace qv {

class ConsoleContext;
class RetryQueue;

struct PublishRecordsServices {
    // The execution queue; absent, every retry group is refused by the queue.
    RetryQueue* retries = nullptr;
    // The desktop shell's open action; absent: QDesktopServices.
    std::function<bool(const QString& path)> open_path;
    // Milliseconds since the epoch, for the retry's logical ids; absent: the system clock.
    std::function<long long()> now_ms;
};

class PublishRecordsPage : public ConsolePage {
public:
    PublishRecordsPage(ConsoleContext& context, PublishRecordsServices services = {});

    QWidget* build(PageHost& host) override;
    void window_ready() override { refresh_publish_records(); }
    void refresh() override { refresh_publish_records(); }

    void refresh_publish_records();
    std::vector<std::int64_t> selected_publish_record_ids() const;
    // No ids: the ticked ones, and with none ticked every retryable failure.
    void retry_failed_publish_records(const std::vector<std::int64_t>& record_ids = {});
    void delete_selected_publish_records();
    void clear_publish_records();
    void open_run_log();

    static constexpr int MAX_RECORDS_SHOWN = 1000;

    struct Check {
        QCheckBox* box;
        std::int64_t id;
        QString status;
    };
    QLineEdit* publish_record_search = nullptr;
    QComboBox* publish_record_status = nullptr;
    QTableWidget* publish_record_table = nullptr;
    std::vector<Check> publish_record_checks;

private:
    QWidget* action_cell(std::int64_t id, const QString& status, bool retryable);
    // A database failure while redrawing goes to the run log once, not into a box every refresh.
    void report_database_error(const QString& text);

    ConsoleContext& context_;
    PublishRecordsServices services_;
    QWidget* page_ = nullptr;
    QString last_database_error_;
};

}  // namespace qv
