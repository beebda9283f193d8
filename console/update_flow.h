#pragma once
// The window's side of self-update: the check and the download on threads of their own, their state in the update
// box of the settings page, the operator's question, the refusal while publishing jobs or a violation scan are
// active (asked again once the package is there), and the hand-over to the updater followed by the window's close.
#include <functional>
#include <optional>

#include <QObject>
#include <QPointer>

#include "console/update_hand_over.h"
#include "console/update_work.h"

class QLabel;
class QPushButton;
class QWidget;

namespace qv {

class UpdateFlow : public QObject {
    Q_OBJECT
public:
    struct Hooks {
        std::function<void(const QString&)> log;  // the run log
        std::function<bool()> busy;               // a publishing job queued or running, or a violation scan running
        std::function<void()> close_window;       // the window's normal close, which ends the console
    };

    // `tasks` runs the check and the download; `dialogs` parents the boxes; `client` may be null.
    UpdateFlow(const IncrementalUpdateClient* client, UpdateHandOver hand_over, QLabel* status, QPushButton* button,
               BackgroundTasks& tasks, QWidget* dialogs, Hooks hooks);

    void start_update_check(bool manual);
    void download_update_release(const UpdateRelease& release);
    // Starts the updater on the package and closes the window; throws with the finished message.
    void launch_update_helper(const QString& package_path);

    void update_check_finished(const QVariant& release);
    void update_check_failed(const QString& message);
    void update_check_thread_finished();
    // `text` is the status line of the download's progress.
    void update_download_progress(const QString& text);
    void update_download_finished(const QString& package_path);
    void update_download_failed(const QString& message);
    void update_download_thread_finished();

    QPointer<BackgroundTask> update_check_task;
    QPointer<BackgroundTask> update_download_task;
    bool update_manual_check = false;
    std::optional<UpdateRelease> pending_update_release;

private:
    bool busy() const { return hooks_.busy && hooks_.busy(); }
    void refuse_while_busy();

    const IncrementalUpdateClient* client_;
    UpdateHandOver hand_over_;
    QLabel* status_;
    QPushButton* button_;
    BackgroundTasks& tasks_;
    QWidget* window_;
    Hooks hooks_;
};

// The question asked before a release is downloaded.
QString update_question_text(const UpdateRelease& release);

}  // namespace qv
