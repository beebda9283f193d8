// The publishing tabs' account lists and task set-ups: workbooks read back by openpyxl, the dealing rule,
// timed and monitor modes, random image groups, copy workbooks, and the cloud set-up.
#include <QCheckBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include "core/xlsx/workbook.h"
#include "legacy/main_window.h"
#include "tests/legacy/legacy_window_fixture.h"

namespace fs = std::filesystem;
using qv::legacy::Main;

namespace {

// 甲组 stands before 丙组 although its code point is higher, so the expected group order only holds if
// the loader keeps the order of the file instead of sorting the keys. The raw string leaves the
// doubled backslashes for the JSON parser, which turns each pair into one.
const char* const THREE_ACCOUNTS =
    R"({"账户管理": {"甲组": [{"昵称": "甲", "账号目录": "快手账号目录\\甲", "端口": 9999, "快手号": "", "平台": "快手", "账号组": "甲组"},
                             {"昵称": "乙", "账号目录": "快手账号目录\\乙", "端口": 9998, "快手号": "", "平台": "快手", "账号组": "甲组"}],
                    "丙组": [{"昵称": "丙", "账号目录": "快手账号目录\\丙", "端口": 9997, "快手号": "", "平台": "快手", "账号组": "丙组"}]}})";

// Answers folder and file dialogs with what the test chose.
class PathPrompter : public qv::testing::RecordingPrompter {
public:
    using RecordingPrompter::RecordingPrompter;
    QString folder, file;
    // Returns whatever the test stored last, so the field has to be set before the click that
    // opens the dialog.
    QString existing_directory(QWidget*, const QString&, const QString&) override { return folder; }
    QString open_file(QWidget*, const QString&, const QString&, const QString&) override { return file; }
};

class LegacyWorkbooks : public qv::testing::LegacyWindowFixture {
protected:
    // The base set-up comes first because the prompter and the config path use its members. The
    // raw pointer is taken before the move, since ownership then passes to set_prompter, which
    // hands back the previous prompter for TearDown. The accounts are on disk before a test builds
    // its window.
    void SetUp() override {
        LegacyWindowFixture::SetUp();
        auto p = std::make_unique<PathPrompter>(&shown, &answers);
        paths = p.get();
        saved_prompter = qv::set_prompter(std::move(p));
        write(dir / "ini" / "config.json", THREE_ACCOUNTS);
    }
    // Puts the earlier prompter back while the base fixture is still set up, as PathPrompter holds
    // pointers to `shown` and `answers`. `paths` must not be used after this.
    void TearDown() override {
        qv::set_prompter(std::move(saved_prompter));
        LegacyWindowFixture::TearDown();
    }
    // Every row of a workbook's active sheet, as openpyxl reads it.
    QJsonArray rows_of(const fs::path& book) {
        QProcess python;
        // json.dumps escapes non-ASCII text, so the output doesn't depend on the console's
        // encoding. default=str turns dates into text, while numbers stay JSON numbers and empty
        // cells become null.
        python.start("/usr/bin/python3", {"-c",
                                 "import json,sys,openpyxl\n"
                                 "ws=openpyxl.load_workbook(sys.argv[1]).active\n"
                                 "print(json.dumps([[c for c in r] for r in ws.iter_rows(values_only=True)],default=str))",
                                 QString::fromStdString(book.string())});
        python.waitForFinished(20000);
        const QByteArray out = python.readAllStandardOutput();
        EXPECT_EQ(python.exitCode(), 0) << python.readAllStandardError().toStdString();
        return QJsonDocument::fromJson(out).array();
    }
    // Writes one-byte files numbered from 1 and padded to two digits, so that f02 sorts before f10
    // and the name order equals the number order up to 99.
    fs::path make_files(const std::string& folder, int count, const std::string& prefix) {
        const fs::path f = dir / folder;
        fs::create_directories(f);
        for (int i = 1; i <= count; ++i) write(f / (prefix + (i < 10 ? "0" : "") + std::to_string(i) + ".mp4"), "x");
        return f;
    }
    // Loads all accounts into the local list, picks the material root and ticks its sub-folder `pick`.
    void prepare_local(Main& w, const fs::path& root, int pick) {
        // Order matters: the first click fills the group box, the second lists the accounts of the
        // chosen group, and the folder answer must be in place before pushButton_35 asks for it.
        // `pick` is a row of tableWidget_8, which exists only after that.
        w.pushButton_22->click();
        w.pushButton_23->click();
        paths->folder = QString::fromStdString(root.string());
        w.pushButton_35->click();
        qobject_cast<QCheckBox*>(w.tableWidget_8->cellWidget(pick, 2))->setChecked(true);
    }
    bool run_set_up(Main& w, QPushButton* button, QTextBrowser* pane, int accounts) {
        button->click();
        // Waits until the pane holds exactly one success text per account. Earlier text counts
        // too, so a test that runs a second set-up must clear the pane first, or the old lines
        // would satisfy the wait at once.
        return wait_for([&] { return pane->toPlainText().count("设置成功") == accounts; }, 20000);
    }
    static QStringList column(const QJsonArray& rows, int c) {
        QStringList out;
        // Starts at 1 to skip the header row. Going through QVariant makes a numeric 42 read as
        // "42" and an empty cell as "".
        for (int r = 1; r < rows.size(); ++r) out << rows[r].toArray()[c].toVariant().toString();
        return out;
    }
    PathPrompter* paths = nullptr;
    std::unique_ptr<qv::Prompter> saved_prompter;
};

}  // namespace

TEST_F(LegacyWorkbooks, AccountListsLoadTickAndRemove) {
    Main w;
    w.pushButton_22->click();
    QStringList groups;
    for (int i = 0; i < w.comboBox->count(); ++i) groups << w.comboBox->itemText(i);
    EXPECT_EQ(groups, QStringList({"全部", "甲组", "丙组"}));
    w.comboBox->setCurrentText("丙组");
    // Listing 丙组 first puts 丙 in row 0, so the later load of all groups appends 甲 as row 1 and 乙
    // as row 2.
    w.pushButton_23->click();
    ASSERT_EQ(w.tableWidget_5->rowCount(), 1);
    w.comboBox->setCurrentText("全部");
    w.pushButton_23->click();  // 丙 is already listed: skipped
    ASSERT_EQ(w.tableWidget_5->rowCount(), 3);
    EXPECT_EQ(w.tableWidget_5->item(1, 0)->text(), "甲");
    EXPECT_TRUE(qobject_cast<QCheckBox*>(w.tableWidget_5->cellWidget(2, 2))->isChecked());
    // This clears the ticks that loading set. Only 甲, ticked again by hand, is then removed, and 乙
    // moves up to row 1.
    w.pushButton_21->click();
    qobject_cast<QCheckBox*>(w.tableWidget_5->cellWidget(1, 2))->setChecked(true);
    w.pushButton_19->click();
    ASSERT_EQ(w.tableWidget_5->rowCount(), 2);
    EXPECT_EQ(w.tableWidget_5->item(1, 0)->text(), "乙");
    // Ticks every remaining row, so the same remove button now empties the list.
    w.pushButton_20->click();
    w.pushButton_19->click();
    EXPECT_EQ(w.tableWidget_5->rowCount(), 0);
}

TEST_F(LegacyWorkbooks, LocalSetUpDealsMaterialAndCaptionsAcrossAccounts) {
    const fs::path root = dir / "素材";
    make_files("素材/a", 10, "f");
    make_files("素材/封面", 2, "c");
    // A copy workbook: three captions (one a number) and two topics, row 1 being data.
    qv::xlsx::Workbook copy = qv::xlsx::Workbook::create();
    copy.active_sheet().set_value(1, 1, std::string("文案一"));
    // Stored as an integer, not text, to check further down that the cell type survives the copy
    // into the task workbook.
    copy.active_sheet().set_value(2, 1, std::int64_t{42});
    copy.active_sheet().set_value(3, 1, std::string("文案三"));
    copy.active_sheet().set_value(1, 2, std::string("#话题一"));
    copy.active_sheet().set_value(2, 2, std::string("话题二"));
    copy.save(dir / "文案.xlsx");
    Main w;
    // Row 0 is the folder "a"; the cover folder under the same root stays unticked.
    prepare_local(w, root, 0);
    w.lineEdit_18->setText(QString::fromStdString((dir / "文案.xlsx").string()));
    w.lineEdit_16->setText(QString::fromStdString((root / "封面").string()));
    w.checkBox_3->setChecked(true);  // music, custom search off: "random"
    w.checkBox_10->setChecked(true);
    w.comboBox_7->setCurrentIndex(3);
    ASSERT_TRUE(run_set_up(w, w.pushButton_41, w.textBrowser_2, 3));
    EXPECT_EQ(w.tableWidget_5->item(0, 1)->text(), "已分配");

    const QStringList order{"甲", "乙", "丙"};  // the list's order after loading "全部" (group by group)
    QStringList all_b, all_c;
    for (int a = 0; a < 3; ++a) {
        const QJsonArray rows = rows_of(dir / "任务表格目录" / (order[a].toStdString() + ".xlsx"));
        ASSERT_EQ(rows.size(), 5) << a;  // header + 4 rows (10 files over 3 accounts)
        EXPECT_EQ(rows[0].toArray()[0].toString(), "快手昵称");
        EXPECT_EQ(rows[0].toArray()[12].toString(), "发布时间");
        for (const QString& v : column(rows, 0)) EXPECT_EQ(v, order[a]);
        all_b += column(rows, 1);
        all_c += column(rows, 2);
        EXPECT_EQ(column(rows, 6), QStringList({"random", "random", "random", "random"}));
        EXPECT_EQ(column(rows, 10)[0], "素材来源于网络");
        EXPECT_EQ(column(rows, 12)[3], "立即发布");
        // The horizontal-cover folder lands in the PK column.
        EXPECT_TRUE(column(rows, 5)[0].contains("封面/c0"));
        EXPECT_EQ(column(rows, 4)[0], "");
        if (a == 0) EXPECT_TRUE(rows[2].toArray()[2].isDouble());  // a number stays a number (row 2: caption 2)
    }
    QStringList expected_b;
    // Ten files over three accounts round up to 4 rows each, 12 in all: 甲 gets files 1-4, 乙 5-8,
    // and 丙 9, 10 and then 1 and 2 again.
    for (int i : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 1, 2}) {
        expected_b << QString::fromStdString((root / "a" / ((i < 10 ? "f0" : "f") + std::to_string(i) + ".mp4")).string());
    }
    EXPECT_EQ(all_b, expected_b);
    QStringList expected_c;
    // Captions run on across accounts instead of restarting: 甲 ends on caption 1, so 乙 begins with
    // caption 2, the number 42.
    for (int i = 0; i < 12; ++i) expected_c << QStringList({"文案一", "42", "文案三"})[i % 3];
    EXPECT_EQ(all_c, expected_c);
}

TEST_F(LegacyWorkbooks, TimedMonitorAndEmptyMaterial) {
    const fs::path root = dir / "素材";
    make_files("素材/a", 3, "f");
    fs::create_directories(root / "空");
    Main w;
    prepare_local(w, root, 0);
    w.radioButton_25->click();
    w.lineEdit_23->setText("20");
    ASSERT_TRUE(run_set_up(w, w.pushButton_41, w.textBrowser_2, 3));
    // Three files over three accounts give one row each. 丙 is third in the list yet still gets the
    // start time, not one 40 minutes later.
    EXPECT_EQ(column(rows_of(dir / "任务表格目录" / "丙.xlsx"), 12), QStringList({"2026-01-31 12:00:00"}));

    w.textBrowser_2->clear();
    w.radioButton_27->click();
    ASSERT_TRUE(run_set_up(w, w.pushButton_41, w.textBrowser_2, 3));
    auto rows = rows_of(dir / "任务表格目录" / "甲.xlsx");
    // Monitor mode writes a single row naming the folder itself rather than its files.
    EXPECT_EQ(column(rows, 1), QStringList({QString::fromStdString((root / "a").string())}));
    EXPECT_EQ(column(rows, 12), QStringList({"监控发布"}));

    w.textBrowser_2->clear();
    w.radioButton_26->click();
    qobject_cast<QCheckBox*>(w.tableWidget_8->cellWidget(1, 2))->setChecked(true);  // the empty folder, ticked last
    // Folder "a" is still ticked, yet the empty one decides the result: one row with a blank
    // material cell, not a workbook without rows.
    ASSERT_TRUE(run_set_up(w, w.pushButton_41, w.textBrowser_2, 3));
    rows = rows_of(dir / "任务表格目录" / "乙.xlsx");
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(column(rows, 1), QStringList({""}));

    // Two accounts with a 20-minute step over 3 files: each account starts at the start.
    w.textBrowser_2->clear();
    qobject_cast<QCheckBox*>(w.tableWidget_8->cellWidget(1, 2))->setChecked(false);
    // Without 丙, three files over two accounts round up to 2 rows each, and the step of 20 is
    // still in the field from the first run.
    qobject_cast<QCheckBox*>(w.tableWidget_5->cellWidget(2, 2))->setChecked(false);
    w.radioButton_25->click();
    ASSERT_TRUE(run_set_up(w, w.pushButton_41, w.textBrowser_2, 2));
    EXPECT_EQ(column(rows_of(dir / "任务表格目录" / "甲.xlsx"), 12),
              QStringList({"2026-01-31 12:00:00", "2026-01-31 12:20:00"}));
}

TEST_F(LegacyWorkbooks, RandomImageGroups) {
    const fs::path root = dir / "图片";
    make_files("图片/a", 7, "p");
    Main w;
    prepare_local(w, root, 0);
    w.radioButton_3->click();
    // The blanks around the range check that it is trimmed before being read.
    w.lineEdit_5->setText(" 2-3 ");
    ASSERT_TRUE(run_set_up(w, w.pushButton_41, w.textBrowser_2, 3));
    int total = 0, groups = 0;
    for (const auto& entry : fs::directory_iterator(root / "a")) {
        if (!entry.is_directory()) continue;
        ++groups;
        const int n = std::distance(fs::directory_iterator(entry.path()), fs::directory_iterator());
        total += n;
        // Only the upper bound is checked for each group, because a remainder may fall below 2, as
        // in 3 + 3 + 1.
        EXPECT_LE(n, 3);
    }
    EXPECT_EQ(total, 7);
    // Two groups of at most 3 hold 6 files, so 7 files need at least three.
    EXPECT_GE(groups, 3);
    const auto rows = rows_of(dir / "任务表格目录" / "甲.xlsx");
    EXPECT_TRUE(column(rows, 1)[0].endsWith("/a/0"));
}

TEST_F(LegacyWorkbooks, FailuresEndTheSetUpOnTheOtherPane) {
    Main w;
    w.pushButton_41->click();  // no ticked account
    // The error goes to textBrowser, while a successful local set-up reports to textBrowser_2.
    // Waiting for it first makes the checks below look at a finished run.
    ASSERT_TRUE(wait_for([&] { return w.textBrowser->toPlainText().contains("error line:"); }));
    EXPECT_TRUE(w.textBrowser->toPlainText().contains("没有勾选账号"));
    EXPECT_TRUE(w.textBrowser_2->toPlainText().isEmpty());
    EXPECT_TRUE(fs::is_empty(dir / "任务表格目录"));
}

TEST_F(LegacyWorkbooks, CloudSetUpWritesTheTaskFolderInEveryRow) {
    Main w;
    w.pushButton_33->click();
    w.comboBox_3->setCurrentText("甲组");
    w.pushButton_34->click();
    w.tableWidget_7->setRowCount(1);
    // The table takes ownership of its items and of the cell widget, so the test doesn't delete
    // them.
    w.tableWidget_7->setItem(0, 0, new QTableWidgetItem("任务A"));
    w.tableWidget_7->setItem(0, 1, new QTableWidgetItem("5"));
    auto* tick = new QCheckBox;
    tick->setChecked(true);
    w.tableWidget_7->setCellWidget(0, 4, tick);
    w.checkBox_7->setChecked(true);
    w.textEdit_6->setPlainText("  统一文案  ");
    ASSERT_TRUE(run_set_up(w, w.pushButton_52, w.textBrowser, 2));
    EXPECT_EQ(w.tableWidget_6->item(1, 1)->text(), "已分配");
    const auto rows = rows_of(dir / "任务表格目录" / "乙.xlsx");
    // A count of 5 over two accounts rounds up to 3 rows each, plus the header.
    ASSERT_EQ(rows.size(), 4);
    const QString folder = QString::fromStdString((dir / "云端视频" / "任务A").string());
    EXPECT_EQ(column(rows, 1), QStringList({folder, folder, folder}));
    EXPECT_EQ(column(rows, 2), QStringList({"统一文案", "统一文案", "统一文案"}));
    EXPECT_EQ(column(rows, 12), QStringList({"立即发布", "立即发布", "立即发布"}));
}

int main(int argc, char** argv) {
    // Widgets need a live QApplication, so it is created before any test runs and outlasts them
    // all. It also removes the arguments Qt recognises before GoogleTest reads the rest.
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
