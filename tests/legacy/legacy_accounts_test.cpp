// The legacy account tab: creation (profile folder, desktop entry, port, settings entry), group change,
// deletion that keeps the other accounts' ids, ticking.
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>

#include "legacy/config_file.h"
#include "legacy/main_window.h"
#include "tests/legacy/legacy_window_fixture.h"

namespace fs = std::filesystem;
using qv::legacy::Main;

namespace {

// Drives the account tab by clicking its real widgets, then checks the outcome in the table, in
// the recorded browser openings and in config.json as read back from disk. Each test saves the
// same three accounts before it builds the window, so rows 0 and 1 are the first group and row 2
// is the second. A window subclass replaces the two steps that would start a browser or wait for a
// user, and the fixture adds helpers that parse the saved file and split a desktop entry's Exec
// line.
const char* const TWO_ACCOUNTS =
    R"({"账户管理": {"美食组": [{"昵称": "小王", "账号目录": "快手账号目录\\小王", "端口": 9999, "快手号": "ks-wang", "平台": "快手", "账号组": "美食组"},
                               {"昵称": "小张", "账号目录": "快手账号目录\\小张", "端口": 9998, "快手号": "ks-zhang", "平台": "抖音", "账号组": "美食组"}],
                    "旅行组": [{"昵称": "小李", "账号目录": "快手账号目录\\小李", "端口": "9996", "快手号": "ks-li", "平台": "快手", "账号组": "旅行组"}]}})";

// A window that records browser openings instead of starting one, and answers the group dialog by script.
class AccountsMain : public Main {
public:
    // Holds the profile directory and port of each call in call order, so its size is the number
    // of browsers that would have started.
    std::vector<std::pair<QString, int>> opened;
    // Stays in force for later dialogs too, until a test changes it.
    QString dialog_choice;  // empty: cancel
protected:
    // The base method is not called, so no process starts; the nickname is dropped.
    void open_account_browser(const QString& nickname, const QString& profile_dir, int port) override {
        opened.emplace_back(profile_dir, port);
    }
    // Never enters the dialog's own event loop, which would wait for a user. The click runs the
    // connected slots at once, so result() already holds what they set.
    int run_dialog(QDialog& dialog) override {
        // May be null while dialog_choice is empty, because the box is used on the confirming path
        // alone.
        auto* box = dialog.findChild<QComboBox*>("group_choice");
        for (QPushButton* b : dialog.findChildren<QPushButton*>()) {
            if (dialog_choice.isEmpty() ? b->text() == "取消" : b->text() == "确定") {
                // Chosen before the click, so the confirming slot already finds the scripted
                // group.
                if (!dialog_choice.isEmpty()) box->setCurrentText(dialog_choice);
                b->click();
                break;
            }
        }
        return dialog.result();
    }
};

class LegacyAccounts : public qv::testing::LegacyWindowFixture {
protected:
    // Parses the file anew on each call, so a result is a snapshot: after another click a test has
    // to call it again.
    nlohmann::ordered_json saved() { return nlohmann::ordered_json::parse(read(dir / "ini" / "config.json")); }
    // The arguments of a desktop entry's Exec line as a desktop environment splits them.
    static QStringList exec_arguments(const fs::path& file) {
        // The script undoes two layers of escaping. Inside quotes, \\$HOME on disk becomes \$HOME
        // after the string-value step and $HOME after the quoting step.
        QProcess python;
        // With -c, the path after the script arrives as sys.argv[1]. The raw string ends at the
        // first closing parenthesis followed by a double quote, so the Python text must not
        // contain that pair.
        python.start("/usr/bin/python3", {"-c", R"(
import json, sys
# Exec unquoting as the desktop-entry rules give it: string-value escapes first, then quoted arguments in which
# a backslash takes the next of " ` $ \ literally, then "%%" as a literal percent sign.
for line in open(sys.argv[1], encoding='utf-8'):
    if not line.startswith('Exec='):
        continue
    value = line[5:].rstrip('\n')
    value = value.replace('\\\\', '\x00').replace('\\n', '\n').replace('\x00', '\\')
    args, cur, quoted, i, started = [], '', False, 0, False
    while i < len(value):
        c = value[i]
        if quoted:
            if c == '\\' and i + 1 < len(value) and value[i + 1] in '"`$\\':
                cur += value[i + 1]; i += 1
            elif c == '"':
                quoted = False
            else:
                cur += c
        elif c == '"':
            quoted, started = True, True
        elif c == ' ':
            if started or cur:
                args.append(cur)
            cur, started = '', False
        else:
            cur += c
        i += 1
    if started or cur:
        args.append(cur)
    print(json.dumps([a.replace('%%', '%') for a in args]))
)", QString::fromStdString(file.string())});
        python.waitForFinished(10000);
        QStringList args;
        // The arguments travel as JSON, so blanks and quotes inside one of them survive. No Exec
        // line, or two of them, does not parse as one array and gives an empty list.
        for (const auto& v : QJsonDocument::fromJson(python.readAllStandardOutput()).array()) args << v.toString();
        return args;
    }
};

}  // namespace

// Follows one creation through all its traces: folder, desktop entry, browser opening, saved
// entry, table row and group list.
TEST_F(LegacyAccounts, CreationWritesFolderShortcutPortAndEntry) {
    write(dir / "ini" / "config.json", TWO_ACCOUNTS);
    AccountsMain window;
    // Leaves 9995 and 9997 free, and the higher one is expected below. The saved ports are mixed,
    // 9998 as a number and 9996 as text, and both forms have to count as taken.
    window.port_list = {9995, 9996, 9997, 9998, 9999};  // 9999, 9998 and 9996 belong to saved accounts
    // Legal as a Linux folder name, yet full of characters that Exec treats specially: quotes, a
    // dollar sign, backticks and a percent code. Its tail would become a browser switch of its own
    // if the quoting broke at a blank.
    const QString nick = QStringLiteral("李 \"二\" $HOME `x` %u --remote-debugging-port=1");
    window.lineEdit->setText(nick);
    window.lineEdit_2->setText("新组");
    window.pushButton_10->click();

    const fs::path profile = dir / "快手账号目录" / nick.toStdString();
    EXPECT_TRUE(fs::is_directory(profile));
    const fs::path shortcut = dir / "快手账号目录" / ("谷歌浏览器" + nick.toStdString() + ".desktop");
    ASSERT_TRUE(fs::exists(shortcut));
    QProcess validate;
    validate.start("desktop-file-validate", {QString::fromStdString(shortcut.string())});
    // Also fails when the validator cannot be started, so the tool has to be installed.
    ASSERT_TRUE(validate.waitForFinished(10000));
    EXPECT_EQ(validate.exitCode(), 0) << validate.readAll().toStdString();
    const QStringList args = exec_arguments(shortcut);
    ASSERT_GE(args.size(), 3);
    // The whole nickname has to come back inside one argument, blanks included.
    EXPECT_EQ(args[1].toStdString(), "--user-data-dir=" + profile.string());
    EXPECT_EQ(args[2], "--no-first-run");
    // filter() matches substrings, so a separate port switch would raise the count to 2.
    EXPECT_EQ(args.filter("--remote-debugging-port").size(), 1);  // only inside the quoted profile argument

    ASSERT_EQ(window.opened.size(), 1u);
    EXPECT_EQ(window.opened[0].second, 9997);
    EXPECT_TRUE(window.port_list_.contains("9997"));
    const auto file = saved();
    const auto& entry = file["账户管理"]["新组"][0];
    EXPECT_EQ(entry["昵称"], nick.toStdString());
    // The saved path is relative and keeps a backslash, although the folder on disk lies under
    // real path separators.
    EXPECT_EQ(entry["账号目录"], "快手账号目录\\" + nick.toStdString());
    // A fresh entry stores the port as a number, unlike an entry written by a rebuild.
    EXPECT_EQ(entry["端口"], 9997);
    EXPECT_EQ(entry["快手号"], "");
    EXPECT_EQ(entry["平台"], "快手");
    ASSERT_EQ(window.tableWidget_3->rowCount(), 4);
    EXPECT_EQ(window.tableWidget_3->item(3, 2)->text(), "9997");
    QStringList groups;
    for (int i = 0; i < window.comboBox_2->count(); ++i) groups << window.comboBox_2->itemText(i);
    EXPECT_EQ(groups, QStringList({"美食组", "旅行组", "新组"}));
    // Adding a group appends it to the list and leaves the selection where it was.
    EXPECT_EQ(window.comboBox_2->currentText(), "美食组");
}

TEST_F(LegacyAccounts, UnsafeOrRepeatedNicknamesAreRefused) {
    write(dir / "ini" / "config.json", TWO_ACCOUNTS);
    AccountsMain window;
    // Covers an empty name, the two directory references, names with a slash, and a nickname
    // already in use.
    for (const char* nick : {"", "..", ".", "../逃出", "a/b", "小王"}) {
        // Messages pile up across rounds, so clearing makes the size check below count this round
        // alone.
        shown.clear();
        window.lineEdit->setText(QString::fromUtf8(nick));
        window.pushButton_10->click();
        ASSERT_EQ(shown.size(), 1u) << nick;
        EXPECT_EQ(shown[0].kind, "warning");
    }
    EXPECT_TRUE(window.opened.empty());
    // This is where the name starting with ../ would land, one level above the profiles folder.
    EXPECT_FALSE(fs::exists(dir / "逃出"));
    EXPECT_EQ(window.tableWidget_3->rowCount(), 3);
}

TEST_F(LegacyAccounts, DeletionKeepsTheOtherAccountsIdsAndNeverFreesAPort) {
    write(dir / "ini" / "config.json", TWO_ACCOUNTS);
    AccountsMain window;
    // Column 8 holds the tick box, column 6 the button that opens the browser and column 7 the one
    // that changes the group.
    qobject_cast<QCheckBox*>(window.tableWidget_3->cellWidget(0, 8))->setChecked(true);
    window.pushButton_13->click();
    const auto file = saved();
    ASSERT_EQ(file["账户管理"]["美食组"].size(), 1u);
    const auto& zhang = file["账户管理"]["美食组"][0];
    EXPECT_EQ(zhang["昵称"], "小张");
    EXPECT_EQ(zhang["快手号"], "ks-zhang");
    EXPECT_EQ(zhang["平台"], "抖音");
    EXPECT_EQ(zhang["端口"], "9998");  // a rebuild writes the cell's text
    EXPECT_EQ(file["账户管理"]["旅行组"][0]["快手号"], "ks-li");
    ASSERT_EQ(window.tableWidget_3->rowCount(), 2);
    // Rows made by the rebuild open their own account.
    qobject_cast<QPushButton*>(window.tableWidget_3->cellWidget(1, 6))->click();
    ASSERT_EQ(window.opened.size(), 1u);
    // The saved path has a backslash, so the slash expected here shows that it was converted
    // before the opening.
    EXPECT_TRUE(window.opened[0].first.endsWith("快手账号目录/小李"));
    EXPECT_EQ(window.opened[0].second, 9996);
    // The deleted account's port is not handed out again.
    window.port_list = {9999};
    window.lineEdit->setText("新号");
    // The one port on offer belonged to the deleted account, so this creation must neither open a
    // browser nor save an entry.
    window.pushButton_10->click();
    EXPECT_EQ(window.opened.size(), 1u);
    // dump() leaves non-ASCII text unescaped by default, so the nickname can be searched for as it
    // stands.
    EXPECT_EQ(saved()["账户管理"].dump().find("新号"), std::string::npos);
    // Nothing ticked: the same accounts in the same order (the port-less row of the failed creation included).
    window.pushButton_13->click();
    const std::string before = read(dir / "ini" / "config.json");
    // Clears the ticks, so the deletion that follows removes nothing and merely rebuilds the file.
    window.pushButton_12->click();
    window.pushButton_13->click();
    EXPECT_EQ(read(dir / "ini" / "config.json"), before);
}

TEST_F(LegacyAccounts, GroupDialogRewritesTheFileConfirmedOrNot) {
    write(dir / "ini" / "config.json", TWO_ACCOUNTS);
    AccountsMain window;
    window.dialog_choice = "旅行组";
    qobject_cast<QPushButton*>(window.tableWidget_3->cellWidget(0, 7))->click();
    EXPECT_EQ(window.tableWidget_3->item(0, 5)->text(), "旅行组");
    EXPECT_EQ(window.tableWidget_3->item(0, 5)->foreground().color(), QColor(Qt::red));
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "成功");
    EXPECT_EQ(shown[0].text, "已将 小王 的状态修改为: 旅行组");
    auto file = saved();
    EXPECT_EQ(file["账户管理"]["旅行组"].size(), 2u);
    // The moved account keeps table row 0, ahead of the group's earlier member in row 2, and the
    // file shows the same order. Its port was saved as a number and is text after the rewrite.
    EXPECT_EQ(file["账户管理"]["旅行组"][0]["端口"], "9999");
    EXPECT_EQ(file["账户管理"]["旅行组"][0]["快手号"], "ks-wang");
    // Moving the last account out of a group removes the group; cancelling still rewrites the file.
    window.dialog_choice = "旅行组";
    qobject_cast<QPushButton*>(window.tableWidget_3->cellWidget(1, 7))->click();
    EXPECT_FALSE(saved()["账户管理"].contains("美食组"));
    // With the file gone, its existence after the cancelled dialog can come only from a new write.
    fs::remove(dir / "ini" / "config.json");
    window.dialog_choice.clear();
    qobject_cast<QPushButton*>(window.tableWidget_3->cellWidget(2, 7))->click();
    EXPECT_TRUE(fs::exists(dir / "ini" / "config.json"));
}

TEST_F(LegacyAccounts, TickingAllAndNone) {
    write(dir / "ini" / "config.json", TWO_ACCOUNTS);
    AccountsMain window;
    window.pushButton_15->click();
    for (int row = 0; row < 3; ++row) EXPECT_TRUE(qobject_cast<QCheckBox*>(window.tableWidget_3->cellWidget(row, 8))->isChecked());
    window.pushButton_12->click();
    for (int row = 0; row < 3; ++row) EXPECT_FALSE(qobject_cast<QCheckBox*>(window.tableWidget_3->cellWidget(row, 8))->isChecked());
}

// The application object has to exist before the first widget and outlive the last one, so it
// spans the whole test run.
int main(int argc, char** argv) {
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
