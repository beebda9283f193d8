// The cloud tab's material: the listing of the cloud editing service's tasks and the download of their videos
// into "云端视频", one folder per task.
#include <QCheckBox>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "core/base/endpoints.h"
#include "core/base/unicode_text.h"
#include "legacy/cloud_names.h"
#include "legacy/error_line.h"
#include "legacy/main_window.h"
#include "legacy/request_headers.h"
#include "platform/path_inside.h"

namespace qv::legacy {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// A bound on the page loop in loadVideo, which normally ends sooner, at the first page without a
// new task. With 10 tasks a page it caps the listing at 99,990 tasks.
constexpr int MAX_LIST_PAGES = 9999;
const char* const CLOUD_USER_FILE = "cloud_user_id.txt";

// Trailing slashes are stripped so that the path is joined with exactly one. The result is also
// the start of the keys that downVideo compares with the lines of "已下载.txt", so a changed form
// would no longer match entries written in the old one.
std::string service_base() {
    std::string origin = endpoints().cloud_editing;
    while (!origin.empty() && origin.back() == '/') origin.pop_back();
    return origin + "/prod-api/apis";
}

// Makes a number and its text form equal: 12 and "12" both give "12", which the comparison of
// total with publishNum in downVideo relies on. Null, booleans, lists and objects throw, so a
// missing value never turns into a folder name or an id.
std::string json_text(const json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_number_integer()) return std::to_string(value.get<long long>());
    if (value.is_number()) return value.dump();
    throw std::runtime_error("云端数据字段不是文字或数字：" + value.dump());
}

// The cloud user id: the first non-empty line of "ini/cloud_user_id.txt".
std::string cloud_user_id(const QString& ini_dir) {
    // A missing file is not an error here: the first read fails and the empty result makes
    // loadVideo ask for the id.
    std::ifstream in(fs::path(ini_dir.toStdString()) / CLOUD_USER_FILE, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        line = trim(line);
        if (!line.empty()) return line;
    }
    return {};
}

// Holds two kinds of line, the details request URL of a finished task and the URL of a single
// video. The path is relative to the working directory, and a missing file gives an empty list.
// The caller gets its own copy.
std::vector<std::string> read_done_file() {
    std::vector<std::string> done;
    std::ifstream in("已下载.txt", std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        line = trim(line);
        if (!line.empty()) done.push_back(line);
    }
    return done;
}

// Tells a wanted stop from a failure. It is itself a std::runtime_error, so a handler for it must
// stand before the one for std::exception, or a stop would be reported as an error.
class DownloadStopped : public std::runtime_error {
public:
    DownloadStopped() : std::runtime_error("下载已停止") {}
};

}  // namespace

// One call of the service with bounded attempts; a stop (the window closing, or a download stop when
// `download_stop`) ends it with DownloadStopped.
json Main::cloud_get(const std::string& endpoint, const HttpFields& query, bool download_stop) {
    // Closing the window ends any call, while down_break_flag counts for downloads alone. The
    // listing passes false, since that flag may still be 0 from an earlier stopped download.
    auto stopped = [this, download_stop] { return closing_.load() || (download_stop && down_break_flag == 0); };
    HttpRequest request;
    request.url = service_base() + "/" + endpoint;
    request.query = query;
    request.connect_timeout = std::chrono::seconds(8);
    request.read_timeout = std::chrono::seconds(20);
    request.cancelled = stopped;
    const HttpClient http(headers());
    std::string last;
    // At least one request goes out even when the option is 0 or negative.
    for (int attempt = 1; attempt <= std::max(1, options_.service_attempts); ++attempt) {
        if (stopped()) throw DownloadStopped();
        try {
            const HttpResponse response = http.send(request);
            raise_for_status(response);
            json doc = response.json();
            // Thrown inside the try on purpose: a reply of the wrong shape counts as a failed
            // attempt and is tried again, like a network error.
            if (!doc.is_object()) throw std::runtime_error("云端服务的回复不是 JSON 对象");
            return doc;
        } catch (const HttpError& e) {
            // A cancelled request is the stop arriving in the middle of a transfer, so it must not
            // use up an attempt or be logged as a failure.
            if (e.kind() == HttpErrorKind::Cancelled) throw DownloadStopped();
            last = e.what();
        } catch (const std::exception& e) {
            last = e.what();
        }
        std::cout << stamped(QString::fromStdString("云端请求失败（第" + std::to_string(attempt) + "次）：" + last)).toStdString()
                  << std::endl;
        // Waits in slices of 20 ms, so that a stop or the closing window is noticed at once and
        // not after the whole retry wait.
        const auto until = std::chrono::steady_clock::now() + options_.service_retry_wait;
        while (std::chrono::steady_clock::now() < until) {
            if (stopped()) throw DownloadStopped();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    throw std::runtime_error("云端服务没有应答（" + last + "）");
}

// The listing runs on a thread of its own, so a slow service never holds the window; the rows are filled on
// the GUI thread once every page is in.
void Main::loadVideo() {
    // The exchange tests and claims the flag in one step, so a second call during a listing
    // returns at once. Each way out from here on has to clear the flag, or the list could not be
    // loaded again.
    if (listing_.exchange(true)) return;
    const std::string user = cloud_user_id(ini_dir);
    if (user.empty()) {
        listing_ = false;
        pane_line(Pane::Cloud, QStringLiteral("没有云端用户 ID：请把它写在 %1/%2 的第一行").arg(ini_dir, CLOUD_USER_FILE));
        return;
    }
    pushButton_27->setEnabled(false);
    run_threads_.start("loadVideo", [this, user] {
        std::vector<json> tasks;
        try {
            // Ids already listed. They end the paging without trusting a page count: with 23
            // tasks, pages 1 to 3 add 10, 10 and 3, and page 4 adds none, whether it comes back
            // empty or repeats page 3.
            std::set<std::string> seen;
            for (int page = 1; page <= MAX_LIST_PAGES; ++page) {
                const json doc = cloud_get("queryVideoEditList",
                                           {{"userId", user}, {"pageNum", std::to_string(page)}, {"pageSize", "10"}, {"templete", "0"}},
                                           false);
                const auto rows = doc.find("rows");
                if (rows == doc.end() || !rows->is_array()) throw std::runtime_error("云端任务列表的回复没有 rows 列表");
                int added = 0;
                for (const json& task : *rows) {
                    // A task without an id, or one that is not an object, is compared by its whole
                    // text. The id is compared as dumped JSON, so 5 and "5" are different keys.
                    const auto id = task.is_object() ? task.find("id") : task.end();
                    const std::string key = id == task.end() ? task.dump() : id->dump();
                    if (!seen.insert(key).second) continue;
                    ++added;
                    tasks.push_back(task);
                }
                if (added == 0) break;
            }
        } catch (const DownloadStopped&) {
            // A stop discards the pages gathered so far, whereas the handler below keeps them, so
            // after an error the table still shows the tasks read before it.
            tasks.clear();
        } catch (const std::exception& e) {
            report_error(Pane::Cloud, __LINE__, QString::fromStdString(e.what()));
        }
        // Reached after success, error and stop alike, which is what gives the button and the flag
        // back. The tasks are copied into the call because this thread may end before it runs.
        gui_post([this, tasks] {
            fill_cloud_list(tasks);
            pushButton_27->setEnabled(true);
            listing_ = false;
        });
    });
}

// Keeps row_id and the table in step: entry r of one belongs to row r of the other, and downVideo
// pairs them by that index.
void Main::fill_cloud_list(const std::vector<json>& tasks) {
    tableWidget_7->setRowCount(0);
    row_id.clear();
    for (const json& task : tasks) {
        const int row = tableWidget_7->rowCount();
        tableWidget_7->insertRow(row);
        // Added before the cells are filled, so a task with a missing field cannot shift the rows
        // after it. Such a row keeps the cells set so far but gets no tick box, and downVideo
        // therefore passes it over.
        row_id.push_back(task);
        try {
            // This cell's text later serves as the folder name under the download root, so what is
            // shown here decides where the videos go.
            tableWidget_7->setItem(row, 0, new QTableWidgetItem(QString::fromStdString(cloud_task_folder_name(json_text(task.at("taskName"))))));
            tableWidget_7->setItem(row, 1, new QTableWidgetItem(QString::fromStdString(json_text(task.at("publishNum")))));
            tableWidget_7->setItem(row, 2, new QTableWidgetItem(QString::fromStdString(json_text(task.at("completeNum")))));
            // Column 3 stays empty here; downVideo fills it with the running count of downloaded
            // videos. The table takes ownership of the tick box.
            auto* tick = new QCheckBox;
            tick->setStyleSheet(QStringLiteral("margin-left:20%; margin-right:20%;"));
            tableWidget_7->setCellWidget(row, 4, tick);
        } catch (const std::exception& e) {
            write_log_line(error_line(__LINE__, QString::fromStdString(e.what())));
        }
    }
}

// One button starts and stops the download, so a call made while another is running only asks that
// one to stop. The running call sees the flag at its next check, leaves through DownloadStopped
// and puts the label back.
void Main::downVideo() {
    const bool start = gui_read([this] {
        // The label is the state. Testing and changing it inside one gui_read keeps two calls from
        // both starting.
        if (pushButton_45->text() != QStringLiteral("下载云端视频")) return false;
        pushButton_45->setText(QStringLiteral("下载中..."));
        return true;
    });
    if (!start) {
        down_break_flag = 0;
        video_flag = false;
        return;
    }
    down_break_flag = 1;
    try {
        struct Row {
            json task;
            QString folder;
        };
        // Tasks and folder names are taken in one visit to the GUI, so they belong together even
        // if the list is filled again later. The shorter of the table and row_id sets the number
        // of rows.
        const auto [limit_text, rows] = gui_read([this] {
            std::vector<Row> listed;
            for (int r = 0; r < tableWidget_7->rowCount() && r < static_cast<int>(row_id.size()); ++r) {
                listed.push_back({row_id[r], tableWidget_7->item(r, 0) ? tableWidget_7->item(r, 0)->text() : QString()});
            }
            return std::pair<QString, std::vector<Row>>{lineEdit_37->text(), listed};
        });
        bool ok = false;
        const int limit = limit_text.trimmed().toInt(&ok);
        if (!ok) throw std::runtime_error("每个任务下载不是整数：" + limit_text.toStdString());
        std::vector<std::string> done = read_done_file();
        auto is_done = [&done](const std::string& text) { return std::find(done.begin(), done.end(), text) != done.end(); };
        // Videos fetched per row in this run, starting from zero whatever the folders already
        // hold.
        std::vector<int> counts(rows.size(), 0);
        bool complete = true;
        const fs::path root = temp_video_dir.toStdString();
        const HttpClient http(headers());
        // The do-while checks for a stop at least once, even for a zero span.
        auto pause_download = [this](std::chrono::milliseconds span) {
            const auto until = std::chrono::steady_clock::now() + span;
            do {
                if (down_break_flag == 0 || closing_) throw DownloadStopped();
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            } while (std::chrono::steady_clock::now() < until);
        };
        for (;;) {
            for (size_t r = 0; r < rows.size(); ++r) {
                if (down_break_flag == 0 || closing_) throw DownloadStopped();
                // Read anew for each row and pass, so ticking or unticking a task takes effect
                // while the download runs.
                const auto [ticked, skip_done_tasks] = gui_read([this, r] {
                    auto* tick = qobject_cast<QCheckBox*>(tableWidget_7->cellWidget(static_cast<int>(r), 4));
                    return std::pair<bool, bool>{tick && tick->isChecked(), radioButton_53->isChecked()};
                });
                if (counts[r] >= limit || !ticked) continue;
                const json& task = rows[r].task;
                const std::string id = json_text(task.at("id"));
                // The folder is the listed name, which the listing already made safe; it is checked again here
                // because the file system, not the list, decides where a write lands.
                const fs::path folder = root / rows[r].folder.toStdString();
                if (rows[r].folder.isEmpty() || !path_inside_folder(folder, root)) {
                    throw std::runtime_error("云端任务文件夹不在“云端视频”之内：" + rows[r].folder.toStdString());
                }
                fs::create_directories(folder);
                // Used only as the key of the task in the done list; the request itself is built
                // by cloud_get from the plain id.
                const std::string request_url = service_base() + "/queryVideoDetails?id=" + url_encode(id);
                if (skip_done_tasks && is_done(request_url)) continue;
                const json doc = cloud_get("queryVideoDetails", {{"id", id}}, true);
                if (!doc.contains("rows") || !doc["rows"].is_array() || !doc.contains("total")) {
                    throw std::runtime_error("云端视频列表的回复缺少 rows 或 total");
                }
                // A task counts as finished when the service reports as many videos as the listing
                // announced. Its key then goes into the done list, and later passes skip it if
                // radioButton_53 is checked.
                if (json_text(doc["total"]) != json_text(task.at("publishNum"))) {
                    complete = false;
                } else {
                    done.push_back(request_url);
                }
                for (const json& entry : doc["rows"]) {
                    if (down_break_flag == 0 || closing_) throw DownloadStopped();
                    if (!entry.is_string()) continue;
                    const std::string url = entry.get<std::string>();
                    // Covers videos from the done file, from earlier passes and repeats within one
                    // reply, as each fetched URL is added to the list below.
                    if (counts[r] >= limit || is_done(url)) continue;
                    const std::string name = cloud_video_file_name(url);
                    const fs::path target = folder / name;
                    // The name comes from a URL sent by the service, so the target is checked
                    // before anything is written.
                    if (!path_inside_folder(target, folder)) throw std::runtime_error("视频文件名不安全：" + name);
                    HttpRequest request;
                    request.url = url;
                    request.connect_timeout = std::chrono::seconds(8);
                    request.read_timeout = std::chrono::seconds(30);
                    request.cancelled = [this] { return down_break_flag == 0 || closing_.load(); };
                    // Written to "<name>.part" and renamed once complete, so the cloud loop never takes a
                    // half-written video.
                    for (int attempt = 1;; ++attempt) {
                        try {
                            http.download(request, target);
                            break;
                        } catch (const HttpError& e) {
                            if (e.kind() == HttpErrorKind::Cancelled) throw DownloadStopped();
                            // File errors are not retried, and neither is the last allowed
                            // attempt. The rethrown error leaves both loops and ends the whole
                            // download, not just this task.
                            if (e.kind() == HttpErrorKind::File || attempt >= std::max(1, options_.service_attempts)) throw;
                            std::cout << stamped(QString::fromStdString("视频下载失败，稍后重试：" + std::string(e.what()))).toStdString() << std::endl;
                            pause_download(options_.service_retry_wait);
                        }
                    }
                    // Recorded only after the download has returned, so a failed or stopped video
                    // can be fetched by a later pass or run.
                    done.push_back(url);
                    ++counts[r];
                    emit ms->data7(cell(static_cast<int>(r), 3, counts[r]));
                }
            }
            if (complete) break;
            pause_download(options_.download_pass_wait);
        }
    } catch (const DownloadStopped&) {
    } catch (const std::exception& e) {
        // A stop passes silently through the empty handler above; other errors end the run with
        // one line in the cloud pane.
        pane_line(Pane::Cloud, error_line(__LINE__, QString::fromStdString(e.what())));
    }
    // Must come after the last download: publlish2 keeps waiting for new files while this flag is
    // set and ends once it is clear and no file is left.
    video_flag = false;
    gui_post([this] { pushButton_45->setText(QStringLiteral("下载云端视频")); });
}

}  // namespace qv::legacy
