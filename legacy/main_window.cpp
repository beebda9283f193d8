/*
 * Runs the legacy window: it builds the form, loads the settings into widgets and tables, and
 * connects buttons to handlers and run threads. Text and table cells reach the widgets as signals
 * of `ms`, which Qt queues when they are emitted off the GUI thread, while values are read from
 * widgets through gui_read. Shutdown has a fixed order: raise break_flag_ and closing_, stop the
 * whitelist call, then join the threads while events are still being processed. `config` is the
 * settings object in memory, saved under `mutex`.
 */
#include "legacy/main_window.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QFont>
#include <QHeaderView>
#include <QPixmap>
#include <QScrollBar>
#include <QTabBar>
#include <QTextCursor>

#include <filesystem>
#include <iostream>

#include "console/prompter.h"
#include "core/base/endpoints.h"
#include "legacy/error_line.h"
#include "legacy/free_ports.h"

namespace qv::legacy {

namespace {

// %1 takes the resting background as an "r, g, b" triple; the pressed colour is the same one a
// selected button rests in.
const char* const NAV_STYLE =
    "QPushButton{text-align:left; background-color:rgb(%1); color:rgb(2, 2, 2); "
    "border:2px solid rgb(232, 234, 236); border-radius:4px; padding:1px; font-size:20px;}\n"
    "QPushButton:pressed{background-color:rgb(236, 240, 252);}";

QString nav_style(bool selected) {
    return QString::fromLatin1(NAV_STYLE).arg(selected ? "236, 240, 252" : "255, 255, 253");
}

QString q(const std::string& text) { return QString::fromStdString(text); }

// The Windows fonts the form names are missing on Linux; show them in the installed CJK faces.
void substitute_windows_fonts() {
    QFont::insertSubstitutions(QStringLiteral("黑体"), {"Noto Sans CJK SC", "WenQuanYi Zen Hei"});
    QFont::insertSubstitutions(QStringLiteral("幼圆"), {"Noto Sans CJK SC", "WenQuanYi Zen Hei"});
    QFont::insertSubstitutions(QStringLiteral("新宋体"), {"Noto Serif CJK SC", "Noto Sans CJK SC"});
    QFont::insertSubstitutions(QStringLiteral("SimSun"), {"Noto Serif CJK SC", "Noto Sans CJK SC"});
}

}  // namespace

// Gives a JSON value as cell or field text: the number 9555 becomes "9555", and 1.5 goes through
// dump to "1.5". Null, booleans, lists and objects give empty text.
QString stored_text(const nlohmann::ordered_json& value) {
    if (value.is_string()) return q(value.get<std::string>());
    if (value.is_number_integer()) return QString::number(value.get<long long>());
    if (value.is_number()) return q(value.dump());
    return {};
}

Main::Main(QWidget* parent, MainOptions options) : QMainWindow(parent), options_(options) {
    // Comes before setupUi so that the substitutes are registered when the form sets its fonts.
    substitute_windows_fonts();
    // 1-2. The form, then the pictures.
    setupUi(this);
    // setting() finds its pictures through ini_dir, so this has to be set first.
    ini_dir = QStringLiteral("./ini");
    setting();
    // 3-4. The account tab first, and the navigation. The banner hides the stack's tab bar only while the bar
    // is no taller than the banner's overlap.
    tabWidget->tabBar()->setStyleSheet(QStringLiteral("QTabBar::tab{height:15px; padding:0px 4px;}"));
    // Page 2 is the one pu1 shows; setting() has already given pushButton the selected look to
    // match.
    tabWidget->setCurrentIndex(2);
    connect(pushButton, &QPushButton::clicked, this, &Main::pu1);
    connect(pushButton_28, &QPushButton::clicked, this, &Main::pu28);
    connect(pushButton_29, &QPushButton::clicked, this, &Main::pu29);
    connect(pushButton_36, &QPushButton::clicked, this, &Main::pu36);
    // 5. The signal object.
    ms = new MySignal(this);
    // These connections must exist before the whitelist call and the settings load, since both may
    // report through pane_line and a signal without a receiver is lost.
    connect(ms, &MySignal::txt, this, &Main::printToGui);
    connect(ms, &MySignal::txt2, this, &Main::printToGui2);
    connect(ms, &MySignal::data, this, &Main::upTableWidget);
    connect(ms, &MySignal::data5, this, &Main::upTableWidget5);
    connect(ms, &MySignal::data6, this, &Main::upTableWidget6);
    connect(ms, &MySignal::data7, this, &Main::upTableWidget7);
    // 6. The profile root.
    chrome_path = QStringLiteral("快手账号目录");
    QDir().mkpath(chrome_path);
    // 7-8. Free ports, then account creation.
    port_list = scan_free_ports();
    connect(pushButton_10, &QPushButton::clicked, this, [this] { creatChrome(); });
    // 9. The whitelist entry, on a thread of its own: the window does not wait for it.
    start_whitelist_call();
    // 10. Working folders.
    QDir().mkpath(QStringLiteral("任务表格目录"));
    QDir().mkpath(QStringLiteral("云端视频"));
    temp_dir = QDir(QStringLiteral("任务表格目录")).absolutePath();
    temp_video_dir = QDir(QStringLiteral("云端视频")).absolutePath();
    // 11. Settings.
    config_file = ini_dir + QStringLiteral("/config.json");
    config_store_ = std::make_unique<ConfigFile>(std::filesystem::path(config_file.toStdString()));
    LoadedConfig loaded = config_store_->load();
    config = std::move(loaded.config);
    if (loaded.unreadable) {
        pane_line(Pane::Cloud, QStringLiteral("设置文件“%1”无法使用（%2），已使用默认设置；原文件将在首次保存前另存为“%3”")
                                   .arg(config_file, q(loaded.problem),
                                        q(config_store_->bad_copy_path().filename().string())));
    }
    // Needs `config` in place. The groups and account rows after it read the same object.
    fill_settings_widgets();
    // 12-13. Groups and the account table.
    for (const auto& [group, entries] : config[SECTION_ACCOUNTS].items()) comboBox_2->addItem(q(group));
    // Rows are appended group by group, so the table follows the order of the file.
    for (const auto& [group, entries] : config[SECTION_ACCOUNTS].items()) {
        for (const auto& entry : entries) add_account_row(entry);
    }
    // 14. Table layouts.
    tableWidget_7->setWordWrap(true);
    tableWidget_7->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    tableWidget_7->verticalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    tableWidget_8->setWordWrap(true);
    tableWidget_8->verticalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    tableWidget_8->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    tableWidget_8->horizontalHeader()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    tableWidget_8->horizontalHeader()->setSectionResizeMode(2, QHeaderView::ResizeToContents);
    // 15. Every other button.
    connect_buttons();
    // 16. Default choices.
    for (QAbstractButton* radio : {static_cast<QAbstractButton*>(radioButton), static_cast<QAbstractButton*>(radioButton_4),
                                   static_cast<QAbstractButton*>(radioButton_9), static_cast<QAbstractButton*>(radioButton_12),
                                   static_cast<QAbstractButton*>(radioButton_26), static_cast<QAbstractButton*>(radioButton_28),
                                   static_cast<QAbstractButton*>(radioButton_36), static_cast<QAbstractButton*>(radioButton_47),
                                   static_cast<QAbstractButton*>(radioButton_50), static_cast<QAbstractButton*>(radioButton_52)}) {
        // click() acts like the user's own click and emits clicked as well, which setChecked would
        // not do.
        radio->click();
    }
    // 17. Run state and the error log.
    video_flag = true;
    cs_task_dic.clear();
    task_pub_num_dic.clear();
    cs_flag = false;
    // Truncated at each start, so the log covers one run; binary mode writes the CRLF unchanged.
    // write_log_line drops whatever comes before this is open.
    log_txt_.open("log.txt", std::ios::binary | std::ios::trunc);
}

// The flags go up before the join, so a run still in progress is told to end even when the window
// is destroyed without closeEvent having accepted.
Main::~Main() {
    break_flag_ = BREAK_FLAG_STOP;
    closing_ = true;
    join_run_threads();
}

// Checks the host before the key is even read, so an unacceptable address ends the attempt early.
// Each refusal leaves whitelist_ null, which is why the code that stops it tests the pointer.
void Main::start_whitelist_call() {
    const std::string host = endpoints().whitelist_service;
    if (!WhitelistCall::acceptable_host(host)) {
        pane_line(Pane::Cloud, QStringLiteral("代理白名单接口不是 https 地址，密钥不会明文发送，已跳过白名单登记"));
        return;
    }
    std::string problem;
    const auto key = read_whitelist_key(std::filesystem::path(ini_dir.toStdString()) / "whitelist.key", &problem);
    if (!key) {
        pane_line(Pane::Cloud, q(problem));
        return;
    }
    // The callback prints to standard output and touches no widget, so it needs no hand-over to
    // the GUI thread. The object stays a member because closing the window must be able to stop
    // it.
    whitelist_ = std::make_unique<WhitelistCall>(host, *key, [](const std::string& line) { std::cout << line << std::endl; },
                                                 options_.whitelist_timing);
    whitelist_->start();
}

void Main::fill_settings_widgets() {
    struct Bound {
        const char* section;
        const char* key;
        QLineEdit* line;
        QComboBox* combo;
    };
    // Each row fills exactly one of the two widget pointers and leaves the other null; the loop
    // below picks its branch by that.
    const Bound bound[] = {
        {SECTION_LOCAL, "每个账号每天发布", lineEdit_24, nullptr}, {SECTION_LOCAL, "线程数量", nullptr, comboBox_4},
        {SECTION_LOCAL, "随机间隔", lineEdit_26, nullptr},        {SECTION_LOCAL, "固定间隔", lineEdit_25, nullptr},
        {SECTION_LOCAL, "间隔分钟", lineEdit_23, nullptr},        {SECTION_LOCAL, "间隔发布", lineEdit_29, nullptr},
        {SECTION_CLOUD, "每个账号每天发布", lineEdit_38, nullptr}, {SECTION_CLOUD, "线程数量", nullptr, comboBox_5},
        {SECTION_CLOUD, "随机间隔", lineEdit_31, nullptr},        {SECTION_CLOUD, "固定间隔", lineEdit_30, nullptr},
        {SECTION_CLOUD, "间隔分钟", lineEdit_34, nullptr},        {SECTION_CLOUD, "间隔发布", lineEdit_35, nullptr},
        {SECTION_CLOUD, "每个任务下载", lineEdit_37, nullptr},
    };
    for (const Bound& b : bound) {
        const auto& section = config[b.section];
        // The contains test must come first: on a const JSON object, operator[] requires the key
        // to exist. A missing key shows as empty text.
        const QString text = section.contains(b.key) ? stored_text(section[b.key]) : QString();
        if (b.line) {
            b.line->setText(text);
        } else {
            // findText gives -1 for a value the list does not offer, and the combo box then keeps
            // its current choice.
            const int index = b.combo->findText(text);
            if (index >= 0) b.combo->setCurrentIndex(index);
        }
    }
}

// Columns are filled by position, not by key: the first six values in stored order become columns
// 0 to 5. Reordering the keys of an entry therefore moves its cells.
void Main::add_account_row(const nlohmann::ordered_json& entry) {
    QStringList texts;
    for (const auto& [key, value] : entry.items()) {
        if (texts.size() == 6) break;
        texts << stored_text(value);
    }
    add_account_row(texts);
    // An entry whose nickname is missing or not a string is filed under the empty name. For a
    // repeated nickname the later entry takes the place of the earlier one.
    const std::string nick = entry.contains("昵称") && entry["昵称"].is_string() ? entry["昵称"].get<std::string>() : "";
    nick_name_dic[nick] = entry;
    // port_list_ gathers the ports recorded with accounts, as text; port_list, without the
    // underscore, holds the free ports found at start.
    if (entry.contains("端口")) port_list_.append(stored_text(entry["端口"]));
}

// Appends a row and returns its index. With fewer than six texts the remaining cells get no item,
// so item() returns null for them. The table takes ownership of the items and cell widgets.
int Main::add_account_row(const QStringList& texts) {
    const int row = tableWidget_3->rowCount();
    tableWidget_3->insertRow(row);
    for (int column = 0; column < 6 && column < texts.size(); ++column) {
        tableWidget_3->setItem(row, column, new QTableWidgetItem(texts[column]));
    }
    auto* open = new QPushButton(QStringLiteral("进入账号中心"));
    // `row` is captured by value, so the handler receives the number the row had when it was
    // added.
    connect(open, &QPushButton::clicked, this, [this, row] { openChrome(row); });
    tableWidget_3->setCellWidget(row, 6, open);
    auto* group = new QPushButton(QStringLiteral("设置分组"));
    connect(group, &QPushButton::clicked, this, [this, row] { modifyRow(row); });
    tableWidget_3->setCellWidget(row, 7, group);
    auto* tick = new QCheckBox;
    tick->setStyleSheet(QStringLiteral("margin-left:20%; margin-right:20%;"));
    tableWidget_3->setCellWidget(row, 8, tick);
    return row;
}

void Main::connect_buttons() {
    // clicked carries a bool that the handlers do not take; the inner lambda swallows it. The
    // handler is captured by value because the connection outlives this call.
    auto on = [this](QPushButton* button, auto handler) {
        connect(button, &QPushButton::clicked, this, [this, handler] { (this->*handler)(); });
    };
    on(pushButton_35, &Main::openDir35);
    on(pushButton_38, &Main::openDir38);
    on(pushButton_39, &Main::openDir39);
    on(pushButton_40, &Main::openExcelPath40);
    on(pushButton_47, &Main::openDir47);
    on(pushButton_49, &Main::openDir49);
    on(pushButton_51, &Main::openExcelPath51);
    on(pushButton_18, &Main::openDir18);
    on(pushButton_24, &Main::openDir24);
    on(pushButton_25, &Main::openDir25);
    on(pushButton_20, &Main::qx5);
    on(pushButton_21, &Main::qxqx5);
    on(pushButton_31, &Main::qx6);
    on(pushButton_32, &Main::qxqx6);
    on(pushButton_22, &Main::loadGroup);
    on(pushButton_33, &Main::loadGroup2);
    on(pushButton_23, &Main::loadData);
    on(pushButton_34, &Main::loadData2);
    on(pushButton_41, &Main::thread_confim);
    on(pushButton_52, &Main::thread_confim2);
    on(pushButton_42, &Main::thread_work);
    on(pushButton_53, &Main::thread_work2);
    on(pushButton_13, &Main::deleatAccount);
    on(pushButton_15, &Main::qx3);
    on(pushButton_12, &Main::qxqx3);
    on(pushButton_43, &Main::pausse);
    on(pushButton_54, &Main::pausse2);
    // Both stop buttons lead to the same handler, unlike pause, which has one for each tab.
    on(pushButton_44, &Main::stop);
    on(pushButton_55, &Main::stop);
    on(pushButton_27, &Main::loadVideo);
    on(pushButton_45, &Main::thread_downVideo);
    on(pushButton_5, &Main::thread_repub);
    on(pushButton_14, &Main::openAccountDir);
    on(pushButton_19, &Main::deleatAccount5);
    on(pushButton_30, &Main::deleatAccount6);
}

// Every picture is optional: one that fails to load is skipped and the widget keeps what the form
// gave it.
void Main::setting() {
    const QDir dir(ini_dir);
    auto picture = [&](QLabel* label, const char* file) {
        QPixmap pixmap(dir.filePath(QString::fromUtf8(file)));
        if (pixmap.isNull()) return;
        label->setPixmap(pixmap);
        label->setScaledContents(true);
    };
    picture(label, "logo.png");
    picture(label_2, "上方门头.png");
    picture(label_9, "dn.png");
    picture(label_6, "dy.png");
    const QPixmap icons(dir.filePath(QStringLiteral("图标.png")));
    if (!icons.isNull()) {
        // Each rectangle is x, y, width, height within the one sheet: {54, 14, 30, 28} takes
        // columns 54 to 83 and rows 14 to 41.
        const std::pair<QPushButton*, QRect> cuts[] = {{pushButton, {54, 14, 30, 28}},
                                                       {pushButton_28, {173, 15, 30, 28}},
                                                       {pushButton_29, {300, 14, 30, 28}},
                                                       {pushButton_36, {414, 14, 30, 28}}};
        for (const auto& [button, rect] : cuts) {
            button->setIcon(QIcon(icons.copy(rect)));
            // The icon size is a maximum, so the smaller cut-outs are not enlarged to 64.
            button->setIconSize(QSize(64, 64));
        }
    }
    const QPixmap magnifier(dir.filePath(QStringLiteral("fdj_.png")));
    if (!magnifier.isNull()) {
        pushButton_12->setIcon(QIcon(magnifier));
        pushButton_12->setIconSize(QSize(16, 16));
    }
    pushButton->setStyleSheet(nav_style(true));
    // Stretches all columns of these tables. The constructor later sets columns 1 and 2 of
    // tableWidget_8 to fit their contents, so this has to run before that step.
    for (QTableWidget* table : {tableWidget_5, tableWidget_6, tableWidget_7, tableWidget_8}) {
        table->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    }
}

// Restyles all four buttons each time, so the previous one loses its highlight without being
// remembered.
void Main::show_page(int index, QPushButton* selected) {
    tabWidget->setCurrentIndex(index);
    for (QPushButton* button : {pushButton, pushButton_28, pushButton_29, pushButton_36}) {
        button->setStyleSheet(nav_style(button == selected));
    }
}

// Page numbers do not follow the order of the buttons: the first three map to 2, 1 and 0, and the
// last to 3.
void Main::pu1() { show_page(2, pushButton); }
void Main::pu28() { show_page(1, pushButton_28); }
void Main::pu29() { show_page(0, pushButton_29); }
void Main::pu36() { show_page(3, pushButton_36); }

void Main::switchToTab(int index) {
    tabWidget->setCurrentIndex(index);
    std::cout << index << std::endl;
}

// No is the preset answer, and anything but Yes keeps the window open with no flag raised. After
// Yes only the signals to stop are given here; the waiting is done in join_run_threads, once the
// event loop has returned.
void Main::closeEvent(QCloseEvent* event) {
    const auto answer = prompter().question(this, QStringLiteral("提示"), QStringLiteral("是否要关闭所有窗口?"),
                                            QMessageBox::No);
    if (answer != QMessageBox::Yes) {
        event->ignore();
        return;
    }
    break_flag_ = BREAK_FLAG_STOP;
    // Cloud calls and downloads end at their next check: the process waits for its threads, and a dead service
    // must not hold it.
    closing_ = true;
    if (whitelist_) whitelist_->stop();
    event->accept();
}

void Main::printToGui(const QString& text) { print_to(textBrowser, text); }

void Main::printToGui2(const QString& text) { print_to(textBrowser_2, text); }

// Touches a widget, so it belongs on the GUI thread; other threads get here by emitting txt or
// txt2. The line is echoed to standard output, and moving the cursor to the end keeps the newest
// text in view.
void Main::print_to(QTextBrowser* pane, const QString& text) {
    pane->append(text);
    std::cout << text.toStdString() << std::endl;
    pane->ensureCursorVisible();
    pane->moveCursor(QTextCursor::End);
}

void Main::up_table(QTableWidget* table, const QVariantList& cell) {
    // An update is row, column, text, such as [3, 1, "x"]; a list of another length is ignored.
    if (cell.size() != 3) return;
    const int row = cell[0].toInt();
    const int column = cell[1].toInt();
    // A queued update may arrive after its row has been removed, so positions outside the table
    // are dropped. setItem deletes the item it replaces.
    if (row < 0 || column < 0 || row >= table->rowCount() || column >= table->columnCount()) return;
    table->setItem(row, column, new QTableWidgetItem(cell[2].toString()));
}

void Main::upTableWidget(const QVariantList& cell) { up_table(tableWidget, cell); }
void Main::upTableWidget5(const QVariantList& cell) { up_table(tableWidget_5, cell); }
void Main::upTableWidget6(const QVariantList& cell) { up_table(tableWidget_6, cell); }
void Main::upTableWidget7(const QVariantList& cell) { up_table(tableWidget_7, cell); }

int Main::take_record_row() {
    return gui_read([this] {
        // The count before inserting is the index of the new last row. Both steps sit in one
        // gui_read call so that the number returned belongs to the row just inserted.
        const int row = tableWidget->rowCount();
        tableWidget->insertRow(row);
        return row;
    });
}

// Each of these slots hands its long-running method to run_threads_ under a name of its own and
// leaves the GUI thread free. What they start is waited for in join_run_threads.
void Main::thread_work() { run_threads_.start("work", [this] { work(); }); }
void Main::thread_work2() { run_threads_.start("work2", [this] { work2(); }); }
void Main::thread_repub() { run_threads_.start("repub", [this] { repub(); }); }
void Main::thread_confim() { run_threads_.start("confim", [this] { confim(); }); }
void Main::thread_confim2() { run_threads_.start("confim2", [this] { confim2(); }); }
void Main::thread_downVideo() { run_threads_.start("downVideo", [this] { downVideo(); }); }

void Main::join_run_threads() {
    // Keeps processing events, up to 5 ms a turn, while waiting. A run may need the GUI thread to
    // answer a read or take a queued signal; blocking here without serving it could leave both
    // sides waiting.
    run_threads_.join_all([] { QCoreApplication::processEvents(QEventLoop::AllEvents, 5); });
    if (whitelist_) whitelist_->stop();
}

// Sends the line as given, without the time stamp that pane_line adds.
void Main::emit_txt(const std::string& line) { emit ms->txt(q(line)); }

// This and the accessors after it let run code ask for widget state through gui_read, since Qt
// widgets may be used only from the GUI thread.
bool Main::radioButton_6_checked() const {
    return gui_read([this] { return radioButton_6->isChecked(); });
}
bool Main::radioButton_checked() const {
    return gui_read([this] { return radioButton->isChecked(); });
}
bool Main::radioButton_2_checked() const {
    return gui_read([this] { return radioButton_2->isChecked(); });
}
bool Main::radioButton_4_checked() const {
    return gui_read([this] { return radioButton_4->isChecked(); });
}
std::string Main::textEdit_text() const {
    return gui_read([this] { return textEdit->toPlainText().toStdString(); });
}

void Main::write_log_line(const QString& line) {
    // The lock keeps lines from different threads whole. Flushing after each one leaves the file
    // complete up to the last line if the process ends abruptly.
    std::lock_guard lock(log_mutex_);
    if (!log_txt_.is_open()) return;
    log_txt_ << line.toStdString() << "\r\n";
    log_txt_.flush();
}

void Main::pane_line(Pane pane, const QString& text) {
    pane_text(pane, stamped(text));
}

// Emits signals and does not touch the panes, so it can be called from a run thread. The pane
// slots echo to standard output themselves; Stdout is for text that should appear in no pane.
void Main::pane_text(Pane pane, const QString& text) {
    if (pane == Pane::Stdout) {
        std::cout << text.toStdString() << std::endl;
    } else if (pane == Pane::Cloud) {
        emit ms->txt(text);
    } else {
        emit ms->txt2(text);
    }
}

// The pane gets the stamped line and log.txt the bare one, both built from the same text. The line
// number is whatever the caller passes, usually __LINE__.
void Main::report_error(Pane pane, int source_line, const QString& message) {
    const QString line = error_line(source_line, message);
    pane_line(pane, line);
    write_log_line(line);
}

// The caller must already hold `mutex`, so that `config` stays still while it is written out. A
// failed save is reported and returned as false, with the settings in memory left as they were.
bool Main::save_settings_locked() {
    try {
        if (config_store_->save(config)) {
            pane_line(Pane::Cloud, QStringLiteral("原设置文件已另存为“%1”")
                                       .arg(q(config_store_->bad_copy_path().string())));
        }
        return true;
    } catch (const std::exception& e) {
        report_error(Pane::Cloud, __LINE__, q(e.what()));
        return false;
    }
}

bool Main::save_settings() {
    // Code that already holds `mutex` calls save_settings_locked instead, so as not to lock it
    // twice.
    std::lock_guard lock(mutex);
    return save_settings_locked();
}

}  // namespace qv::legacy
