#pragma once
// The legacy edition's main window `Main`: the generated form, the settings file, the account table, the
// sidebar navigation, the start-up whitelist call, the signal object its threads report through, and the
// starters of its long operations. It is also the host the publish-page automation reads its choices from.
#include <QDate>
#include <QMainWindow>
#include <QMetaObject>
#include <QString>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/devtools/page.h"
#include "core/net/http_client.h"
#include "legacy/config_file.h"
#include "legacy/my_signal.h"
#include "legacy/run_threads.h"
#include "legacy/whitelist_call.h"
#include "legacy/window_mutex.h"
#include "publishing/automation_host.h"
#include "publishing/publish_page_automation.h"
#include "ui_main_window.h"

class QCloseEvent;
class QDialog;

namespace qv::legacy {

struct MainOptions {
    WhitelistTiming whitelist_timing;
    // Browsers the runs open are headless (tests).
    bool headless_browsers = false;
    // How long a run looks for a submitted post on the work list.
    std::chrono::seconds work_list_wait{60};
    // Today's local date (tests give a clock of their own to the daily loops).
    std::function<QDate()> today = [] { return QDate::currentDate(); };
    // Cloud service calls: attempts per call and the wait between them; the wait between download passes.
    int service_attempts = 5;
    std::chrono::milliseconds service_retry_wait{1000};
    std::chrono::milliseconds download_pass_wait{5000};
    // The wait after each published item, the monitor mode's wait before it looks at an empty folder again,
    // and how often a waiting cloud loop looks for newly downloaded files.
    std::chrono::milliseconds item_pause{2000};
    std::chrono::milliseconds monitor_rescan_wait{120000};
    std::chrono::milliseconds cloud_look_again{2000};
    // Rounds of the wait for the page to settle after a failed cloud or monitor attempt.
    int recovery_rounds = 29;
};

// Which log pane a line goes to.
enum class Pane { Cloud, Local, Stdout };

class Main : public QMainWindow, public Ui_MainWindow, public AutomationHost {
    Q_OBJECT
public:
    explicit Main(QWidget* parent = nullptr, MainOptions options = {});
    ~Main() override;

    // Fields set by the constructor, in its order.
    QString ini_dir;
    MySignal* ms = nullptr;
    QString chrome_path;
    std::vector<int> port_list;
    QStringList port_list_;
    QString temp_dir;
    QString temp_video_dir;
    QString config_file;
    // Guarded by `mutex` once run threads exist (as are `nick_name_dic` and the run bookkeeping).
    nlohmann::ordered_json config;
    std::map<std::string, nlohmann::ordered_json> nick_name_dic;
    // Set when the window is built, cleared for good when a cloud download ends.
    std::atomic<bool> video_flag{true};
    std::map<std::string, nlohmann::ordered_json> cs_task_dic;
    std::map<std::string, std::vector<int>> task_pub_num_dic;
    bool cs_flag = false;
    // Run bookkeeping of the publish loops (guarded by `mutex`).
    std::vector<nlohmann::ordered_json> done_list;
    int stop_flag = 0;
    std::set<std::string> has_done;
    std::map<std::string, std::vector<std::string>> done_dic;
    std::map<std::string, int> user_pnum;
    std::map<std::string, int> wenan_ind;
    // The cloud task listed in each row of `tableWidget_7` (GUI thread only).
    std::vector<nlohmann::ordered_json> row_id;
    // 1 while a cloud download runs; 0 asks it to stop.
    std::atomic<int> down_break_flag{0};
    WindowMutex mutex;

    // 1 run, 3 pause, 0 stop: shared by every run of both tabs.
    std::atomic<int> break_flag_{BREAK_FLAG_STOP};

    // The publish-page automation's view of the window; safe from any thread but never under `mutex`.
    int break_flag() const override { return break_flag_.load(); }
    void emit_txt(const std::string& line) override;
    bool radioButton_6_checked() const override;
    bool radioButton_checked() const override;
    bool radioButton_2_checked() const override;
    bool radioButton_4_checked() const override;
    std::string textEdit_text() const override;

    // A blocking read of controls: runs `read` on the GUI thread and returns what it returned. Refused (throws
    // std::logic_error) on a thread holding `mutex`, where it could deadlock against the GUI thread.
    template <typename F>
    auto gui_read(F read) const -> std::invoke_result_t<F> {
        using R = std::invoke_result_t<F>;
        if (QThread::currentThread() == thread()) return read();
        if (WindowMutex::held_by_this_thread()) {
            throw std::logic_error("a blocking read of the window was asked for under the window mutex");
        }
        if constexpr (std::is_void_v<R>) {
            QMetaObject::invokeMethod(const_cast<Main*>(this), std::move(read), Qt::BlockingQueuedConnection);
        } else {
            R result{};
            QMetaObject::invokeMethod(const_cast<Main*>(this), std::move(read), Qt::BlockingQueuedConnection, &result);
            return result;
        }
    }
    // A queued change of widgets: returns at once; runs on the GUI thread in the order posted.
    template <typename F>
    void gui_post(F change) {
        QMetaObject::invokeMethod(this, std::move(change), Qt::QueuedConnection);
    }
    // Appends one row to the record table and answers its index, as one step on the GUI thread.
    int take_record_row();

    // One line of "log.txt" (CRLF, flushed at once). Any thread.
    void write_log_line(const QString& line);
    // Reports a failure: the error line with a time stamp on the pane and bare in "log.txt". Any thread.
    void report_error(Pane pane, int source_line, const QString& message);
    // A plain line with a time stamp on a pane. Any thread.
    void pane_line(Pane pane, const QString& text);
    // A line on a pane as it is, without a time stamp. Any thread.
    void pane_text(Pane pane, const QString& text);
    // Saves `config`; the caller holds `mutex`. A failure is reported on the cloud pane and in "log.txt".
    bool save_settings_locked();
    bool save_settings();

    // Deletes a file after its post was published, only when it lies inside one of the task's material
    // folders; otherwise the file is kept and "log.txt" says why. Any thread.
    void delete_published(const std::string& media, const std::vector<std::string>& material_folders);

    // Waits for every thread the window started (run threads and the whitelist call), serving their reads.
    void join_run_threads();
    RunThreads& run_threads() { return run_threads_; }
    WhitelistCall* whitelist_call() { return whitelist_.get(); }

    // Pictures, icons and table header modes.
    void setting();
    void switchToTab(int index);

public slots:
    void pu1();
    void pu28();
    void pu29();
    void pu36();
    void printToGui(const QString& text);
    void printToGui2(const QString& text);
    void upTableWidget(const QVariantList& cell);
    void upTableWidget5(const QVariantList& cell);
    void upTableWidget6(const QVariantList& cell);
    void upTableWidget7(const QVariantList& cell);

    // Thread starters: each starts one operation on a plain thread of its own and returns at once.
    void thread_work();
    void thread_work2();
    void thread_repub();
    void thread_confim();
    void thread_confim2();
    void thread_downVideo();

protected:
    void closeEvent(QCloseEvent* event) override;

    // The long operations the starters run and the account and list handlers the buttons call.
    virtual void work();
    virtual void work2();
    virtual void repub();
    virtual void confim();
    virtual void confim2();
    virtual void downVideo();
    virtual void creatChrome();
    virtual void openChrome(int row);
    virtual void modifyRow(int row);
    virtual void deleatAccount();
    virtual void qx3();
    virtual void qxqx3();
    virtual void openAccountDir();
    virtual void openDir35();
    virtual void openDir38();
    virtual void openDir39();
    virtual void openExcelPath40();
    virtual void openDir47();
    virtual void openDir49();
    virtual void openExcelPath51();
    virtual void openDir18();
    virtual void openDir24();
    virtual void openDir25();
    virtual void qx5();
    virtual void qxqx5();
    virtual void qx6();
    virtual void qxqx6();
    virtual void loadGroup();
    virtual void loadGroup2();
    virtual void loadData();
    virtual void loadData2();
    virtual void deleatAccount5();
    virtual void deleatAccount6();
    virtual void pausse();
    virtual void pausse2();
    virtual void stop();
    virtual void loadVideo();

    // One row of the account table for a stored account entry.
    void add_account_row(const nlohmann::ordered_json& entry);
    // The same from six texts (昵称, 账号目录, 端口, 快手号, 平台, 账号组); answers the row index.
    int add_account_row(const QStringList& texts);
    // Rebuilds 账户管理 from the table (the caller holds `mutex`); does not save.
    void upData();
    // Opens the account's browser on the creator centre's publish page (starting it on the port when nothing
    // answers there). Throws on failure.
    virtual void open_account_browser(const QString& nickname, const QString& profile_dir, int port);
    // Shows a modal dialog and answers its result (tests answer it themselves).
    virtual int run_dialog(QDialog& dialog);

private:
    // Makes the page current and highlights its navigation button alone.
    void show_page(int index, QPushButton* selected);
    void start_whitelist_call();
    void fill_settings_widgets();
    void connect_buttons();
    void up_table(QTableWidget* table, const QVariantList& cell);
    void print_to(QTextBrowser* pane, const QString& text);
    // The account lists of the two publishing tabs.
    void load_groups(QComboBox* box);
    void load_accounts(QComboBox* box, QTableWidget* list);
    void tick_all(QTableWidget* list, int column, bool ticked);
    void remove_ticked(QTableWidget* list, int tick_column);
    void pick_folder(QPushButton* button, QLineEdit* field);
    void pick_workbook(QPushButton* button, QLineEdit* field);
    void open_in_shell(QLineEdit* field);
    // The task set-up of one tab: one workbook per ticked account.
    void set_up_workbooks(bool cloud);
    // The publish loops: the local run's over task rows, the cloud run's over downloaded files, the monitor
    // mode's over a watched folder; and the re-publish of one record row.
    void publlish(nlohmann::ordered_json record, Page page);
    void publlish2(nlohmann::ordered_json record, Page page);
    void publlish3(nlohmann::ordered_json record, Page page);
    void republlish(nlohmann::ordered_json record, int record_row);
    // One item with its (up to two) attempts; answers false when a stop ended it.
    struct ItemPlan {
        nlohmann::ordered_json row;       // the task row as published (its media path included)
        Pane pane = Pane::Local;          // item and result lines
        Pane check_pane = Pane::Local;    // stop and pause lines
        PostKind kind = PostKind::Video;
        std::chrono::milliseconds limit{60000};
        int item_number = 1;              // shown, counted from 1
        int row_index = 0;                // handed to the automation, counted from 0
        QString type;                     // "本地视频" or "云视频" in the record rows
        bool cloud_tab = false;           // whose "发布后删除本地文件" applies
        std::vector<std::string> material_folders;  // a published file is deleted only inside one of these
        bool recovery = false;            // cloud and monitor loops: wait for the page instead of restarting it
        bool count_success = false;       // local loop: successes count towards the turn limit
        int republish_row = -1;           // re-publish: the record row whose state is updated, no new rows
    };
    bool publish_item(const ItemPlan& plan, nlohmann::ordered_json& record, Page& page);
    // After an item's attempts: the pause, then the run's bookkeeping (`user_pnum` of `counted_for` when given,
    // and the file taken, in `done_dic`).
    void item_done(const nlohmann::ordered_json& row, const std::string& counted_for, const std::string& file);
    // The cloud and monitor loops' wait after a failed attempt for the page to settle; answers false on a stop
    // and sets `give_up` when the page shows the work list (no further attempt for the item).
    bool recovery_wait(Pane pane, const nlohmann::ordered_json& co, Page& page, bool& give_up);
    // Adds one record row and remembers the record under its media path.
    void add_record_row(const nlohmann::ordered_json& record, const nlohmann::ordered_json& row, const QString& status,
                        const QString& type);
    // A browser page on the account's port and profile, on the creator centre's publish page.
    Page open_run_page(const nlohmann::ordered_json& co);
    // Waits while paused; answers false when the run is to stop (a line on the pane either way).
    bool stop_or_pause_check(Pane pane = Pane::Local);
    void wait_interval(bool cloud);
    void wait_interval_local() { wait_interval(false); }
    // Sleeps in short steps; answers false as soon as the run is to stop.
    bool sleep_unless_stopped(std::chrono::milliseconds span);
    // The account entries of the ticked accounts of a list (`tableWidget_5` or `tableWidget_6`) with their
    // task rows; `folders` adds `视频文件夹`.
    std::vector<nlohmann::ordered_json> read_account_entries(bool cloud, bool folders, Pane stop_pane);
    // Account task records (without pages) of the entries, each on its saved port or a free one.
    std::vector<nlohmann::ordered_json> pair_ports(const std::vector<nlohmann::ordered_json>& entries);
    // Runs `loop` for each record in batches of `width` threads, or one by one on this thread in turns.
    void run_batches(const std::vector<nlohmann::ordered_json>& records, int width, QPushButton* start_button,
                     void (Main::*loop)(nlohmann::ordered_json, Page), Pane stop_pane);
    // One day's turns of the cloud run or the monitor mode; answers whether the day's count is reached.
    bool run_daily_turns(const std::vector<nlohmann::ordered_json>& records, const QLineEdit* daily_field,
                         QPushButton* start_button,
                         void (Main::*loop)(nlohmann::ordered_json, Page));
    // The daily loop of the cloud run or of the local run's monitor mode: a day's pass each day until stopped.
    void daily_loop(bool cloud);
    // Waits until today is `next`; answers false when the run is stopped meanwhile.
    bool wait_for_date(const QDate& next);
    // Cloud material.
    nlohmann::ordered_json cloud_get(const std::string& endpoint, const HttpFields& query, bool download_stop);
    void fill_cloud_list(const std::vector<nlohmann::ordered_json>& tasks);
    // A pause button: pauses every run, or resumes them.
    void toggle_pause(QPushButton* button);

    MainOptions options_;
    std::unique_ptr<ConfigFile> config_store_;
    std::mutex log_mutex_;
    std::ofstream log_txt_;
    RunThreads run_threads_;
    std::unique_ptr<WhitelistCall> whitelist_;
    // Set when the window closes: cloud calls end at their next check.
    std::atomic<bool> closing_{false};
    std::atomic<bool> listing_{false};
};

// The media path of a task row, or empty text.
std::string media_of(const nlohmann::ordered_json& row);
// A record row is re-published as a video when its media is a video file by its suffix, else as images.
bool republish_as_video(const std::string& media);
// A form field's text as a whole number; throws with the field's name otherwise.
int whole_field(const QString& text, const char* what);

// Text of a stored value as the widgets show it: strings as they are, numbers in decimal, anything else empty.
QString stored_text(const nlohmann::ordered_json& value);

}  // namespace qv::legacy
