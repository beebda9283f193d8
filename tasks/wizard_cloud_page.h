#pragma once
// The cloud source of the wizard's material step: lists the editing tasks of the cloud editing service, lets the
// operator tick tasks with the number of finished videos to use, and freezes that choice into a snapshot of video
// addresses with their future cache paths. Nothing is downloaded here; a video is fetched when its row is
// published. Listing and snapshot run on background tasks; their results count only while this page is shown.
#include <functional>
#include <string>
#include <vector>

#include <QMetaType>
#include <QWidget>

#include "core/workbooks/cloud_video_client.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;

namespace qv {

class BackgroundTasks;
class JsonStore;

class WizardCloudPage : public QWidget {
    Q_OBJECT
public:
    struct Links {
        // Holds the cloud user id; may be null (the id is then typed anew each time).
        JsonStore* store = nullptr;
        // True while the cloud source is selected and the material step is shown.
        std::function<bool()> shown;
    };
    WizardCloudPage(BackgroundTasks& tasks, Links links, QWidget* parent = nullptr);

    std::vector<CloudTask> cloud_tasks;
    // The accepted snapshot; item i has row_index i and its cache path is cloud_files[i].
    std::vector<CloudMaterialItem> cloud_items;
    std::vector<std::string> cloud_files;
    QString cloud_snapshot_signature;

    QLineEdit* user_id = nullptr;
    QPushButton* sync_button = nullptr;
    QLabel* selection_label = nullptr;
    QLineEdit* filter = nullptr;
    QLabel* status = nullptr;
    QTableWidget* table = nullptr;

    bool busy() const { return syncing_ || snapshotting_; }
    void sync_cloud_tasks();
    void filter_cloud_tasks();
    // Ticked rows with a use count above 0, in table order (hidden rows too).
    std::vector<CloudTaskSelection> selected_cloud_tasks() const;
    static QString cloud_selection_signature(const std::vector<CloudTaskSelection>& selection);
    // True when an accepted snapshot exists and the ticks and counts have not changed since.
    bool snapshot_current() const;
    // False while a snapshot runs or with nothing selected (after the warning).
    bool start_cloud_snapshot();
    void cloud_tasks_loaded(const std::vector<CloudTask>& tasks);

signals:
    void busy_changed();
    // The ticks or counts changed: any accepted snapshot is gone.
    void selection_changed();
    // A snapshot was accepted while the page was shown; the wizard moves on.
    void snapshot_accepted();

private:
    void cloud_tasks_failed(const QString& message);
    void cloud_selection_changed();
    void cloud_snapshot_finished(const std::vector<CloudTaskSelection>& selected,
                                 std::vector<CloudMaterialItem> items);
    void cloud_snapshot_failed(const QString& message);
    void set_running(bool& flag, bool running);
    bool shown() const { return !links_.shown || links_.shown(); }

    BackgroundTasks& tasks_;
    Links links_;
    bool syncing_ = false;
    bool snapshotting_ = false;
};

}  // namespace qv

Q_DECLARE_METATYPE(std::vector<qv::CloudTask>)
Q_DECLARE_METATYPE(std::vector<qv::CloudMaterialItem>)
