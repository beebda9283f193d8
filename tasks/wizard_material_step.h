#pragma once
// Step 3 of the publish-task wizard: the material list. A local folder is scanned on a background task (videos
// directly in it first, then those of every sub-folder) and split over the selected accounts, the allocation table
// showing the split; or a snapshot of cloud editing tasks gives the list (the cloud page). In edit mode the step
// only shows the task's existing rows.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <QWidget>

#include "core/base/records.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QTableWidget;

namespace qv {

class BackgroundTasks;
class JsonStore;
class TaskService;
class WizardCloudPage;

class WizardMaterialStep : public QWidget {
    Q_OBJECT
public:
    struct Links {
        std::function<std::vector<Account>()> selected_accounts;
        std::function<QString()> task_name;
        // True while the wizard shows this step: a scan or snapshot arriving later is not applied.
        std::function<bool()> shown;
        // True while the cloud source is chosen on step 1.
        std::function<bool()> cloud_source;
        JsonStore* store = nullptr;
    };
    WizardMaterialStep(TaskService& task_service, BackgroundTasks& tasks, Links links, QWidget* parent = nullptr);

    // The material list: one workbook row per entry, in order.
    std::vector<std::string> files;
    std::vector<std::string> local_files;
    QString scan_complete_folder;

    QLineEdit* folder_path = nullptr;
    QPushButton* choose_button = nullptr;
    QPushButton* rescan_button = nullptr;
    QLabel* scan_text = nullptr;
    QTableWidget* allocation = nullptr;
    QStackedWidget* source_pages = nullptr;
    WizardCloudPage* cloud = nullptr;

    // A scan, a cloud listing or a cloud snapshot is running.
    bool busy() const;
    // Shows the page of the chosen source; for a new task the material list becomes that source's last result.
    void update_material_source();
    // False without a folder (after the warning) or while the folder still has to be scanned (a scan is started).
    bool scan();
    bool start_scan();
    void choose_folder();
    // Rewrites the allocation table for the material list and the accounts ticked now.
    void refresh_allocation();
    // Edit mode: the folder is fixed and the list holds one placeholder per existing row.
    void freeze_for_edit(const QString& folder, long long total, const QString& workbook_name);
    bool frozen() const { return frozen_; }

signals:
    // A scan, listing or snapshot started or ended: the wizard re-reads busy().
    void busy_changed();
    // A cloud snapshot was accepted while the step was shown: the wizard moves on.
    void cloud_material_ready();

private:
    bool is_cloud() const;
    bool cloud_shown() const;
    void scan_finished(const QString& folder, const std::vector<std::string>& found);
    void scan_failed(const QString& message);
    void set_buttons_enabled(bool enabled);

    TaskService& task_service_;
    BackgroundTasks& tasks_;
    Links links_;
    bool scan_running_ = false;
    bool frozen_ = false;
    QString frozen_workbook_;
    QLabel* title_ = nullptr;
    QLabel* description_ = nullptr;
};

}  // namespace qv
