// The local publishing run of `Main`: accounts and their workbooks, ports, browser pages, batches or turns, and
// the publish loop with its attempts, record rows, pause and stop.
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

json cell_json(const xlsx::CellValue& v) {
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
    if (const auto* d = std::get_if<double>(&v)) return *d;
    if (const auto* b = std::get_if<bool>(&v)) return *b;
    if (const auto* t = std::get_if<xlsx::DateTime>(&v)) return xlsx::format_date_time(*t);
    return "";
}

std::vector<json> read_task_rows(const fs::path& book_path) {
    xlsx::Workbook book = xlsx::Workbook::open(book_path);
    const xlsx::Sheet& sheet = book.active_sheet();
    const int columns = sheet.max_column();
    const auto header = sheet.row_values(1, columns);
    std::vector<json> rows;
    for (int r = 2; r <= sheet.max_row(); ++r) {
        const auto values = sheet.row_values(r, columns);
        if (values.empty() || xlsx::is_empty(values[0]) || cell_json(values[0]) == "") continue;
        json row = json::object();
        for (int c = 0; c < columns; ++c) {
            const json key = cell_json(header[c]);
            row[key.is_string() ? key.get<std::string>() : key.dump()] = cell_json(values[c]);
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

int whole(const QString& text, const char* what) {
    bool ok = false;
    const int v = text.trimmed().toInt(&ok);
    if (!ok) throw std::runtime_error(std::string(what) + "不是整数：" + text.toStdString());
    return v;
}

std::string media_of(const json& row) {
    auto it = row.find("视频/图片路径(必填)");
    return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

double now_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

void Main::pausse() { toggle_pause(pushButton_43); }
void Main::pausse2() { toggle_pause(pushButton_54); }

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

void Main::stop() {
    break_flag_ = BREAK_FLAG_STOP;
    std::cout << break_flag_.load() << std::endl;
}

Page Main::open_run_page(const json& co) {
    const int port = co.value("port", 0);
    const fs::path profile = co.value("profile", std::string());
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
    page.get(CREATOR_PUBLISH_URL() + "?origin=" + url_encode(HOME_URL()) + "&source=NewReco");
    return page;
}

bool Main::stop_or_pause_check() {
    if (break_flag_ == BREAK_FLAG_STOP) {
        pane_line(Pane::Local, QStringLiteral("任务停止"));
        return false;
    }
    if (break_flag_ == BREAK_FLAG_PAUSE) {
        pane_line(Pane::Local, QStringLiteral("任务暂停中"));
        while (break_flag_ == BREAK_FLAG_PAUSE) std::this_thread::sleep_for(std::chrono::seconds(1));
        if (break_flag_ == BREAK_FLAG_RUN) pane_line(Pane::Local, QStringLiteral("任务继续"));
        if (break_flag_ == BREAK_FLAG_STOP) {
            pane_line(Pane::Local, QStringLiteral("任务停止"));
            return false;
        }
    }
    return true;
}

void Main::wait_interval_local() {
    const auto [random, range, fixed] = gui_read([this] {
        return std::tuple<bool, QString, QString>{radioButton_9->isChecked(), lineEdit_26->text(), lineEdit_25->text()};
    });
    int seconds = 0;
    if (random) {
        const QStringList parts = range.trimmed().split('-');
        if (parts.size() != 2) throw std::runtime_error("随机间隔应为两个整数，如 10-30：" + range.toStdString());
        const int low = whole(parts[0], "随机间隔");
        const int high = whole(parts[1], "随机间隔");
        if (low > high) throw std::runtime_error("随机间隔的第一个数大于第二个数");
        static thread_local std::mt19937 gen(std::random_device{}());
        seconds = std::uniform_int_distribution<int>(low, high)(gen);
    } else {
        seconds = whole(fixed, "固定间隔");
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
}

void Main::publlish(json record, Page page) {
    const std::string nick = record.value("快手昵称", std::string());
    int processed = 0;
    try {
        const json rows = record["任务列表"];
        for (size_t index = 0; index < rows.size(); ++index) {
            const json& row = rows[index];
            const std::string media = media_of(row);
            std::error_code ec;
            if (media.empty() || !fs::exists(media, ec)) continue;
            {
                std::lock_guard lock(mutex);
                if (std::find(done_list.begin(), done_list.end(), row) != done_list.end()) continue;
            }
            if (!stop_or_pause_check()) return;
            const bool video = gui_read([this] { return radioButton->isChecked(); });
            const QString item = QStringLiteral("【%1】 发布内容-%2").arg(QString::fromStdString(nick)).arg(index + 1);
            for (int attempt = 0; attempt < 2; ++attempt) {
                if (!stop_or_pause_check()) return;
                emit ms->txt2(item);
                // The newest work before the attempt, so that only a work after it counts as this row's post.
                std::string previous;
                try {
                    previous = load_creator_work_snapshot(page, 8, [this] { return break_flag_ == BREAK_FLAG_STOP; }).marker;
                } catch (const std::exception&) {
                }
                const double submitted_after = now_seconds() - 1;
                const AutomationOutcome outcome =
                    run_publish_post(video ? PostKind::Video : PostKind::Image, *this, record, static_cast<int>(index), row,
                                     page, PUBLISH_POST_LIMIT);
                if (outcome.kind == AutomationOutcome::Kind::Stopped) return;
                // Never two posts for one row: after a submit click the row's fate is read off the work list,
                // and a post that cannot be found there is a failure without a second attempt.
                QString status;
                bool retry = false;
                if (outcome.kind == AutomationOutcome::Kind::Submitted || outcome.submit_clicked) {
                    DevToolsPublishPage check(page);
                    const WorkListCheck seen = check.verify_recent_work(submitted_after, previous, options_.work_list_wait, nullptr);
                    status = seen.recent ? QStringLiteral("成功")
                                        : (outcome.kind == AutomationOutcome::Kind::TimedOut ? QStringLiteral("超时")
                                                                                             : QStringLiteral("失败"));
                } else {
                    status = outcome.kind == AutomationOutcome::Kind::TimedOut ? QStringLiteral("超时") : QStringLiteral("失败");
                    retry = true;
                }
                emit ms->txt2(item + QLatin1Char(' ') + status);
                if (status == QStringLiteral("成功")) {
                    std::lock_guard lock(mutex);
                    task_pub_num_dic[nick].push_back(1);
                }
                if (status == QStringLiteral("成功") && gui_read([this] { return radioButton_28->isChecked(); })) {
                    std::error_code rm;
                    if (fs::is_regular_file(media, rm) && !fs::remove(media, rm)) {
                        const QString line = error_line(__LINE__, QString::fromStdString(rm.message()));
                        write_log_line(line);
                        std::cout << line.toStdString() << std::endl;
                    }
                }
                bool reviewing = false;
                {
                    std::lock_guard lock(mutex);
                    reviewing = cs_flag;
                }
                if (status == QStringLiteral("失败") || !reviewing) {
                    const int record_row = take_record_row();
                    const QStringList cells{QString::fromStdString(nick), QString::fromStdString(media), status,
                                            QStringLiteral("本地视频"), time_stamp()};
                    for (int c = 0; c < 5; ++c) emit ms->data(cell(record_row, c, cells[c]));
                    json remembered = record;
                    remembered["任务列表"] = json::array({row});
                    std::lock_guard lock(mutex);
                    cs_task_dic[media] = remembered;
                }
                if (status == QStringLiteral("成功") || !retry) break;
                // A fresh page for the next attempt.
                page.quit();
                page = open_run_page(record["co"]);
            }
            std::this_thread::sleep_for(std::chrono::seconds(2));
            ++processed;
            {
                std::lock_guard lock(mutex);
                done_list.push_back(row);
                stop_flag = 1;
            }
            const auto [daily, turns, turn_size] = gui_read([this] {
                return std::tuple<QString, bool, QString>{lineEdit_24->text(), radioButton_37->isChecked(), lineEdit_29->text()};
            });
            if (processed == whole(daily, "每个账号每天发布")) break;
            if (turns && processed == whole(turn_size, "间隔发布")) break;
            wait_interval_local();
        }
        page.quit();
    } catch (const std::exception& e) {
        std::cout << stamped(error_line(__LINE__, QString::fromStdString(e.what()))).toStdString() << std::endl;
    }
}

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
    const QString text = gui_read([this] { return pushButton_42->text(); });
    if (text != QStringLiteral("开始任务")) {
        gui_post([this] { pushButton_42->setText(QStringLiteral("开始任务")); });
        break_flag_ = BREAK_FLAG_STOP;
        return;
    }
    gui_post([this] { pushButton_42->setText(QStringLiteral("开始任务中")); });
    break_flag_ = BREAK_FLAG_RUN;
    try {
        if (gui_read([this] { return radioButton_27->isChecked(); })) {
            throw std::runtime_error("监控发布模式在本版本中尚不可用");
        }
        // Accounts and their workbooks.
        const auto ticked = gui_read([this] {
            std::vector<QString> names;
            for (int row = 0; row < tableWidget_5->rowCount(); ++row) {
                auto* tick = qobject_cast<QCheckBox*>(tableWidget_5->cellWidget(row, 2));
                if (tick && tick->isChecked()) names.push_back(tableWidget_5->item(row, 0) ? tableWidget_5->item(row, 0)->text() : QString());
            }
            return names;
        });
        std::vector<json> entries;
        for (const QString& nick : ticked) {
            if (break_flag_ == BREAK_FLAG_STOP) {
                pane_line(Pane::Local, QStringLiteral("任务停止"));
                break;
            }
            pane_line(Pane::Local, QStringLiteral("开始读取%1.xlsx").arg(nick));
            json entry = json::object();
            entry["快手昵称"] = nick.toStdString();
            {
                std::lock_guard lock(mutex);
                auto it = nick_name_dic.find(nick.toStdString());
                if (it == nick_name_dic.end()) throw std::runtime_error("账户管理中没有账号“" + nick.toStdString() + "”");
                std::string folder = it->second.value("账号目录", std::string());
                std::replace(folder.begin(), folder.end(), '\\', '/');
                entry["用户路径"] = fs::absolute(folder).string();
                entry["端口"] = it->second.contains("端口") ? stored_text(it->second["端口"]).toStdString() : "";
            }
            entry["任务列表"] = read_task_rows(fs::path(temp_dir.toStdString()) / (nick.toStdString() + ".xlsx"));
            entries.push_back(std::move(entry));
        }
        // Ports: an account keeps its saved port; the others take free ports that no account holds.
        QStringList saved_ports;
        {
            std::lock_guard lock(mutex);
            saved_ports = port_list_;
        }
        std::vector<int> free;
        for (int port = FIRST_ACCOUNT_PORT; port <= LAST_ACCOUNT_PORT && free.size() < entries.size(); ++port) {
            if (!saved_ports.contains(QString::number(port)) && isPortAvailable(port)) free.push_back(port);
        }
        std::vector<json> records;
        for (size_t i = 0; i < entries.size() && i < free.size() + entries.size(); ++i) {
            const std::string saved = entries[i]["端口"].get<std::string>();
            int port = saved.empty() ? (i < free.size() ? free[i] : 0) : QString::fromStdString(saved).toInt();
            if (port == 0) continue;
            json record = json::object();
            record["快手昵称"] = entries[i]["快手昵称"];
            record["任务列表"] = entries[i]["任务列表"];
            record["co"] = {{"port", port}, {"profile", entries[i]["用户路径"]}, {"name", entries[i]["快手昵称"]}};
            records.push_back(std::move(record));
        }
        auto open_page = [this](const json& record) {
            Page page = open_run_page(record["co"]);
            gui_post([this] { pushButton_42->setText(QStringLiteral("开始任务")); });
            return page;
        };
        const bool turns = gui_read([this] { return radioButton_37->isChecked(); });
        {
            std::lock_guard lock(mutex);
            done_list.clear();
        }
        if (!turns) {
            const int width = std::max(1, whole(gui_read([this] { return comboBox_4->currentText(); }), "线程数量"));
            std::vector<std::thread> batch;
            auto run_batch = [&] {
                for (auto& t : batch) t.join();
                batch.clear();
            };
            for (const json& record : records) {
                if (break_flag_ == BREAK_FLAG_STOP) {
                    pane_line(Pane::Local, QStringLiteral("任务停止"));
                    break;
                }
                Page page = open_page(record);
                batch.emplace_back([this, record, page] { publlish(record, page); });
                if (static_cast<int>(batch.size()) == width) run_batch();
            }
            run_batch();
        } else {
            for (;;) {
                {
                    std::lock_guard lock(mutex);
                    stop_flag = 0;
                }
                for (const json& record : records) {
                    const QString daily = gui_read([this] { return lineEdit_24->text(); });
                    size_t count = 0;
                    {
                        std::lock_guard lock(mutex);
                        count = task_pub_num_dic[record["快手昵称"].get<std::string>()].size();
                    }
                    if (daily != QStringLiteral("0") && static_cast<int>(count) >= whole(daily, "每个账号每天发布")) continue;
                    if (break_flag_ == BREAK_FLAG_STOP) {
                        std::cout << stamped(QStringLiteral("任务停止")).toStdString() << std::endl;
                        break;
                    }
                    publlish(record, open_page(record));
                }
                std::lock_guard lock(mutex);
                if (stop_flag == 0 || break_flag_ == BREAK_FLAG_STOP) break;
            }
            std::lock_guard lock(mutex);
            for (const json& record : records) task_pub_num_dic.erase(record["快手昵称"].get<std::string>());
        }
        pane_line(Pane::Local, QStringLiteral("所有任务发布完毕！"));
    } catch (const std::exception& e) {
        report_error(Pane::Local, __LINE__, QString::fromStdString(e.what()));
        gui_post([this] { pushButton_42->setText(QStringLiteral("开始任务")); });
    }
}

}  // namespace qv::legacy
