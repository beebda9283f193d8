// The publishing tabs' account lists, pickers and task set-ups of `Main`: one task workbook per ticked account.
#include <QCheckBox>
#include <QDateTime>
#include <QDesktopServices>
#include <QDir>
#include <QUrl>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <random>

#include "console/prompter.h"
#include "core/base/platform_config.h"
#include "core/base/unicode_text.h"
#include "core/xlsx/workbook.h"
#include "legacy/error_line.h"
#include "legacy/main_window.h"

namespace qv::legacy {

namespace {

namespace fs = std::filesystem;
using xlsx::CellValue;

// Gives null when the cell has no widget or holds another kind, so callers must test the result
// before using it.
QCheckBox* tick_box(QTableWidget* table, int row, int column) {
    return qobject_cast<QCheckBox*>(table->cellWidget(row, column));
}

// The box is created without a parent; the table takes ownership when the caller passes it to
// setCellWidget and deletes it together with its row.
QCheckBox* new_tick(bool ticked) {
    auto* tick = new QCheckBox;
    tick->setStyleSheet(QStringLiteral("margin-left:20%; margin-right:20%;"));
    tick->setChecked(ticked);
    return tick;
}

// A folder's entries by name: the listing order of the file system, made the same on every run.
std::vector<fs::path> entries_of(const fs::path& folder) {
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(folder)) entries.push_back(entry.path());
    // The order is that of text, not of numbers: 10.jpg comes before 2.jpg. Subfolders are listed
    // beside files but not entered, and a folder that cannot be read throws.
    std::sort(entries.begin(), entries.end());
    return entries;
}

std::vector<CellValue> lines_of(const std::string& text) {
    std::vector<CellValue> lines;
    const std::string trimmed = trim(text);
    size_t start = 0;
    // The comparison includes equality so that empty text still yields one empty line. For "a" and
    // "b" on two lines the size is 3: start goes 0, 2, 4, giving two lines. Blank lines in the
    // middle are kept as empty entries.
    while (start <= trimmed.size()) {
        size_t end = trimmed.find('\n', start);
        if (end == std::string::npos) end = trimmed.size();
        lines.emplace_back(trimmed.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// One list of the dealing rule: a cursor shared by every account of one set-up, wrapping at the end.
struct Dealer {
    std::vector<CellValue> items;
    size_t at = 0;
    CellValue next() {
        // An empty list deals empty text, so an option that was not filled in leaves its column
        // blank instead of failing. Otherwise five calls on three items give positions 0, 1, 2, 0,
        // 1.
        if (items.empty()) return std::string();
        CellValue v = items[at % items.size()];
        ++at;
        return v;
    }
};

std::vector<CellValue> paths_of(const std::string& folder) {
    std::vector<CellValue> out;
    // A blank folder field means the option is unused. Without this test the directory listing
    // would be given an empty path and throw.
    if (folder.empty()) return out;
    for (const fs::path& p : entries_of(folder)) out.emplace_back(p.string());
    return out;
}

// Accepts a text only if the whole of it is one integer that fits an int. stoi alone would read
// "12ab" as 12, so the number of characters used is compared with the length. A sign is allowed;
// callers check the range themselves.
int whole_number(const std::string& text, const char* what) {
    const std::string t = trim(text);
    size_t used = 0;
    int value = 0;
    try {
        value = std::stoi(t, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    // The test for empty text is needed on its own, because there the used count and the length
    // are both 0 and would look like a full match.
    if (t.empty() || used != t.size()) throw std::runtime_error(std::string(what) + "不是整数：" + t);
    return value;
}

// What a set-up reads of its tab once, at its start.
struct SetUpInput {
    std::vector<std::pair<int, QString>> accounts;  // ticked rows of the account list, top to bottom
    // Several folders may be ticked, but only image grouping reads them all; video and monitor
    // mode use the last one.
    std::vector<QString> ticked_material;           // local: ticked folders of the material table
    bool image_mode = false, monitor_mode = false, timed = false;
    QString range, step_text, cover_h, cover_pk, copy_book, caption, topic, music_text;
    bool unify_caption = false, unify_topic = false, music = false, custom_music = false;
    QDateTime start;
    // Minus one means that no cloud task is ticked, which set_up_workbooks refuses.
    int cloud_task_row = -1;
    QString cloud_task, cloud_count;
};

// The fields of columns H, I, K and L, read again for every account.
struct RowChoices {
    // Each text stays empty while its checkbox is unticked, which leaves the matching column blank
    // whatever the field contains.
    std::string mount_kind, mount_value, declaration, place;
};

}  // namespace

// The names are gathered under the lock, and the box is filled after it is released. Refilling
// discards the earlier selection, so the entry for all groups, being first, becomes current.
void Main::load_groups(QComboBox* box) {
    QStringList names{QStringLiteral("全部")};
    {
        std::lock_guard lock(mutex);
        for (const auto& [group, entries] : config[SECTION_ACCOUNTS].items()) names << QString::fromStdString(group);
    }
    box->clear();
    box->addItems(names);
}

// Adds to the list instead of replacing it: rows already there keep their ticks and their status
// in column 1. New accounts come in ticked, with that status still blank.
void Main::load_accounts(QComboBox* box, QTableWidget* list) {
    const std::string chosen = box->currentText().toStdString();
    std::vector<QString> nicknames;
    {
        std::lock_guard lock(mutex);
        const auto& accounts = config[SECTION_ACCOUNTS];
        if (chosen != "全部" && !accounts.contains(chosen)) {
            std::cout << error_line(__LINE__, QStringLiteral("没有分组“%1”").arg(box->currentText())).toStdString()
                      << std::endl;
            return;
        }
        for (const auto& [group, entries] : accounts.items()) {
            if (chosen != "全部" && group != chosen) continue;
            for (const auto& entry : entries) nicknames.push_back(QString::fromStdString(entry.value("昵称", std::string())));
        }
    }
    // The names are compared with the rows that were in the list before this call, which is why
    // the texts are collected once ahead of the insertions.
    QStringList present;
    for (int row = 0; row < list->rowCount(); ++row) present << (list->item(row, 0) ? list->item(row, 0)->text() : QString());
    for (const QString& nick : nicknames) {
        if (present.contains(nick)) continue;
        const int row = list->rowCount();
        list->insertRow(row);
        list->setItem(row, 0, new QTableWidgetItem(nick));
        list->setCellWidget(row, 2, new_tick(true));
    }
}

void Main::tick_all(QTableWidget* list, int column, bool ticked) {
    for (int row = 0; row < list->rowCount(); ++row) {
        if (QCheckBox* tick = tick_box(list, row, column)) tick->setChecked(ticked);
    }
}

// Removing rows while walking the table would shift the indexes, so the texts of the rows to keep
// are copied, the table is emptied and then rebuilt. Only columns left of the tick column survive,
// as plain text, and the kept rows come back unticked.
void Main::remove_ticked(QTableWidget* list, int tick_column) {
    std::vector<QStringList> kept;
    for (int row = 0; row < list->rowCount(); ++row) {
        const QCheckBox* tick = tick_box(list, row, tick_column);
        if (tick && tick->isChecked()) continue;
        QStringList texts;
        for (int column = 0; column < tick_column; ++column) texts << (list->item(row, column) ? list->item(row, column)->text() : QString());
        kept.push_back(texts);
    }
    // This deletes the table's items and checkboxes, so everything needed from them must have been
    // copied by now.
    list->setRowCount(0);
    for (const QStringList& texts : kept) {
        const int row = list->rowCount();
        list->insertRow(row);
        for (int column = 0; column < texts.size(); ++column) list->setItem(row, column, new QTableWidgetItem(texts[column]));
        list->setCellWidget(row, tick_column, new_tick(false));
    }
}

void Main::pick_folder(QPushButton* button, QLineEdit* field) {
    field->setText(prompter().existing_directory(button, QStringLiteral("选择文件夹"), QString()));
}

void Main::pick_workbook(QPushButton* button, QLineEdit* field) {
    field->setText(prompter().open_file(button, QStringLiteral("选择文件"), QString(), QStringLiteral("Excel files(*.xlsx)")));
}

void Main::open_in_shell(QLineEdit* field) {
    // fromLocalFile turns a plain path into a file address; passed as an ordinary address, a drive
    // letter could be taken for a scheme. An empty field is refused before the shell is asked.
    if (field->text().isEmpty() || !QDesktopServices::openUrl(QUrl::fromLocalFile(field->text()))) {
        std::cout << error_line(__LINE__, QStringLiteral("无法打开：%1").arg(field->text())).toStdString() << std::endl;
    }
}

// The slots below bind one shared helper to the widgets of a tab: comboBox and tableWidget_5
// belong to the local publishing tab, comboBox_3 and tableWidget_6 to the cloud one. The number 2
// is the tick column of both account lists.
void Main::loadGroup() { load_groups(comboBox); }
void Main::loadGroup2() { load_groups(comboBox_3); }
void Main::loadData() { load_accounts(comboBox, tableWidget_5); }
void Main::loadData2() { load_accounts(comboBox_3, tableWidget_6); }
void Main::qx5() { tick_all(tableWidget_5, 2, true); }
void Main::qxqx5() { tick_all(tableWidget_5, 2, false); }
void Main::qx6() { tick_all(tableWidget_6, 2, true); }
void Main::qxqx6() { tick_all(tableWidget_6, 2, false); }
void Main::deleatAccount5() { remove_ticked(tableWidget_5, 2); }
void Main::deleatAccount6() { remove_ticked(tableWidget_6, 2); }
// Set-up later reads these fields by position: 16 and 17 are the local horizontal and PK cover
// folders, 20 and 21 the cloud ones, and 18 and 22 the workbooks with captions and topics.
void Main::openDir38() { pick_folder(pushButton_38, lineEdit_16); }
void Main::openDir39() { pick_folder(pushButton_39, lineEdit_17); }
void Main::openDir47() { pick_folder(pushButton_47, lineEdit_20); }
void Main::openDir49() { pick_folder(pushButton_49, lineEdit_21); }
void Main::openExcelPath40() { pick_workbook(pushButton_40, lineEdit_18); }
void Main::openExcelPath51() { pick_workbook(pushButton_51, lineEdit_22); }
void Main::openDir18() { open_in_shell(lineEdit_15); }
void Main::openDir24() { open_in_shell(lineEdit_16); }
void Main::openDir25() { open_in_shell(lineEdit_17); }

void Main::openDir35() {
    // The table is emptied before the choice is made, so a pick that gives no readable folder
    // leaves no rows of the previous folder behind.
    tableWidget_8->setRowCount(0);
    pick_folder(pushButton_35, lineEdit_15);
    std::error_code ec;
    const fs::path folder = lineEdit_15->text().toStdString();
    if (lineEdit_15->text().isEmpty() || !fs::is_directory(folder, ec)) {
        std::cout << error_line(__LINE__, QStringLiteral("无法读取文件夹：%1").arg(lineEdit_15->text())).toStdString()
                  << std::endl;
        return;
    }
    for (const fs::path& entry : entries_of(folder)) {
        // Only subfolders become rows; loose files are passed over. The full path goes into column
        // 0 because set_up_workbooks uses that text directly as a path.
        if (!fs::is_directory(entry, ec)) continue;
        const int row = tableWidget_8->rowCount();
        tableWidget_8->insertRow(row);
        tableWidget_8->setItem(row, 0, new QTableWidgetItem(QString::fromStdString(entry.string())));
        tableWidget_8->setCellWidget(row, 2, new_tick(false));
    }
}

void Main::confim() { set_up_workbooks(false); }
void Main::confim2() { set_up_workbooks(true); }

// Works in three steps: copy the form, build the lists to deal from, then write one workbook per
// ticked account. The lists are shared by all accounts, so the second account goes on where the
// first stopped. An exception ends the set-up, but workbooks saved before it remain.
void Main::set_up_workbooks(bool cloud) {
    // The local set-up reports its failures on the cloud pane and the cloud one on the local pane.
    auto fail_pane = [&](const QString& line) {
        if (cloud) emit ms->txt2(line); else emit ms->txt(line);
    };
    try {
        // The form is copied in one visit to the GUI thread, so one consistent set of values
        // decides the material and the row count for all accounts.
        const SetUpInput in = gui_read([this, cloud] {
            SetUpInput s;
            QTableWidget* list = cloud ? tableWidget_6 : tableWidget_5;
            for (int row = 0; row < list->rowCount(); ++row) {
                QCheckBox* tick = tick_box(list, row, 2);
                // The row number is kept next to the name because the status cell is written back
                // to that row once the workbook is saved.
                if (tick && tick->isChecked()) s.accounts.emplace_back(row, list->item(row, 0) ? list->item(row, 0)->text() : QString());
            }
            if (cloud) {
                for (int row = 0; row < tableWidget_7->rowCount(); ++row) {
                    QCheckBox* tick = tick_box(tableWidget_7, row, 4);
                    if (tick && tick->isChecked()) {
                        // The loop does not stop at the first tick, so with several tasks ticked
                        // the lowest one in the table is used.
                        s.cloud_task_row = row;
                        s.cloud_task = tableWidget_7->item(row, 0) ? tableWidget_7->item(row, 0)->text() : QString();
                        s.cloud_count = tableWidget_7->item(row, 1) ? tableWidget_7->item(row, 1)->text() : QString();
                    }
                }
                s.timed = radioButton_46->isChecked();
                s.start = dateTimeEdit_4->dateTime();
                s.step_text = lineEdit_34->text();
                s.cover_h = lineEdit_20->text();
                s.cover_pk = lineEdit_21->text();
                s.copy_book = lineEdit_22->text();
                s.unify_caption = checkBox_7->isChecked();
                s.caption = textEdit_6->toPlainText();
                s.unify_topic = checkBox_8->isChecked();
                s.topic = lineEdit_6->text();
                s.music = checkBox_5->isChecked();
                s.custom_music = radioButton_43->isChecked();
                s.music_text = textEdit_5->toPlainText();
            } else {
                for (int row = 0; row < tableWidget_8->rowCount(); ++row) {
                    QCheckBox* tick = tick_box(tableWidget_8, row, 2);
                    if (tick && tick->isChecked() && tableWidget_8->item(row, 0)) s.ticked_material.push_back(tableWidget_8->item(row, 0)->text());
                }
                s.image_mode = radioButton_3->isChecked();
                s.monitor_mode = radioButton_27->isChecked();
                s.timed = radioButton_25->isChecked();
                s.range = lineEdit_5->text();
                s.start = dateTimeEdit_3->dateTime();
                s.step_text = lineEdit_23->text();
                s.cover_h = lineEdit_16->text();
                s.cover_pk = lineEdit_17->text();
                s.copy_book = lineEdit_18->text();
                s.unify_caption = checkBox->isChecked();
                s.caption = textEdit->toPlainText();
                s.unify_topic = checkBox_2->isChecked();
                s.topic = lineEdit_4->text();
                s.music = checkBox_3->isChecked();
                s.custom_music = radioButton_42->isChecked();
                s.music_text = textEdit_4->toPlainText();
            }
            return s;
        });
        if (in.accounts.empty()) throw std::runtime_error("没有勾选账号");
        // Material.
        Dealer material;
        std::string monitor_folder;
        size_t material_count = 0;
        if (cloud) {
            if (in.cloud_task_row < 0) throw std::runtime_error("没有勾选云端任务");
            monitor_folder = (fs::path(temp_video_dir.toStdString()) / in.cloud_task.toStdString()).string();
            // The cloud figure comes from the task table, not from files on disk. It only decides
            // how many rows are written, since each cloud row names the task's folder and not a
            // single video.
            material_count = static_cast<size_t>(whole_number(in.cloud_count.toStdString(), "视频任务数量"));
        } else {
            if (in.monitor_mode && (in.image_mode || in.ticked_material.empty())) {
                throw std::runtime_error("监控发布需要勾选一个素材文件夹");
            }
            if (in.image_mode) {
                if (in.ticked_material.empty()) throw std::runtime_error("没有勾选素材文件夹");
                const std::string range = trim(in.range.toStdString());
                const auto dash = range.find('-');
                // Exactly one dash is required: "1-5" gives 1 and 5, while "5" and "1-2-3" are
                // refused here. "-1" passes this test but fails in whole_number, because the part
                // before the dash is empty.
                if (dash == std::string::npos || range.find('-', dash + 1) != std::string::npos) {
                    throw std::runtime_error("图片数量范围应为两个整数，如 1-5");
                }
                const int low = whole_number(range.substr(0, dash), "图片数量");
                const int high = whole_number(range.substr(dash + 1), "图片数量");
                std::vector<fs::path> images;
                for (const QString& folder : in.ticked_material) {
                    // The images of all ticked folders are pooled before a group folder is
                    // created, so the groups made below do not enter the list they are filled
                    // from.
                    for (const fs::path& p : entries_of(folder.toStdString())) images.push_back(p);
                }
                const fs::path root = in.ticked_material.back().toStdString();
                // The random distribution requires low not to exceed high, and a group size of 0
                // would not advance through the images, so that "0-0" would loop forever. Without
                // images neither matters and the range is not checked.
                if (!images.empty() && (low > high || low < 1)) throw std::runtime_error("图片数量范围无效");
                std::mt19937 random(std::random_device{}());
                size_t next = 0;
                // Groups are numbered from 0 and created inside the last ticked folder. With 7
                // images and drawn sizes 3, 2 and 3, they receive 3, 2 and 2, the last taking what
                // is left. Images are copied, so the sources stay in place.
                for (int g = 0; next < images.size(); ++g) {
                    const int size = std::uniform_int_distribution<int>(low, high)(random);
                    const fs::path group = root / std::to_string(g);
                    fs::create_directories(group);
                    for (int k = 0; k < size && next < images.size(); ++k, ++next) {
                        std::error_code ec;
                        // A subfolder in the pool, such as a group left by an earlier set-up, or a
                        // failed copy produces the message and the loop goes on. The entry still
                        // uses up one place in its group.
                        if (fs::is_directory(images[next], ec) ||
                            !fs::copy_file(images[next], group / images[next].filename(), fs::copy_options::overwrite_existing, ec)) {
                            emit ms->txt(QStringLiteral("存在相同的文件夹，请预先删除"));
                        }
                    }
                }
                // Every subfolder of the root becomes a piece of material, including those that
                // existed before this set-up, and each one stands for a single image post.
                for (const fs::path& p : entries_of(root)) {
                    if (fs::is_directory(p)) material.items.emplace_back(p.string());
                }
            } else if (!in.ticked_material.empty()) {
                // In video mode each entry of the last ticked folder is one piece of material.
                // With nothing ticked the list stays empty and the material column is left blank.
                material.items = paths_of(in.ticked_material.back().toStdString());
            }
            if (in.monitor_mode) monitor_folder = in.ticked_material.back().toStdString();
            material_count = material.items.size();
        }
        Dealer covers_h{paths_of(in.cover_h.toStdString())};
        Dealer covers_pk{paths_of(in.cover_pk.toStdString())};
        Dealer captions, topics, music;
        if (!in.copy_book.isEmpty()) {
            xlsx::Workbook book = xlsx::Workbook::open(in.copy_book.toStdString());
            const xlsx::Sheet& sheet = book.active_sheet();
            // Reading starts at row 1, so the workbook is expected to have no header. Column A
            // feeds captions and column B topics. Blanks are skipped separately, so the lists can
            // differ in length: with three captions and two topics, the third row gets the first
            // topic again.
            for (int row = 1; row <= sheet.max_row(); ++row) {
                const auto values = sheet.row_values(row, 2);
                if (!xlsx::is_empty(values[0])) captions.items.push_back(values[0]);
                if (!xlsx::is_empty(values[1])) topics.items.push_back(values[1]);
            }
        }
        // A unified text replaces whatever the workbook supplied. As a list of one item it wraps
        // at once, so every row of every account gets the same caption.
        if (in.unify_caption) captions.items = {trim(in.caption.toStdString())};
        if (in.unify_topic) topics.items = lines_of(in.topic.toStdString());
        // With custom music each line of the text is dealt in turn; otherwise the single word
        // "random" goes into every row. When music is off the list is empty and the column stays
        // blank.
        if (in.music) music.items = in.custom_music ? lines_of(in.music_text.toStdString()) : std::vector<CellValue>{std::string("random")};
        // The interval is parsed only for timed posts, so unusable text in that field does not
        // stop the other modes.
        const int step = in.timed ? whole_number(in.step_text.toStdString(), "间隔分钟") : 0;
        // Division rounded up, so that all material is handed out: 7 pieces for 3 accounts give (7
        // + 2) / 3 = 3 rows each. That makes 9 rows, and the last two wrap round to the first
        // pieces. No material still gives one row, and the earlier check for accounts rules out
        // division by zero.
        const size_t per_account = std::max<size_t>(1, (material_count + in.accounts.size() - 1) / in.accounts.size());

        for (const auto& [list_row, nickname] : in.accounts) {
            const RowChoices choices = gui_read([this, cloud] {
                RowChoices c;
                if (cloud ? checkBox_6->isChecked() : checkBox_4->isChecked()) {
                    c.mount_kind = (cloud ? comboBox_8 : comboBox_6)->currentText().toStdString();
                    c.mount_value = (cloud ? lineEdit_11 : lineEdit_8)->text().toStdString();
                }
                if (cloud ? checkBox_11->isChecked() : checkBox_10->isChecked()) {
                    c.declaration = (cloud ? comboBox_9 : comboBox_7)->currentText().toStdString();
                }
                if (cloud ? checkBox_12->isChecked() : checkBox_9->isChecked()) {
                    c.place = (cloud ? lineEdit_10 : lineEdit_9)->text().toStdString();
                }
                return c;
            });
            xlsx::Workbook book = xlsx::Workbook::create();
            xlsx::Sheet& sheet = book.active_sheet();
            // These headers become the keys when read_task_rows loads the workbook, so the values
            // listed further down must follow the order of TASK_HEADERS exactly.
            for (size_t c = 0; c < TASK_HEADERS.size(); ++c) sheet.set_value(1, static_cast<int>(c) + 1, std::string(TASK_HEADERS[c]));
            for (size_t k = 0; k < per_account; ++k) {
                std::string when = "立即发布";
                if (in.timed) {
                    // The row index is multiplied by the interval, so a start of 10:00 with 30
                    // minutes gives 10:00, 10:30 and 11:00. The index restarts for each account,
                    // which means all accounts share the same times. Widening to 64 bits first
                    // avoids overflow in the product.
                    when = in.start.addSecs(static_cast<qint64>(k) * step * 60).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toStdString();
                } else if (in.monitor_mode) {
                    when = "监控发布";
                }
                // The horizontal-cover folder fills the PK column and the PK folder the cover column, as the
                // earlier edition's workbooks have them.
                const std::vector<CellValue> row = {
                    nickname.toStdString(),
                    (cloud || in.monitor_mode) ? CellValue(monitor_folder) : material.next(),
                    captions.next(), topics.next(), covers_pk.next(), covers_h.next(), music.next(),
                    choices.mount_kind, choices.mount_value, std::string(), choices.declaration, choices.place, when};
                // Sheet rows and columns count from 1 and row 1 holds the headers, so the first
                // task, with k = 0, lands in row 2.
                for (size_t c = 0; c < row.size(); ++c) sheet.set_value(static_cast<int>(k) + 2, static_cast<int>(c) + 1, row[c]);
            }
            // The publishing run looks for exactly this folder and name, so a change here has to
            // be made in read_account_entries as well.
            book.save(fs::path(temp_dir.toStdString()) / (nickname.toStdString() + ".xlsx"));
            if (cloud) {
                // The status is sent only after the save has returned, so an account is not marked
                // as assigned when its workbook could not be written. Success goes to the tab's
                // own pane, unlike the failures.
                emit ms->data6(cell(list_row, 1, QStringLiteral("已分配")));
                emit ms->txt(QStringLiteral("设置成功"));
            } else {
                emit ms->data5(cell(list_row, 1, QStringLiteral("已分配")));
                emit ms->txt2(QStringLiteral("设置成功"));
            }
        }
    } catch (const std::exception& e) {
        fail_pane(error_line(__LINE__, QString::fromStdString(e.what())));
    }
}

}  // namespace qv::legacy
