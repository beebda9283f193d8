// The publish loops of `Main`: one item with its attempts and record rows, the cloud run's loop over
// downloaded files, the monitor mode's loop over a watched folder, and re-publishing from the record table.
#include <QDateTime>

#include <filesystem>
#include <iostream>
#include <random>
#include <thread>

#include "core/base/service_constants.h"
#include "core/browser/creator_page_checks.h"
#include "legacy/error_line.h"
#include "legacy/main_window.h"
#include "platform/path_inside.h"
#include "publishing/devtools_publish_session.h"
#include "publishing/publish_page_automation.h"

namespace qv::legacy {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Wall-clock time with its fraction, used by publish_item as the lower bound for the time of a new
// work.
double now_seconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Blanks around the number are accepted; empty text, fractions and other text throw with the
// field's label in the message. Negative numbers pass, so a range check is up to the caller.
int whole(const QString& text, const char* what) {
    bool ok = false;
    const int v = text.trimmed().toInt(&ok);
    if (!ok) throw std::runtime_error(std::string(what) + "不是整数：" + text.toStdString());
    return v;
}

// Files of the folders in listing order (name order, so that the order does not depend on the file system);
// unfinished downloads (".part") are never material.
std::vector<std::string> folder_files(const json& folders) {
    std::vector<std::string> files;
    for (const json& folder : folders) {
        if (!folder.is_string()) continue;
        std::vector<std::string> names;
        // Throws if the folder is missing or unreadable, which ends the calling account's loop
        // through its handler. Subfolders are listed as entries but not entered.
        for (const auto& entry : fs::directory_iterator(folder.get<std::string>())) {
            const std::string name = entry.path().filename().string();
            // The length test comes first because size() is unsigned: for a name of 4 characters,
            // size() - 5 would wrap to a huge position and compare would throw. "a.mp4.part" is
            // skipped, "a.mp4" stays.
            if (name.size() >= 5 && name.compare(name.size() - 5, 5, ".part") == 0) continue;
            names.push_back(entry.path().string());
        }
        // Sorted within one folder only, so the order of the folders in the record comes before
        // the order of names.
        std::sort(names.begin(), names.end());
        files.insert(files.end(), names.begin(), names.end());
    }
    return files;
}

// Entries that are not text are dropped, as in folder_files, so both work on the same set of
// folders.
std::vector<std::string> folder_texts(const json& folders) {
    std::vector<std::string> out;
    for (const json& f : folders)
        if (f.is_string()) out.push_back(f.get<std::string>());
    return out;
}

}  // namespace

// A missing or non-text path gives an empty string instead of an exception. add_record_row uses
// the result as its key and delete_published as the file to remove.
std::string media_of(const json& row) {
    auto it = row.find("视频/图片路径(必填)");
    return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Makes the parser of the unnamed namespace usable from other files, with the same error text.
int whole_field(const QString& text, const char* what) { return whole(text, what); }

// A folder is taken as a set of images. The error_code form keeps a path that no longer exists
// from throwing here; it goes on to the file test.
bool republish_as_video(const std::string& media) {
    std::error_code ec;
    if (fs::is_directory(media, ec)) return false;
    return is_video_file(media);
}

// Books an item as handled, whether or not its post succeeded. An empty `counted_for` skips the
// per-account count and an empty `file` skips the list of taken files: publlish2 passes no file
// because it has already booked it when claiming, while publlish3 books it here.
void Main::item_done(const json& row, const std::string& counted_for, const std::string& file) {
    // Slept before the lock is taken, so the pause of one account does not hold up the others.
    std::this_thread::sleep_for(options_.item_pause);
    std::lock_guard lock(mutex);
    done_list.push_back(row);
    stop_flag = 1;
    if (!counted_for.empty()) ++user_pnum[counted_for];
    if (!file.empty()) done_dic[counted_for].push_back(file);
}

// Gives false as soon as a stop is seen; a pause does not cut the sleep short. A span of 30 ms is
// slept in one slice, 120 ms in three slices of 50, so the overrun stays below one slice plus
// scheduling delay.
bool Main::sleep_unless_stopped(std::chrono::milliseconds span) {
    const auto until = std::chrono::steady_clock::now() + span;
    do {
        if (break_flag_ == BREAK_FLAG_STOP) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(50, span.count())));
    } while (std::chrono::steady_clock::now() < until);
    // Asked once more because the stop may have come during the last slice.
    return break_flag_ != BREAK_FLAG_STOP;
}

// False means stop, true means go on. During a pause it blocks the calling thread, so it must not
// be called with `mutex` held, or the other accounts would hang as well.
bool Main::stop_or_pause_check(Pane pane) {
    if (break_flag_ == BREAK_FLAG_STOP) {
        pane_line(pane, QStringLiteral("任务停止"));
        return false;
    }
    if (break_flag_ == BREAK_FLAG_PAUSE) {
        pane_line(pane, QStringLiteral("任务暂停中"));
        while (break_flag_ == BREAK_FLAG_PAUSE) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (break_flag_ == BREAK_FLAG_RUN) pane_line(pane, QStringLiteral("任务继续"));
        // The flag is read again since a pause can end in a stop as well as in a resume.
        if (break_flag_ == BREAK_FLAG_STOP) {
            pane_line(pane, QStringLiteral("任务停止"));
            return false;
        }
    }
    return true;
}

void Main::wait_interval(bool cloud) {
    // Read in one visit to the GUI, so the mode and its texts fit together. `cloud` picks the
    // widgets of the cloud tab, otherwise those of the local one.
    const auto [random, range, fixed] = gui_read([this, cloud] {
        return cloud ? std::tuple<bool, QString, QString>{radioButton_12->isChecked(), lineEdit_31->text(), lineEdit_30->text()}
                     : std::tuple<bool, QString, QString>{radioButton_9->isChecked(), lineEdit_26->text(), lineEdit_25->text()};
    });
    int seconds = 0;
    if (random) {
        // "10-30" gives the parts 10 and 30 and a wait of 10 to 30 seconds, both ends included. A
        // negative bound adds a dash and thus a third part, so it is refused.
        const QStringList parts = range.trimmed().split('-');
        if (parts.size() != 2) throw std::runtime_error("随机间隔应为两个整数，如 10-30：" + range.toStdString());
        const int low = whole(parts[0], "随机间隔");
        const int high = whole(parts[1], "随机间隔");
        // Needed before the draw, as uniform_int_distribution has undefined behaviour when the
        // lower bound is above the upper.
        if (low > high) throw std::runtime_error("随机间隔的第一个数大于第二个数");
        // One generator per thread, because accounts may wait at the same time and the engine must
        // not be shared without a lock.
        static thread_local std::mt19937 gen(std::random_device{}());
        seconds = std::uniform_int_distribution<int>(low, high)(gen);
    } else {
        seconds = whole(fixed, "固定间隔");
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
}

// Shows the result as a table row and keeps what repub needs to post the item again. The record is
// stored under the media path, so a later result for the same path replaces the earlier one.
void Main::add_record_row(const json& record, const json& row, const QString& status, const QString& type) {
    const std::string media = media_of(row);
    const int record_row = take_record_row();
    // The column order is relied on elsewhere: repub reads the media from column 1 and the status
    // from 2, republlish the type from 3.
    const QStringList cells{QString::fromStdString(record.value("快手昵称", std::string())), QString::fromStdString(media),
                            status, type, time_stamp()};
    for (int c = 0; c < 5; ++c) emit ms->data(cell(record_row, c, cells[c]));
    // Works on a copy cut down to the one row, so a re-publish handles just this item and the
    // caller's task list stays whole.
    json remembered = record;
    remembered["任务列表"] = json::array({row});
    std::lock_guard lock(mutex);
    cs_task_dic[media] = remembered;
}

void Main::delete_published(const std::string& media, const std::vector<std::string>& material_folders) {
    std::error_code ec;
    // Folders, such as image sets, and files already gone are left alone without a message.
    if (!fs::is_regular_file(media, ec)) return;
    bool inside = false;
    for (const std::string& folder : material_folders) inside = inside || path_inside_folder(media, folder);
    // A path from the task table may point anywhere on the disk, so a file outside the task's
    // material folders is kept and logged.
    if (!inside) {
        const QString line = error_line(__LINE__, QStringLiteral("已保留发布过的文件（不在任务的素材文件夹内）：%1")
                                                      .arg(QString::fromStdString(media)));
        write_log_line(line);
        std::cout << line.toStdString() << std::endl;
        return;
    }
    // remove also returns false when the file vanished in the meantime; `ec` is then clear, hence
    // the two messages.
    if (!fs::remove(media, ec)) {
        const QString line = error_line(__LINE__, QString::fromStdString(ec ? ec.message() : "文件已不存在"));
        write_log_line(line);
        std::cout << line.toStdString() << std::endl;
    }
}

// Returns false only for a stop; a failed or timed-out item returns true, so the caller goes on to
// the next one. `page` may be replaced by a new one on the way, and the caller must continue with
// that. Attempts that fail without a submit click get a second try, and in a normal run each
// failure adds its own record row.
bool Main::publish_item(const ItemPlan& plan, json& record, Page& page) {
    const json& row = plan.row;
    const std::string nick = record.value("快手昵称", std::string());
    const std::string media = media_of(row);
    const QString item = QStringLiteral("【%1】 发布内容-%2").arg(QString::fromStdString(nick)).arg(plan.item_number);
    auto line = [this, &plan](const QString& text) { pane_text(plan.pane, text); };
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!stop_or_pause_check(plan.check_pane)) return false;
        line(item);
        // The newest work before the attempt, so that only a work after it counts as this item's post.
        std::string previous;
        try {
            // Failing to read the work list does not block the attempt; `previous` then stays
            // empty.
            previous = load_creator_work_snapshot(page, 8, [this] { return break_flag_ == BREAK_FLAG_STOP; }).marker;
        } catch (const std::exception&) {
        }
        // One second of slack: an attempt begun at 1000.4 gives 999.4, which is still below a work
        // time cut to the whole second 1000.
        const double submitted_after = now_seconds() - 1;
        const AutomationOutcome outcome =
            run_publish_post(plan.kind, *this, record, plan.row_index, row, page, plan.limit);
        // Never two posts for one item: after a submit click (even one a stop or the time limit cut short) the
        // item's fate is read off the work list, and a post that cannot be found there gets no second attempt.
        QString status;
        bool retry = false;
        if (outcome.kind == AutomationOutcome::Kind::Submitted || outcome.submit_clicked) {
            DevToolsPublishPage check(page);
            const WorkListCheck seen = check.verify_recent_work(submitted_after, previous, options_.work_list_wait, nullptr);
            // Stopped after the click with no new work in the list: the item ends without a
            // status. If the work is there, it is booked as a success in spite of the stop.
            if (outcome.kind == AutomationOutcome::Kind::Stopped && !seen.recent) return false;
            // The work list outranks the outcome: a run that timed out after a click still counts
            // as a success when its work is found.
            status = seen.recent ? QStringLiteral("成功")
                                 : (outcome.kind == AutomationOutcome::Kind::TimedOut ? QStringLiteral("超时") : QStringLiteral("失败"));
        } else if (outcome.kind == AutomationOutcome::Kind::Stopped) {
            return false;
        } else {
            status = outcome.kind == AutomationOutcome::Kind::TimedOut ? QStringLiteral("超时") : QStringLiteral("失败");
            // The one branch that allows a second attempt, since here no submit click took place.
            retry = true;
        }
        line(item + QLatin1Char(' ') + status);
        const bool success = status == QStringLiteral("成功");
        if (success) {
            if (plan.count_success) {
                std::lock_guard lock(mutex);
                task_pub_num_dic[nick].push_back(1);
            }
            // Each tab has its own delete option, read at the moment of success. The file goes
            // only now, because an attempt that failed still needs it.
            if (gui_read([this, &plan] { return plan.cloud_tab ? radioButton_52->isChecked() : radioButton_28->isChecked(); })) {
                delete_published(media, plan.material_folders);
            }
        }
        if (plan.republish_row >= 0) {
            // A re-published item changes its existing row instead of adding one. After a failure
            // nothing is sent, so the row keeps its previous status.
            if (status != QStringLiteral("失败")) emit ms->data(cell(plan.republish_row, 2, status));
        } else {
            bool reviewing = false;
            {
                // The flag is copied in a block of its own because add_record_row takes the same
                // mutex; calling it with the lock held would lock twice.
                std::lock_guard lock(mutex);
                reviewing = cs_flag;
            }
            // While repub is running, successes and time-outs add no row; failures are recorded in
            // any case.
            if (status == QStringLiteral("失败") || !reviewing) add_record_row(record, row, status, plan.type);
        }
        if (success) break;
        // A fresh page after every failure or time-out, the last one included.
        if (plan.recovery) {
            page = open_run_page(record["co"]);
            bool give_up = false;
            if (!recovery_wait(plan.check_pane, record["co"], page, give_up)) return false;
            // recovery_wait found no need for another go at this item, so it ends here with the
            // fresh page ready for the next one.
            if (give_up) break;
        } else {
            page.quit();
            page = open_run_page(record["co"]);
        }
        // Comes after the page was renewed, so the next item starts on a fresh page even when this
        // one may not be tried again.
        if (!retry) break;
    }
    return true;
}

// Each round looks first for the "暂存离开" button and clicks it, then for a card heading, which sets
// `give_up`. If neither turns up in all rounds, it returns true with `give_up` unchanged, so the
// caller must set it to false beforehand. False is returned only for a stop.
bool Main::recovery_wait(Pane pane, const json& co, Page& page, bool& give_up) {
    using namespace std::chrono_literals;
    for (int round = 0; round < options_.recovery_rounds; ++round) {
        if (!stop_or_pause_check(pane)) return false;
        try {
            const Element leave = page.ele("text=暂存离开", 1000ms);
            std::this_thread::sleep_for(2s);
            leave.click();
            return true;
        } catch (const std::exception& e) {
            write_log_line(error_line(__LINE__, QString::fromStdString(e.what())));
            std::this_thread::sleep_for(1s);
            // The lost connection is recognised by the wording of the exception, so that message
            // and this text have to change together.
            if (std::string(e.what()).find("与页面的连接已断开") != std::string::npos) page = open_run_page(co);
        }
        try {
            page.ele("@class^card-head-", 5000ms);
            give_up = true;
            return true;
        } catch (const std::exception& e) {
            write_log_line(error_line(__LINE__, QString::fromStdString(e.what())));
        }
        std::this_thread::sleep_for(1s);
    }
    return true;
}

// One account's loop in the cloud run. Accounts share has_done, done_dic and wenan_ind, all used
// under `mutex`; record and page are this call's own. Task rows serve as reusable templates, each
// claimed file being posted with the next one.
void Main::publlish2(json record, Page page) {
    const std::string nick = record.value("快手昵称", std::string());
    int processed = 0;
    try {
        // A key that is absent reads as null, which counts as empty, so it ends here too.
        if (record["视频文件夹"].empty() || record["任务列表"].empty()) {
            throw std::runtime_error("账号“" + nick + "”的任务表没有任务行，没有视频文件夹");
        }
        for (;;) {
            // Claim the newest file no account of this run has taken; the test and the claim are one step.
            std::string file;
            {
                // The folders are read before locking, so slow disk access does not block other
                // accounts. "Newest" goes by listing order: the last name of the last folder, not
                // the file time.
                const std::vector<std::string> files = folder_files(record["视频文件夹"]);
                std::lock_guard lock(mutex);
                for (auto it = files.rbegin(); it != files.rend(); ++it) {
                    // Succeeds for one account only. The claim is never undone in this loop, so a
                    // file whose post failed is not taken up again.
                    if (has_done.insert(*it).second) {
                        file = *it;
                        break;
                    }
                }
            }
            // Read again in each round, so a changed limit applies to a run already going.
            const auto [turns, turn_size, daily] = gui_read([this] {
                return std::tuple<bool, QString, QString>{radioButton_51->isChecked(), lineEdit_35->text(), lineEdit_38->text()};
            });
            const int limit = whole(turns ? turn_size : daily, turns ? "间隔发布" : "每个账号发布");
            if (file.empty()) {
                // An empty folder ends the loop only when the download is over or the limit is
                // reached; otherwise more videos may arrive, and the folders are looked at again
                // after a wait.
                if (!video_flag || processed >= limit) {
                    page.quit();
                    return;
                }
                if (!stop_or_pause_check(Pane::Cloud)) return;
                if (!sleep_unless_stopped(options_.cloud_look_again)) {
                    pane_line(Pane::Cloud, QStringLiteral("任务停止"));
                    return;
                }
                continue;
            }
            json row;
            int item_number = 0;
            {
                std::lock_guard lock(mutex);
                const json& rows = record["任务列表"];
                if (rows.empty()) throw std::runtime_error("账号“" + nick + "”的任务表没有任务行");
                int& next = wenan_ind[nick];
                // Wraps around: three rows are used as 0, 1, 2, 0. Testing before the access also
                // covers an index left over from an earlier, longer task list.
                if (next >= static_cast<int>(rows.size())) next = 0;
                row = rows[next];
                ++next;
                // Numbered from the files claimed so far, and booked in the same locked step, so
                // that the number belongs to this file. With two files booked, this one is item 3.
                item_number = static_cast<int>(done_dic[nick].size()) + 1;
                done_dic[nick].push_back(file);
            }
            // Changes the copy, so the template row in the record stays as it was for its next
            // turn.
            row["视频/图片路径(必填)"] = file;
            ItemPlan plan;
            plan.row = row;
            plan.pane = Pane::Cloud;
            plan.check_pane = Pane::Cloud;
            plan.kind = PostKind::Video;
            plan.limit = PUBLISH_POST_LIMIT_LONG;
            plan.item_number = item_number;
            plan.row_index = item_number - 1;
            plan.type = QStringLiteral("云视频");
            plan.cloud_tab = true;
            plan.material_folders = folder_texts(record["视频文件夹"]);
            plan.recovery = true;
            if (!stop_or_pause_check(Pane::Cloud)) return;
            if (!publish_item(plan, record, page)) return;
            // No file is passed because it was booked when claimed; passing it would count it
            // twice and skew the item numbers.
            item_done(row, nick, std::string());
            ++processed;
            if (processed == limit) {
                page.quit();
                return;
            }
            wait_interval(true);
        }
    } catch (const std::exception& e) {
        std::cout << stamped(error_line(__LINE__, QString::fromStdString(e.what()))).toStdString() << std::endl;
    }
}

// One account's watch over its folders. Unlike publlish2 it uses up a task row per file, and ends
// when the rows run out. Two counts matter: done_dic holds the account's files across calls and is
// held against the daily limit, while `processed` covers this call and also ends a turn.
void Main::publlish3(json record, Page page) {
    const std::string nick = record.value("快手昵称", std::string());
    int processed = 0;
    try {
        // Locks on its own, so it must not be called while `mutex` is held.
        auto taken = [this, &nick] {
            std::lock_guard lock(mutex);
            return static_cast<int>(done_dic[nick].size());
        };
        auto limits = [this] {
            return gui_read([this] {
                return std::tuple<QString, bool, QString>{lineEdit_24->text(), radioButton_37->isChecked(), lineEdit_29->text()};
            });
        };
        {
            const auto [daily_text, turns, turn_text] = limits();
            if (taken() >= whole(daily_text, "每个账号每天发布") || record["任务列表"].empty()) return;
        }
        for (;;) {
            // Scan.
            const auto [daily_text, turns0, turn_text0] = limits();
            if (taken() >= whole(daily_text, "每个账号每天发布")) {
                page.quit();
                return;
            }
            std::vector<std::string> fresh;
            {
                const std::vector<std::string> files = folder_files(record["视频文件夹"]);
                std::lock_guard lock(mutex);
                const auto& mine = done_dic[nick];
                for (const std::string& f : files)
                    if (std::find(mine.begin(), mine.end(), f) == mine.end()) fresh.push_back(f);
            }
            if (!fresh.empty()) std::cout << "【" << nick << "】 重新获取到" << fresh.size() << "个视频" << std::endl;
            bool rescan = false;
            for (const std::string& file : fresh) {
                // Read again before each file, so changes in the window take effect within a scan.
                const auto [daily_s, turns, turn_s] = limits();
                const int daily = whole(daily_s, "每个账号每天发布");
                if (taken() >= daily) {
                    page.quit();
                    return;
                }
                if (turns && processed == whole(turn_s, "间隔发布")) return;
                if (!turns && processed == daily) return;
                if (record["任务列表"].empty()) return;
                // Copied before the erase, which destroys the element. The row is used up from
                // here on, whatever becomes of the post.
                json row = record["任务列表"][0];
                record["任务列表"].erase(0);
                row["视频/图片路径(必填)"] = file;
                if (!stop_or_pause_check(Pane::Local)) return;
                ItemPlan plan;
                plan.row = row;
                plan.pane = Pane::Local;
                plan.check_pane = Pane::Local;
                plan.kind = PostKind::Video;
                plan.limit = PUBLISH_POST_LIMIT;
                // The same count gives the number shown, starting at 1, and the row index,
                // starting at 0; this file is not in it yet.
                plan.item_number = taken() + 1;
                plan.row_index = taken();
                plan.type = QStringLiteral("本地视频");
                plan.material_folders = folder_texts(record["视频文件夹"]);
                plan.recovery = true;
                if (!publish_item(plan, record, page)) return;
                // Booked only after publish_item has come back, so a file whose post was stopped
                // is still fresh for a later call.
                item_done(row, nick, file);
                ++processed;
                const auto [daily_after, turns_after, turn_after] = limits();
                if ((turns_after && processed == whole(turn_after, "间隔发布")) ||
                    (!turns_after && processed == whole(daily_after, "每个账号每天发布"))) {
                    // Skips the interval and goes back to the scan, where the limits end the call.
                    // With a turn of 2, the second item leads here, and the next fresh file meets
                    // the test for `processed` above and returns.
                    rescan = true;
                    break;
                }
                wait_interval(false);
            }
            if (rescan) continue;
            const bool turns = gui_read([this] { return radioButton_37->isChecked(); });
            const QString who = QString::fromStdString(nick);
            // In turn mode an exhausted folder ends the call so that another account can go on;
            // otherwise the account stays and scans again later.
            if (turns) {
                std::cout << stamped(who + QStringLiteral("当前视频文件夹内的视频全部发布完毕，切换下一个快手")).toStdString() << std::endl;
                page.quit();
                return;
            }
            std::cout << stamped(who + QStringLiteral("当前视频文件夹内的视频全部发布完毕，等待2分钟后重新获取！")).toStdString() << std::endl;
            const auto until = std::chrono::steady_clock::now() + options_.monitor_rescan_wait;
            while (std::chrono::steady_clock::now() < until) {
                // Short slices let a stop or pause be noticed during the wait. The deadline is
                // fixed, so time spent paused counts towards it.
                std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(std::chrono::seconds(1), options_.monitor_rescan_wait));
                if (!stop_or_pause_check(Pane::Local)) return;
            }
        }
    } catch (const std::exception& e) {
        std::cout << stamped(error_line(__LINE__, QString::fromStdString(e.what()))).toStdString() << std::endl;
    }
}

void Main::republlish(json record, int record_row) {
    try {
        // Records stored by add_record_row hold a single row, so the loop usually runs once, all
        // on one page.
        const json rows = record["任务列表"];
        Page page = open_run_page(record["co"]);
        for (size_t index = 0; index < rows.size(); ++index) {
            // Rows of the latest run are not passed over: the record table's state, not the run's list, says
            // what still needs publishing.
            const std::string media = media_of(rows[index]);
            ItemPlan plan;
            plan.row = rows[index];
            plan.pane = Pane::Cloud;
            plan.check_pane = Pane::Stdout;
            // Decided from the path itself, since the record does not store the kind of post.
            plan.kind = republish_as_video(media) ? PostKind::Video : PostKind::Image;
            plan.limit = PUBLISH_POST_LIMIT;
            plan.item_number = static_cast<int>(index) + 1;
            plan.row_index = static_cast<int>(index);
            // Makes publish_item update this table row rather than append a new one.
            plan.republish_row = record_row;
            // Without stored folders the list is empty, and delete_published then keeps the file.
            plan.material_folders = folder_texts(record.value("视频文件夹", json::array()));
            const QString type = gui_read([this, record_row] {
                return tableWidget->item(record_row, 3) ? tableWidget->item(record_row, 3)->text() : QString();
            });
            // The type shown in the table tells which tab the item came from and so which delete
            // option applies.
            plan.cloud_tab = type == QStringLiteral("云视频");
            // Leaves the loop instead of returning, so that the page is still closed after a stop.
            if (!publish_item(plan, record, page)) break;
            std::this_thread::sleep_for(options_.item_pause);
        }
        page.quit();
    } catch (const std::exception& e) {
        // Caught here, so a failing entry does not keep repub from going on to the next.
        std::cout << stamped(error_line(__LINE__, QString::fromStdString(e.what()))).toStdString() << std::endl;
    }
}

void Main::repub() {
    {
        std::lock_guard lock(mutex);
        // Set for the whole pass, so that publish_item holds back the rows of successes and
        // time-outs; it is cleared at the end on the error path as well.
        cs_flag = true;
    }
    try {
        struct Listed {
            int row;
            QString media;
            QString status;
        };
        // A snapshot in one GUI visit. The row number is kept because the new status is written
        // back to that row.
        const std::vector<Listed> listed = gui_read([this] {
            std::vector<Listed> out;
            for (int r = 0; r < tableWidget->rowCount(); ++r) {
                out.push_back({r, tableWidget->item(r, 1) ? tableWidget->item(r, 1)->text() : QString(),
                               tableWidget->item(r, 2) ? tableWidget->item(r, 2)->text() : QString()});
            }
            return out;
        });
        // Only rows not yet published, and one attempt series per post: an older row of a post that a later
        // row shows published (or that is re-published here already) is passed over.
        std::set<QString> handled;
        for (auto it = listed.rbegin(); it != listed.rend(); ++it) {
            // All successes are gathered before anything is posted, so their position does not
            // matter. With rows A failed, A succeeded and B timed out, only B is posted again.
            if (it->status == QStringLiteral("成功")) handled.insert(it->media);
        }
        for (const Listed& entry : listed) {
            if (entry.status == QStringLiteral("成功") || handled.count(entry.media)) continue;
            json record;
            {
                std::lock_guard lock(mutex);
                auto found = cs_task_dic.find(entry.media.toStdString());
                // Rows without a remembered record cannot be posted again and are passed over.
                if (found == cs_task_dic.end()) continue;
                // Copied under the lock and used outside it, as publishing takes long and needs
                // the same mutex itself.
                record = found->second;
            }
            // Marked before the attempt, so a second row with the same media is skipped even if
            // this one fails.
            handled.insert(entry.media);
            republlish(record, entry.row);
        }
    } catch (const std::exception& e) {
        std::cout << stamped(error_line(__LINE__, QString::fromStdString(e.what()))).toStdString() << std::endl;
    }
    std::lock_guard lock(mutex);
    cs_flag = false;
}

}  // namespace qv::legacy
