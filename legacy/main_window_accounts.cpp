// The account tab's handlers of `Main`: create, open, regroup, delete, tick, and open the profile root.
#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QDialog>
#include <QDir>
#include <QFont>
#include <QLabel>
#include <QUrl>
#include <QVBoxLayout>

#include <iostream>

#include "console/prompter.h"
#include "core/base/platform_config.h"
#include "core/browser/chrome_lookup.h"
#include "core/browser/profile_browser.h"
#include "core/net/http_client.h"
#include "legacy/desktop_shortcut.h"
#include "legacy/error_line.h"
#include "legacy/main_window.h"
#include "platform/atomic_file.h"

namespace qv::legacy {

namespace {

// A cell that was never filled has no item and reads as empty text, so rebuilding the settings
// from the table stores "" for it.
QString cell_text(QTableWidget* table, int row, int column) {
    const QTableWidgetItem* item = table->item(row, column);
    return item ? item->text() : QString();
}

// The tick box is a cell widget in column 8, not an item. The cast gives null when the cell holds
// no QCheckBox, so each caller tests the pointer before using it.
QCheckBox* tick_of(QTableWidget* table, int row) { return qobject_cast<QCheckBox*>(table->cellWidget(row, 8)); }

void say(const QString& line) { std::cout << line.toStdString() << std::endl; }

// Expects at least six texts in the column order of the table. The port is stored as a string
// here, while a newly created account stores it as a number, so code that reads 端口 from the
// settings meets both forms.
nlohmann::ordered_json entry_from(const QStringList& t) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["昵称"] = t[0].toStdString();
    entry["账号目录"] = t[1].toStdString();
    entry["端口"] = t[2].toStdString();
    entry["快手号"] = t[3].toStdString();
    entry["平台"] = t[4].toStdString();
    entry["账号组"] = t[5].toStdString();
    return entry;
}

}  // namespace

void Main::creatChrome() {
    say(stamped(QStringLiteral("开始创建谷歌浏览器分身")));
    const QString nick = lineEdit->text();
    // A typed group wins over the one chosen in the box. It need not exist yet, since storing the
    // entry below creates it.
    const QString group = lineEdit_2->text().isEmpty() ? comboBox_2->currentText() : lineEdit_2->text();
    // The nickname names a folder under the profile root and the shortcut file: it may not leave that folder,
    // and two accounts never share one profile.
    if (!acceptable_nickname(nick.toStdString())) {
        prompter().warning(this, QStringLiteral("提示"),
                           QStringLiteral("快手昵称不能为空，不能是“.”或“..”，也不能含有“/”、“\\”或控制字符。"));
        return;
    }
    {
        std::lock_guard lock(mutex);
        if (nick_name_dic.count(nick.toStdString()) > 0) {
            prompter().warning(this, QStringLiteral("提示"), QStringLiteral("账号“%1”已经存在。").arg(nick));
            return;
        }
    }
    // The browser is looked up before anything is created, so a missing installation leaves no
    // folder, shortcut or table row behind.
    std::filesystem::path program;
    try {
        program = qv::chrome_path();
    } catch (const std::exception&) {
        say(stamped(error_line(__LINE__, QStringLiteral("无法找到谷歌浏览器的安装路径"))));
        return;
    }
    try {
        // Two forms of one path: the backslash form goes into the table and the settings, the
        // absolute one to the file system and the browser. `openChrome` turns the stored form back
        // into a usable path.
        const QString relative = chrome_path + QStringLiteral("\\") + nick;
        const QString full = QDir(chrome_path).absoluteFilePath(nick);
        // mkpath also succeeds when the folder already exists, so a profile folder left on disk
        // under this nickname is used again.
        if (!QDir().mkpath(full)) throw std::runtime_error("无法创建文件夹：" + full.toStdString());
        const std::string name = "谷歌浏览器" + nick.toStdString();
        atomic_write_file(std::filesystem::path(chrome_path.toStdString()) / (name + ".desktop"),
                          desktop_entry_text(name, program, full.toStdString()), {}, 0755);
        const int row = add_account_row({nick, relative, QString(), QString(), QStringLiteral("快手"), group});
        // The highest free port not given to any account, saved or new.
        int port = 0;
        // Candidates come off the back and are gone from `port_list` whether taken or not. With
        // 9001, 9002, 9003 in the list and "9003" in `port_list_`, 9003 is dropped, 9002 is taken
        // and 9001 stays for the next account.
        while (!port_list.empty()) {
            const int candidate = port_list.back();
            port_list.pop_back();
            if (!port_list_.contains(QString::number(candidate))) {
                port = candidate;
                break;
            }
        }
        if (port == 0) throw std::runtime_error("没有可用的端口");
        port_list_.append(QString::number(port));
        nlohmann::ordered_json entry = nlohmann::ordered_json::object();
        entry["昵称"] = nick.toStdString();
        entry["账号目录"] = relative.toStdString();
        entry["端口"] = port;
        entry["快手号"] = "";
        entry["平台"] = "快手";
        entry["账号组"] = group.toStdString();
        QStringList groups;
        {
            std::lock_guard lock(mutex);
            // Indexing an unknown group adds it as null, and push_back turns that null into an
            // array, so a new group needs no set-up of its own.
            config[SECTION_ACCOUNTS][group.toStdString()].push_back(entry);
            nick_name_dic[nick.toStdString()] = entry;
            save_settings_locked();
            for (const auto& [g, entries] : config[SECTION_ACCOUNTS].items()) groups << QString::fromStdString(g);
        }
        // The group names were copied under the lock; the box is refilled after its release, so
        // that a newly typed group can be chosen next time.
        comboBox_2->clear();
        comboBox_2->addItems(groups);
        tableWidget_3->setItem(row, 2, new QTableWidgetItem(QString::number(port)));
        // Comes after the save: if the browser fails to open, the exception is reported below but
        // the account stays stored with its port.
        open_account_browser(nick, full, port);
        say(stamped(QStringLiteral("谷歌浏览器分身创建完毕！")));
    } catch (const std::exception& e) {
        say(stamped(error_line(__LINE__, QString::fromStdString(e.what()))));
    }
}

void Main::open_account_browser(const QString& nickname, const QString& profile_dir, int port) {
    const std::filesystem::path profile = profile_dir.toStdString();
    if (!devtools_ready(port)) {
        ProfileLaunch launch;
        launch.name = nickname.toStdString();
        launch.profile_dir = profile;
        launch.port = port;
        launch_profile_chrome(launch);
    }
    SessionOptions options;
    options.port = port;
    options.profile_dir = profile;
    Page page = Page::attach(options);
    // The home address is itself a query value, so it is encoded to keep its own reserved
    // characters from being read as part of the outer address.
    page.get(CREATOR_PUBLISH_URL() + "?origin=" + url_encode(HOME_URL()) + "&source=NewReco");
}

void Main::openChrome(int row) {
    // Undoes the backslash form stored at creation: "profiles\nick1" becomes "profiles/nick1",
    // which absolutePath then resolves against the working directory.
    const QString profile = QString(cell_text(tableWidget_3, row, 1)).replace(QLatin1Char('\\'), QLatin1Char('/'));
    try {
        open_account_browser(cell_text(tableWidget_3, row, 0), QDir(profile).absolutePath(),
                             cell_text(tableWidget_3, row, 2).toInt());
    } catch (const std::exception& e) {
        const QString line = error_line(__LINE__, QString::fromStdString(e.what()));
        write_log_line(line);
        say(line);
    }
    say(stamped(QStringLiteral("打开完毕！")));
}

int Main::run_dialog(QDialog& dialog) { return dialog.exec(); }

// The table is the only source here: the whole section is replaced, groups follow the order in
// which their first row appears, and a group without rows disappears. Anything kept in an entry
// beyond the six columns is lost.
void Main::upData() {
    config[SECTION_ACCOUNTS] = nlohmann::ordered_json::object();
    for (int row = 0; row < tableWidget_3->rowCount(); ++row) {
        QStringList texts;
        for (int column = 0; column < 6; ++column) texts << cell_text(tableWidget_3, row, column);
        config[SECTION_ACCOUNTS][texts[5].toStdString()].push_back(entry_from(texts));
    }
}

void Main::modifyRow(int row) {
    QDialog dialog(this);
    dialog.setWindowTitle(QStringLiteral("修改新分组"));
    dialog.setMinimumSize(400, 200);
    auto* layout = new QVBoxLayout(&dialog);
    auto* caption = new QLabel(QStringLiteral("选择新分组:"));
    caption->setFont(QFont(caption->font().family(), 12));
    auto* groups = new QComboBox;
    groups->setObjectName(QStringLiteral("group_choice"));
    groups->setMinimumSize(300, 35);
    groups->setFont(QFont(groups->font().family(), 11));
    {
        // The lock covers only the copying of the names. Held while the dialog is open, it would
        // stall every thread that needs `mutex` until the user answered.
        std::lock_guard lock(mutex);
        for (const auto& [g, entries] : config[SECTION_ACCOUNTS].items()) groups->addItem(QString::fromStdString(g));
    }
    groups->setCurrentText(cell_text(tableWidget_3, row, 5));
    auto* buttons = new QHBoxLayout;
    auto* ok = new QPushButton(QStringLiteral("确定"));
    auto* cancel = new QPushButton(QStringLiteral("取消"));
    for (QPushButton* b : {ok, cancel}) {
        b->setMinimumSize(100, 35);
        b->setFont(QFont(b->font().family(), 11));
        buttons->addWidget(b);
    }
    layout->addWidget(caption);
    layout->addWidget(groups);
    layout->addLayout(buttons);
    // The lambda captures locals by reference, which holds because `run_dialog` returns before
    // they go out of scope; a dialog shown without blocking would leave them dangling.
    connect(ok, &QPushButton::clicked, &dialog, [&] {
        auto* item = new QTableWidgetItem(groups->currentText());
        item->setForeground(Qt::red);
        // The table takes ownership of the new item and deletes the old one. Only the table
        // changes here; the settings follow once the dialog has closed.
        tableWidget_3->setItem(row, 5, item);
        prompter().information(this, QStringLiteral("成功"),
                               QStringLiteral("已将 %1 的状态修改为: %2")
                                   .arg(cell_text(tableWidget_3, row, 0), groups->currentText()));
        dialog.accept();
    });
    connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
    run_dialog(dialog);
    // Runs after a cancel too, when it rebuilds the section from an unchanged table. Moving the
    // last account out of a group removes that group from the settings.
    std::lock_guard lock(mutex);
    upData();
    save_settings_locked();
}

// Works by keeping rather than removing: the texts of unticked rows are copied out first, because
// emptying the table destroys its items. With rows a, b, c and b ticked, a and c return as rows 0
// and 1. A row without a tick box counts as unticked. Profile folders and shortcuts stay on disk.
void Main::deleatAccount() {
    std::vector<QStringList> kept;
    for (int row = 0; row < tableWidget_3->rowCount(); ++row) {
        const QCheckBox* tick = tick_of(tableWidget_3, row);
        if (tick && tick->isChecked()) continue;
        QStringList texts;
        for (int column = 0; column < 6; ++column) texts << cell_text(tableWidget_3, row, column);
        kept.push_back(texts);
    }
    tableWidget_3->setRowCount(0);
    std::lock_guard lock(mutex);
    config[SECTION_ACCOUNTS] = nlohmann::ordered_json::object();
    for (const QStringList& texts : kept) {
        add_account_row(texts);
        // Every kept account keeps its platform id and platform: a deletion touches only the deleted rows.
        config[SECTION_ACCOUNTS][texts[5].toStdString()].push_back(entry_from(texts));
    }
    save_settings_locked();
}

void Main::qx3() {
    for (int row = 0; row < tableWidget_3->rowCount(); ++row) {
        if (QCheckBox* tick = tick_of(tableWidget_3, row)) tick->setChecked(true);
    }
}

void Main::qxqx3() {
    for (int row = 0; row < tableWidget_3->rowCount(); ++row) {
        if (QCheckBox* tick = tick_of(tableWidget_3, row)) tick->setChecked(false);
    }
}

void Main::openAccountDir() {
    const QString root = QDir(chrome_path).absolutePath();
    // The existence test comes first, so the desktop is not asked to open a missing folder; both
    // failures end in the same report.
    if (!QDir(root).exists() || !QDesktopServices::openUrl(QUrl::fromLocalFile(root))) {
        report_error(Pane::Cloud, __LINE__, QStringLiteral("无法打开文件夹：%1").arg(root));
    }
}

}  // namespace qv::legacy
