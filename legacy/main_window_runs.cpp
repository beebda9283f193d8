// The publishing runs of `Main`: the local run (with its monitor mode) and the cloud run: accounts and their
// workbooks, ports, browser pages, batches or turns, and the daily loops.
#include <QCheckBox>
#include <QDateTime>

#include <filesystem>
#include <iostream>
#include <random>
#include <thread>

#include "core/base/platform_config.h"
#include "core/base/unicode_text.h"
#include "core/browser/chrome_lookup.h"
#include "core/browser/creator_page_checks.h"
#include "core/browser/profile_browser.h"
#include "core/net/http_client.h"
#include "core/xlsx/workbook.h"
#include "legacy/error_line.h"
#include "legacy/free_ports.h"
#include "legacy/main_window.h"
#include "publishing/devtools_publish_session.h"
#include "publishing/publish_page_automation.h"

namespace qv::legacy {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// The value's type decides its JSON form: text, whole numbers, fractions and booleans keep their
// type, a date-time becomes formatted text, and a cell holding none of these becomes an empty
// string rather than null. The blank test in read_task_rows relies on that last case.
json cell_json(const xlsx::CellValue& v) {
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
    if (const auto* d = std::get_if<double>(&v)) return *d;
    if (const auto* b = std::get_if<bool>(&v)) return *b;
    if (const auto* t = std::get_if<xlsx::DateTime>(&v)) return xlsx::format_date_time(*t);
    return "";
}

// Row 1 supplies the keys and each later row becomes one object keyed by them, so renaming a
// header in the workbook changes the key under which a value is found. A sheet with nothing below
// its header gives an empty list.
std::vector<json> read_task_rows(const fs::path& book_path) {
    xlsx::Workbook book = xlsx::Workbook::open(book_path);
    const xlsx::Sheet& sheet = book.active_sheet();
    const int columns = sheet.max_column();
    const auto header = sheet.row_values(1, columns);
    std::vector<json> rows;
    for (int r = 2; r <= sheet.max_row(); ++r) {
        const auto values = sheet.row_values(r, columns);
        // The first column decides whether a row counts: when it is blank the whole row is
        // dropped, even if other cells are filled. set_up_workbooks writes the nickname there.
        if (values.empty() || xlsx::is_empty(values[0]) || cell_json(values[0]) == "") continue;
        json row = json::object();
        for (int c = 0; c < columns; ++c) {
            const json key = cell_json(header[c]);
            // JSON keys must be strings, so a header that is not text is written out as JSON text,
            // for example the number 7 becomes "7". If two columns share a header, the one further
            // right overwrites the other.
            row[key.is_string() ? key.get<std::string>() : key.dump()] = cell_json(values[c]);
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace

void Main::pausse() { toggle_pause(pushButton_43); }
void Main::pausse2() { toggle_pause(pushButton_54); }

// The button's own label serves as the memory of the toggle: "暂停任务" means the next press pauses,
// and a button with another label sets the flag back to running. Changing these texts in one place
// only would break the toggle. Both pause buttons write the same break_flag_, so a pause is not
// tied to one tab.
void Main::toggle_pause(QPushButton* button) {
    if (button->text() == QStringLiteral("暂停任务")) {
        break_flag_ = BREAK_FLAG_PAUSE;
        button->setText(QStringLiteral("暂停中"));
    } else {
        button->setText(QStringLiteral("暂停任务"));
        break_flag_ = BREAK_FLAG_RUN;
    }
    std::cout << break_flag_.load() << std::endl;
}

// Stopping is a request only: the flag is set here, and the loops of the runs read it between
// accounts, between items and while waiting for a date. Work already under way goes on until its
// next check.
void Main::stop() {
    break_flag_ = BREAK_FLAG_STOP;
    std::cout << break_flag_.load() << std::endl;
}

Page Main::open_run_page(const json& co) {
    const int port = co.value("port", 0);
    const fs::path profile = co.value("profile", std::string());
    // A browser that already answers on the account's port is used again. Launching happens only
    // when none does, and attaching comes after it because there must be a browser on the port to
    // attach to.
    if (!devtools_ready(port)) {
        ProfileLaunch launch;
        launch.name = co.value("name", std::string());
        launch.profile_dir = profile;
        launch.port = port;
        launch.headless = options_.headless_browsers;
        launch_profile_chrome(launch);
    }
    SessionOptions session;
    session.port = port;
    session.profile_dir = profile;
    session.headless = options_.headless_browsers;
    Page page = Page::attach(session);
    // The home address is a value inside another address's query, so it is encoded; left raw, its
    // own reserved characters could be read as part of the outer address.
    page.get(CREATOR_PUBLISH_URL() + "?origin=" + url_encode(HOME_URL()) + "&source=NewReco");
    return page;
}

// Publishes one account's rows in order on a page that is already open. Processed starts at zero
// on each call, so both limits below count the posts of this call alone. The function is also the
// body of run_batches' threads, where an escaping exception would end the whole program, so
// standard exceptions are printed here and go no further.
void Main::publlish(json record, Page page) {
    int processed = 0;
    try {
        // The task's material folder is the imported one ("导入素材文件夹"), whose sub-folders the rows came from.
        const std::vector<std::string> material = gui_read([this] {
            const QString folder = lineEdit_15->text().trimmed();
            return folder.isEmpty() ? std::vector<std::string>{} : std::vector<std::string>{folder.toStdString()};
        });
        const json rows = record["任务列表"];
        for (size_t index = 0; index < rows.size(); ++index) {
            const json& row = rows[index];
            const std::string media = media_of(row);
            std::error_code ec;
            // A row without media, or whose path no longer exists, is passed over without counting
            // towards a limit. The error_code form makes a failed file check count as missing
            // instead of throwing.
            if (media.empty() || !fs::exists(media, ec)) continue;
            {
                std::lock_guard lock(mutex);
                // Rows are matched by their whole content, not by position, so a row found in
                // done_list is passed over even after the workbook is read again. The list is
                // shared by the account threads, hence the lock.
                if (std::find(done_list.begin(), done_list.end(), row) != done_list.end()) continue;
            }
            // Checked before the form is read, so choices changed during a pause still apply to
            // this item. A false result here, or from publish_item below, returns at once and
            // skips page.quit().
            if (!stop_or_pause_check(Pane::Local)) return;
            ItemPlan plan;
            plan.row = row;
            plan.kind = gui_read([this] { return radioButton->isChecked(); }) ? PostKind::Video : PostKind::Image;
            plan.limit = PUBLISH_POST_LIMIT;
            // item_number counts from 1 and row_index from 0, both over all rows of the workbook:
            // if the first row is skipped, the second still has item_number 2 and row_index 1.
            plan.item_number = static_cast<int>(index) + 1;
            plan.row_index = static_cast<int>(index);
            plan.type = QStringLiteral("本地视频");
            plan.material_folders = material;
            plan.count_success = true;
            if (!publish_item(plan, record, page)) return;
            item_done(row, std::string(), std::string());
            ++processed;
            const auto [daily, turns, turn_size] = gui_read([this] {
                return std::tuple<QString, bool, QString>{lineEdit_24->text(), radioButton_37->isChecked(), lineEdit_29->text()};
            });
            // The counter is at least 1 here, so a daily figure of 0 never matches and sets no
            // limit. With 5 a day and turns of 2, the call ends after its second post. Both breaks
            // come before wait_interval, so no pause follows the last permitted post, and both
            // lead to page.quit().
            if (processed == whole_field(daily, "每个账号每天发布")) break;
            if (turns && processed == whole_field(turn_size, "间隔发布")) break;
            wait_interval(false);
        }
        page.quit();
    } catch (const std::exception& e) {
        std::cout << stamped(error_line(__LINE__, QString::fromStdString(e.what()))).toStdString() << std::endl;
    }
}

std::vector<json> Main::read_account_entries(bool cloud, bool folders, Pane stop_pane) {
    // Widgets may be touched only on the GUI thread, so the ticked names are copied out in one go
    // and the slow workbook reading afterwards works on the copy.
    const auto ticked = gui_read([this, cloud] {
        QTableWidget* list = cloud ? tableWidget_6 : tableWidget_5;
        std::vector<QString> names;
        for (int row = 0; row < list->rowCount(); ++row) {
            auto* tick = qobject_cast<QCheckBox*>(list->cellWidget(row, 2));
            if (tick && tick->isChecked()) names.push_back(list->item(row, 0) ? list->item(row, 0)->text() : QString());
        }
        return names;
    });
    const Pane pane = cloud ? Pane::Cloud : Pane::Local;
    std::vector<json> entries;
    for (const QString& nick : ticked) {
        // A stop keeps the entries read so far and returns them; callers then meet the flag again
        // before opening a browser.
        if (break_flag_ == BREAK_FLAG_STOP) {
            pane_line(stop_pane, QStringLiteral("任务停止"));
            break;
        }
        pane_line(pane, QStringLiteral("开始读取%1.xlsx").arg(nick));
        try {
            json entry = json::object();
            entry["快手昵称"] = nick.toStdString();
            {
                std::lock_guard lock(mutex);
                auto it = nick_name_dic.find(nick.toStdString());
                if (it == nick_name_dic.end()) throw std::runtime_error("账户管理中没有账号“" + nick.toStdString() + "”");
                std::string folder = it->second.value("账号目录", std::string());
                std::replace(folder.begin(), folder.end(), '\\', '/');
                entry["用户路径"] = fs::absolute(folder).string();
                // An empty string stands for an account with no saved port, and pair_ports takes
                // it as the sign to hand out a free one.
                entry["端口"] = it->second.contains("端口") ? stored_text(it->second["端口"]).toStdString() : "";
            }
            // This is the workbook that set_up_workbooks saved under the same nickname. It is read
            // afresh on each call, so a new set-up takes effect the next time the daily loop reads
            // its accounts.
            entry["任务列表"] = read_task_rows(fs::path(temp_dir.toStdString()) / (nick.toStdString() + ".xlsx"));
            if (folders) {
                entry["视频文件夹"] = json::array();
                if (!entry["任务列表"].empty()) entry["视频文件夹"].push_back(media_of(entry["任务列表"][0]));
            }
            entries.push_back(std::move(entry));
        } catch (const std::exception& e) {
            // A cloud account that cannot be read is left out; a local one ends the run.
            if (!cloud) throw;
            std::cout << e.what() << std::endl;
        }
    }
    return entries;
}

// Only accounts that end up with a port become records, so the result can be shorter than the
// input. The nested "co" object carries just what open_run_page needs: port, profile folder and
// name.
std::vector<json> Main::pair_ports(const std::vector<json>& entries) {
    // An account keeps its saved port; the others take free ports that no account holds, so two accounts
    // never share a browser.
    QStringList saved_ports;
    {
        std::lock_guard lock(mutex);
        saved_ports = port_list_;
    }
    std::vector<int> free;
    // At most one free port per account is gathered. Saved ports are left out even when nothing is
    // using them now, because their owner may start a browser there later.
    for (int port = FIRST_ACCOUNT_PORT; port <= LAST_ACCOUNT_PORT && free.size() < entries.size(); ++port) {
        if (!saved_ports.contains(QString::number(port)) && isPortAvailable(port)) free.push_back(port);
    }
    std::vector<json> records;
    for (size_t i = 0; i < entries.size(); ++i) {
        const std::string saved = entries[i]["端口"].get<std::string>();
        // The free list is indexed by the account's position: if A has a saved port and B has
        // none, B takes free[1] and free[0] stays unused. A saved port is not probed, since a
        // browser of that account may already be answering on it. Saved text that is not a number
        // gives 0, as does running out of free ports.
        const int port = saved.empty() ? (i < free.size() ? free[i] : 0) : QString::fromStdString(saved).toInt();
        if (port == 0) continue;
        json record = json::object();
        record["快手昵称"] = entries[i]["快手昵称"];
        record["任务列表"] = entries[i]["任务列表"];
        if (entries[i].contains("视频文件夹")) record["视频文件夹"] = entries[i]["视频文件夹"];
        record["co"] = {{"port", port}, {"profile", entries[i]["用户路径"]}, {"name", entries[i]["快手昵称"]}};
        records.push_back(std::move(record));
    }
    return records;
}

// Browsers are opened one after another on the calling thread; once width of them are ready, their
// publishing threads start together and are joined before the next browser opens. Five records
// with width 2 therefore run as 2, 2 and 1.
void Main::run_batches(const std::vector<json>& records, int width, QPushButton* start_button,
                       void (Main::*loop)(json, Page), Pane stop_pane) {
    // A width of 0 would never equal the size tested after each record, so every browser would be
    // opened before the first post. Clamping it to 1 gives one account at a time.
    width = std::max(1, width);
    std::vector<std::pair<json, Page>> prepared;
    auto run_prepared = [&](bool one_by_one) {
        std::vector<std::thread> started;
        for (auto& [record, page] : prepared) {
            if (one_by_one && break_flag_ == BREAK_FLAG_STOP) {
                pane_line(Pane::Stdout, QStringLiteral("任务停止"));
                break;
            }
            // Each thread owns copies of its record and page, so it does not depend on the
            // elements of prepared, and the init-captures are needed because C++17 lambdas cannot
            // capture structured bindings by name.
            started.emplace_back([this, loop, record = record, page = page] { (this->*loop)(record, page); });
        }
        for (auto& t : started) t.join();
        prepared.clear();
    };
    for (const json& record : records) {
        if (break_flag_ == BREAK_FLAG_STOP) {
            pane_line(stop_pane, QStringLiteral("任务停止"));
            // Accounts whose page is open but whose batch is not yet full are dropped here without
            // their threads being started.
            prepared.clear();
            return;
        }
        Page page = open_run_page(record["co"]);
        gui_post([start_button] { start_button->setText(QStringLiteral("开始任务")); });
        prepared.emplace_back(record, page);
        if (static_cast<int>(prepared.size()) == width) run_prepared(false);
    }
    // Takes the accounts left over from an incomplete batch and does nothing when the count
    // divided evenly. This call also checks for a stop before each thread.
    run_prepared(true);
}

// Gives each account below its daily figure one call of the loop per pass, on the calling thread.
// Returns true once no account is due, and false when a pass leaves stop_flag at 0 or the run was
// stopped. The caller moves on to the next date only on true.
bool Main::run_daily_turns(const std::vector<json>& records, const QLineEdit* daily_field, QPushButton* start_button,
                           void (Main::*loop)(json, Page)) {
    {
        std::lock_guard lock(mutex);
        done_list.clear();
        user_pnum.clear();
    }
    for (;;) {
        bool due = false;
        {
            std::lock_guard lock(mutex);
            // Cleared before each pass, so a value other than 0 at the end must have been set
            // while that pass was running.
            stop_flag = 0;
        }
        for (const json& record : records) {
            const int daily = whole_field(gui_read([daily_field] { return daily_field->text(); }), "每个账号每天发布");
            int count = 0;
            {
                std::lock_guard lock(mutex);
                count = user_pnum[record["快手昵称"].get<std::string>()];
            }
            // With a daily figure of 3 and counts of 3 and 1, only the second account is due. A
            // figure of 0 leaves no account due. The field is read again for each account, so an
            // edit applies during the run.
            if (count >= daily) continue;
            due = true;
            if (break_flag_ == BREAK_FLAG_STOP) {
                pane_line(Pane::Stdout, QStringLiteral("任务停止"));
                break;
            }
            Page page = open_run_page(record["co"]);
            gui_post([start_button] { start_button->setText(QStringLiteral("开始任务")); });
            (this->*loop)(record, page);
        }
        if (!due) return true;
        // The guard lives until the end of this iteration and is released before the next pass
        // locks the mutex again.
        std::lock_guard lock(mutex);
        if (stop_flag == 0 || break_flag_ == BREAK_FLAG_STOP) return false;
    }
}

// Returns true at once when the date has been reached and otherwise looks again every 200 ms,
// which is also about how long a stop takes to be noticed. The final test keeps a stopped run from
// starting when no waiting was needed.
bool Main::wait_for_date(const QDate& next) {
    while (options_.today() < next) {
        if (break_flag_ == BREAK_FLAG_STOP) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return break_flag_ != BREAK_FLAG_STOP;
}

void Main::daily_loop(bool cloud) {
    QPushButton* start_button = cloud ? pushButton_53 : pushButton_42;
    void (Main::*loop)(json, Page) = cloud ? &Main::publlish2 : &Main::publlish3;
    // Starting from today lets the first pass begin immediately; later passes wait until the date
    // moves on.
    QDate next = options_.today();
    while (wait_for_date(next)) {
        {
            std::lock_guard lock(mutex);
            done_dic.clear();
        }
        const std::vector<json> records = pair_ports(read_account_entries(cloud, true, Pane::Stdout));
        // The tabs record the choice through opposite buttons: the cloud tab asks whether its
        // batch button is set, the local tab whether its turn button is not.
        const bool in_batches = gui_read([this, cloud] { return cloud ? radioButton_50->isChecked() : !radioButton_37->isChecked(); });
        bool day_over = true;
        if (in_batches) {
            {
                std::lock_guard lock(mutex);
                done_list.clear();
                user_pnum.clear();
            }
            const QString width = gui_read([this, cloud] { return (cloud ? comboBox_5 : comboBox_4)->currentText(); });
            run_batches(records, whole_field(width, "线程数量"), start_button, loop, Pane::Stdout);
        } else {
            day_over = run_daily_turns(records, cloud ? lineEdit_38 : lineEdit_24, start_button, loop);
        }
        // When the turns end without the day being over, next stays as it is, so the wait returns
        // at once and the accounts and workbooks are read again on the same date.
        if (day_over) {
            next = options_.today().addDays(1);
            pane_text(cloud ? Pane::Cloud : Pane::Local, QStringLiteral("今天发布任务已结束！"));
        }
        if (break_flag_ == BREAK_FLAG_STOP) return;
    }
}

// One button both starts and stops the local run. The form is saved before the label is looked at,
// so a press that stops the run stores the settings too. The keys and the values read above must
// stay in the same order, since they are paired by index.
void Main::work() {
    const QStringList values = gui_read([this] {
        return QStringList{lineEdit_24->text(), comboBox_4->currentText(), lineEdit_26->text(),
                           lineEdit_25->text(), lineEdit_23->text(), lineEdit_29->text()};
    });
    {
        std::lock_guard lock(mutex);
        const char* keys[] = {"每个账号每天发布", "线程数量", "随机间隔", "固定间隔", "间隔分钟", "间隔发布"};
        for (int i = 0; i < 6; ++i) config[SECTION_LOCAL][keys[i]] = values[i].toStdString();
        save_settings_locked();
    }
    const bool start = gui_read([this] {
        if (pushButton_42->text() != QStringLiteral("开始任务")) {
            pushButton_42->setText(QStringLiteral("开始任务"));
            return false;
        }
        pushButton_42->setText(QStringLiteral("开始任务中"));
        return true;
    });
    if (!start) {
        break_flag_ = BREAK_FLAG_STOP;
        return;
    }
    break_flag_ = BREAK_FLAG_RUN;
    try {
        // Monitor mode hands everything to daily_loop, which returns only when stopped, so the
        // closing message below belongs to the plain run.
        if (gui_read([this] { return radioButton_27->isChecked(); })) {
            daily_loop(false);
            return;
        }
        const std::vector<json> records = pair_ports(read_account_entries(false, false, Pane::Local));
        const bool turns = gui_read([this] { return radioButton_37->isChecked(); });
        {
            std::lock_guard lock(mutex);
            done_list.clear();
        }
        if (!turns) {
            run_batches(records, whole_field(gui_read([this] { return comboBox_4->currentText(); }), "线程数量"),
                        pushButton_42, &Main::publlish, Pane::Local);
        } else {
            for (;;) {
                {
                    std::lock_guard lock(mutex);
                    stop_flag = 0;
                }
                // Each pass gives every account still below its figure one call of publlish, which
                // ends after the number of posts set for a turn. The accounts thus alternate
                // instead of one finishing its day first.
                for (const json& record : records) {
                    const QString daily = gui_read([this] { return lineEdit_24->text(); });
                    size_t count = 0;
                    {
                        std::lock_guard lock(mutex);
                        count = task_pub_num_dic[record["快手昵称"].get<std::string>()].size();
                    }
                    // "0" means no daily limit and has to be tested separately, because any count
                    // is at least 0 and would skip every account.
                    if (daily != QStringLiteral("0") && static_cast<int>(count) >= whole_field(daily, "每个账号每天发布")) continue;
                    if (break_flag_ == BREAK_FLAG_STOP) {
                        pane_line(Pane::Stdout, QStringLiteral("任务停止"));
                        break;
                    }
                    Page page = open_run_page(record["co"]);
                    gui_post([this] { pushButton_42->setText(QStringLiteral("开始任务")); });
                    publlish(record, page);
                }
                std::lock_guard lock(mutex);
                if (stop_flag == 0 || break_flag_ == BREAK_FLAG_STOP) break;
            }
            std::lock_guard lock(mutex);
            // The counts are dropped for the accounts of this run so that the next run starts them
            // from zero. The guard inside the loop was released by the break, so locking again
            // here does not block.
            for (const json& record : records) task_pub_num_dic.erase(record["快手昵称"].get<std::string>());
        }
        pane_line(Pane::Local, QStringLiteral("所有任务发布完毕！"));
    } catch (const std::exception& e) {
        report_error(Pane::Local, __LINE__, QString::fromStdString(e.what()));
        gui_post([this] { pushButton_42->setText(QStringLiteral("开始任务")); });
    }
}

// The cloud button differs from the local one: settings are saved only by a press that starts, and
// a press during a run falls through to the last two lines, which restore the label and raise the
// stop flag. A run that ends normally passes through the same two lines.
void Main::work2() {
    const bool start = gui_read([this] {
        if (pushButton_53->text() != QStringLiteral("开始任务")) return false;
        pushButton_53->setText(QStringLiteral("开始任务中"));
        return true;
    });
    if (start) {
        break_flag_ = BREAK_FLAG_RUN;
        try {
            const QStringList values = gui_read([this] {
                return QStringList{lineEdit_38->text(), comboBox_5->currentText(), lineEdit_31->text(), lineEdit_30->text(),
                                   lineEdit_34->text(), lineEdit_35->text(), lineEdit_37->text()};
            });
            {
                std::lock_guard lock(mutex);
                const char* keys[] = {"每个账号每天发布", "线程数量", "随机间隔", "固定间隔", "间隔分钟", "间隔发布", "每个任务下载"};
                for (int i = 0; i < 7; ++i) config[SECTION_CLOUD][keys[i]] = values[i].toStdString();
                save_settings_locked();
                // Both are cleared under the same lock as the settings, before daily_loop begins,
                // so nothing remembered from an earlier cloud run carries into this one.
                has_done.clear();
                wenan_ind.clear();
            }
            daily_loop(true);
        } catch (const std::exception& e) {
            report_error(Pane::Cloud, __LINE__, QString::fromStdString(e.what()));
            gui_post([this] { pushButton_53->setText(QStringLiteral("开始任务")); });
            return;
        }
    }
    gui_post([this] { pushButton_53->setText(QStringLiteral("开始任务")); });
    break_flag_ = BREAK_FLAG_STOP;
}

}  // namespace qv::legacy
