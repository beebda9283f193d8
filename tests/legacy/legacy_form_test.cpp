// The legacy form offscreen: object names, classes, texts, default choices and ranges, and the automation's
// view of the widgets.
#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QStatusBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTextEdit>

#include "legacy/main_window.h"
#include "tests/legacy/legacy_window_fixture.h"

using qv::legacy::Main;

namespace {

// Pins down the window as the rest of the program relies on it: object names, classes, geometry,
// captions, default choices and ranges, and what the automation interface reads from the widgets.
// A lookup helper searches by class and object name together, and a second one reads the caption
// of several widget classes, so most checks are loops over tables of names and expected values.
// Each test builds its own window, so the clicks of one cannot reach another. The tests here save
// no accounts first, which is why tables and group lists are expected to be empty.
class LegacyForm : public qv::testing::LegacyWindowFixture {};

// A miss records a failure but does not stop the test, and null comes back; the loops over texts
// and radio buttons therefore check the pointer before using it.
template <typename W>
W* find(QWidget& window, const char* name) {
    // Searches all levels below the window, so a widget is found whatever page or group box holds
    // it. Asking for QWidget accepts any class.
    auto* widget = window.findChild<W*>(QString::fromLatin1(name));
    EXPECT_NE(widget, nullptr) << name;
    return widget;
}

// QAbstractButton covers push buttons, radio buttons and check boxes in one cast. A group box has
// a title instead of a text, and a widget of another class gives an empty string.
QString text_of(QWidget* w) {
    if (auto* b = qobject_cast<QAbstractButton*>(w)) return b->text();
    if (auto* l = qobject_cast<QLabel*>(w)) return l->text();
    if (auto* g = qobject_cast<QGroupBox*>(w)) return g->title();
    if (auto* e = qobject_cast<QLineEdit*>(w)) return e->text();
    return {};
}

}  // namespace

// Geometry is relative to each widget's parent, so moving a container leaves the numbers of its
// children unchanged.
TEST_F(LegacyForm, FrameAndPages) {
    Main window;
    EXPECT_EQ(window.objectName(), "MainWindow");
    EXPECT_EQ(window.windowTitle(), "Fernwick V2.0.1");
    EXPECT_EQ(window.size(), QSize(1250, 853));
    // Minimum and maximum share the height 853, so the window can be resized in width alone, from
    // 1135 to 1800.
    EXPECT_EQ(window.minimumSize(), QSize(1135, 853));
    EXPECT_EQ(window.maximumSize(), QSize(1800, 853));
    // menuBar() creates an empty bar when there is none, so the object name is what shows that the
    // form made its own.
    EXPECT_EQ(window.menuBar()->objectName(), "menubar");
    // Searched for with findChild because statusBar() would create the very bar whose absence is
    // checked.
    EXPECT_EQ(window.findChild<QStatusBar*>(), nullptr);
    auto* tabs = find<QTabWidget>(window, "tabWidget");
    // Stops the test on a wrong count, since the loop below indexes four pages.
    ASSERT_EQ(tabs->count(), 4);
    // The object names do not follow the tab order, tab_3 coming before tab_2, so each position is
    // checked with its name and its caption.
    const char* pages[][2] = {{"tab", "云"}, {"tab_3", "本地"}, {"tab_2", "账户管理"}, {"tab_6", "页"}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(tabs->widget(i)->objectName(), pages[i][0]);
        EXPECT_EQ(tabs->tabText(i), QString::fromUtf8(pages[i][1]));
    }
    EXPECT_EQ(tabs->geometry(), QRect(240, 90, 1011, 751));
    // The negative y is intended: the frame begins 40 pixels above the top of its parent.
    EXPECT_EQ(find<QWidget>(window, "frame")->geometry(), QRect(0, -40, 241, 891));
    EXPECT_EQ(find<QWidget>(window, "label_2")->geometry(), QRect(240, 0, 751, 111));
    EXPECT_EQ(find<QWidget>(window, "tableWidget_3")->geometry(), QRect(10, 90, 961, 401));
    EXPECT_EQ(find<QWidget>(window, "lineEdit")->geometry(), QRect(320, 28, 341, 31));
    EXPECT_EQ(find<QWidget>(window, "groupBox_10")->geometry(), QRect(510, 510, 491, 201));
    EXPECT_EQ(find<QWidget>(window, "textBrowser")->geometry(), QRect(20, 140, 451, 51));
    // The banner lies above the page stack's tab bar.
    QWidget* central = window.centralWidget();
    // Among siblings, the later child is painted on top. The banner covers y 0 to 110 and the
    // pages start at y 90, so they share 21 pixel rows, and the reverse order would hide the lower
    // part of the banner.
    EXPECT_GT(central->children().indexOf(find<QWidget>(window, "label_2")),
              central->children().indexOf(tabs));
}

// Captions matter beyond their looks: tests of the other tabs find dialog buttons and detect the
// end of a run by them.
TEST_F(LegacyForm, TextsOfTheNamedWidgets) {
    Main window;
    const char* table[][2] = {
        {"pushButton", "账户管理"}, {"pushButton_28", "本地发布设置"}, {"pushButton_29", "云发布设置"},
        {"pushButton_36", "发布记录"}, {"pushButton_10", "确定创建"}, {"pushButton_14", "打开账号目录"},
        {"pushButton_15", "全选"}, {"pushButton_12", "取消全选"}, {"pushButton_13", "删除"},
        {"label_6", "快手"}, {"label_9", "插图"}, {"label_5", "创建账号"}, {"label_7", "快手昵称"}, {"label_8", "选择分组"},
        {"radioButton", "视频"}, {"radioButton_2", "自定义图文"}, {"radioButton_3", "随机图文"}, {"radioButton_24", "全景"},
        {"radioButton_26", "立即发布"}, {"radioButton_25", "定时发布"}, {"radioButton_27", "监控发布"},
        {"radioButton_36", "顺序发布"}, {"radioButton_37", "间隔发布"}, {"radioButton_28", "发布后删除本地文件"},
        {"radioButton_9", "随机间隔"}, {"radioButton_8", "固定间隔"}, {"radioButton_23", "随机热门榜"},
        {"radioButton_42", "自定义搜索"}, {"checkBox", "统一文案"}, {"checkBox_2", "统一话题"}, {"checkBox_3", "添加音乐"},
        {"checkBox_4", "作者服务"}, {"checkBox_9", "添加位置"}, {"checkBox_10", "作者声明"},
        {"pushButton_35", "选择"}, {"pushButton_18", "打开"}, {"pushButton_19", "清空加载的账号"},
        {"pushButton_22", "加载分组名称"}, {"pushButton_23", "加载分组账号"}, {"pushButton_40", "选择总表"},
        {"pushButton_41", "确定设置"}, {"pushButton_42", "开始任务"}, {"pushButton_43", "暂停任务"},
        {"pushButton_44", "停止任务"}, {"label_4", "基础设置"}, {"label_13", "本地视频内容"}, {"label_40", "任务参数"},
        {"label_31", "（仅定时发布模式使用）"}, {"groupBox_9", "账号列表"}, {"groupBox_10", "发布设置"},
        {"radioButton_4", "视频"}, {"radioButton_6", "自定义图文"}, {"radioButton_5", "随机图文"},
        {"radioButton_47", "立即发布"}, {"radioButton_46", "定时发布"}, {"radioButton_50", "顺序发布"},
        {"radioButton_51", "间隔发布"}, {"radioButton_53", "重复下载"}, {"radioButton_52", "发布后删除本地文件"},
        {"radioButton_12", "随机间隔"}, {"radioButton_11", "固定间隔"}, {"radioButton_33", "随机热门榜"},
        {"radioButton_43", "自定义搜索"}, {"pushButton_27", "加载云端视频目录"}, {"pushButton_45", "下载云端视频"},
        {"pushButton_51", "选择总表"}, {"pushButton_52", "确定设置"}, {"pushButton_53", "开始任务"},
        {"pushButton_54", "暂停任务"}, {"pushButton_55", "停止任务"}, {"label_15", "云视频内容"},
        {"label_52", "每个任务下载"}, {"label_53", "每个账号发布"}, {"groupBox_3", "操作"},
        {"pushButton_5", "重新发布（仅未成功的）"}, {"pushButton_6", "清空"},
    };
    for (const auto& row : table) {
        QWidget* w = find<QWidget>(window, row[0]);
        // Prints the object name on a mismatch, since all the rows share this one check.
        if (w) EXPECT_EQ(text_of(w), QString::fromUtf8(row[1])) << row[0];
    }
    // Placeholders need a table of their own, because text_of() reads a line edit's content and
    // not its hint.
    const char* placeholders[][2] = {
        {"lineEdit_2", "输入新建分组"}, {"lineEdit_5", "如：1-5"}, {"lineEdit_23", "例如输入：20"},
        {"lineEdit_29", "例如2表示一个账号发布2个切换"}, {"lineEdit_26", "例如输入10-30,表示10-30秒随机"},
        {"lineEdit_25", "例如输入20,表示20秒间隔"}, {"lineEdit_8", "链接"}, {"lineEdit_9", "地址"},
        {"lineEdit_15", "D://美食/烧烤视频文件夹"}, {"lineEdit_16", "D://工作文档专用、Velmora发布软件/封面/横面"},
        {"lineEdit_31", "例如输入10-30,表示10-30秒随机"}, {"lineEdit_20", "D://工作文档专用、Velmora发布软件/封面/横面"},
    };
    for (const auto& row : placeholders) {
        if (auto* e = find<QLineEdit>(window, row[0])) EXPECT_EQ(e->placeholderText(), QString::fromUtf8(row[1])) << row[0];
    }
    EXPECT_EQ(find<QTextEdit>(window, "textEdit_4")->placeholderText(), "一行一个");
    // The two trailing blanks belong to the expected text, which differs in them from the hint of
    // textEdit_4.
    EXPECT_EQ(find<QTextEdit>(window, "textEdit_5")->placeholderText(), "一行一个  ");
    // The length of each list is also the expected column count, so a new column has to be added
    // here as well.
    const std::pair<const char*, QStringList> headers[] = {
        {"tableWidget_3", {"昵称", "账号目录", "端口", "快手号", "平台", "账号组", "操作", "操作", "选择"}},
        {"tableWidget_8", {"视频/封面文件夹", "可用数量", "选择"}},
        {"tableWidget_5", {"昵称", "分配状态", "选择"}},
        {"tableWidget_7", {"任务列表", "视频任务数量", "可用数量", "已下载数量", "选择"}},
        {"tableWidget_6", {"昵称", "绑定云视频任务", "选择"}},
        {"tableWidget", {"发布账号", "任务信息", "发布状态", "发布类型", "发布时间"}},
    };
    for (const auto& [name, labels] : headers) {
        auto* table_widget = find<QTableWidget>(window, name);
        // Has to stop the test on a mismatch: horizontalHeaderItem() returns null for a column
        // that does not exist, and the loop dereferences it.
        ASSERT_EQ(table_widget->columnCount(), labels.size()) << name;
        for (int c = 0; c < labels.size(); ++c) EXPECT_EQ(table_widget->horizontalHeaderItem(c)->text(), labels[c]);
        EXPECT_EQ(table_widget->rowCount(), 0) << name;
    }
}

// Checks the state after construction first and then clicks, because the clicks change what the
// first part reads.
TEST_F(LegacyForm, ChoicesAndRangesAtStart) {
    Main window;
    // After the start-up clicks: which radio buttons are on.
    const std::pair<const char*, bool> radios[] = {
        {"radioButton", true},     {"radioButton_2", false},  {"radioButton_3", false},  {"radioButton_24", false},
        {"radioButton_26", true},  {"radioButton_25", false}, {"radioButton_27", false}, {"radioButton_36", true},
        {"radioButton_37", false}, {"radioButton_28", true},  {"radioButton_9", true},   {"radioButton_8", false},
        {"radioButton_23", true},  {"radioButton_42", false}, {"radioButton_4", true},   {"radioButton_6", false},
        {"radioButton_5", false},  {"radioButton_47", true},  {"radioButton_46", false}, {"radioButton_50", true},
        {"radioButton_51", false}, {"radioButton_53", false}, {"radioButton_52", true},  {"radioButton_12", true},
        {"radioButton_11", false}, {"radioButton_33", true},  {"radioButton_43", true},
    };
    // Equals the number of rows in the table above, so a radio button added to the form without a
    // row there fails here.
    EXPECT_EQ(window.findChildren<QRadioButton*>().size(), 27);
    for (const auto& [name, on] : radios) {
        if (auto* r = find<QRadioButton>(window, name)) EXPECT_EQ(r->isChecked(), on) << name;
    }
    // Exclusive groups act as groups: "重复下载" and "发布后删除本地文件" switch each other off.
    window.radioButton_53->click();
    // A click on one button alone has to clear the other, which shows that the two share an
    // exclusive group.
    EXPECT_FALSE(window.radioButton_52->isChecked());
    window.radioButton_52->click();
    EXPECT_FALSE(window.radioButton_53->isChecked());
    window.radioButton_25->click();
    EXPECT_FALSE(window.radioButton_26->isChecked());
    // The two music sources switch by themselves.
    window.radioButton_42->click();
    // Still on after the other source was clicked, so both can be on at once, which an exclusive
    // group would not allow.
    EXPECT_TRUE(window.radioButton_23->isChecked());
    EXPECT_TRUE(window.radioButton_42->isChecked());
    // This one starts switched on, so the click turns it off. In an exclusive group, a click on
    // the checked button would leave it on.
    window.radioButton_43->click();
    EXPECT_FALSE(window.radioButton_43->isChecked());
    EXPECT_TRUE(window.radioButton_33->isChecked());
    // The operator can switch deleting after publishing off, and on again.
    window.radioButton_28->click();
    // Being able to clear it by a click means that it stands outside any exclusive group.
    EXPECT_FALSE(window.radioButton_28->isChecked());
    window.radioButton_28->click();
    EXPECT_TRUE(window.radioButton_28->isChecked());

    const QStringList one_to_six{"1", "2", "3", "4", "5", "6"};
    // Both boxes have to offer the same numbers in the same order, because whole lists are
    // compared.
    for (QComboBox* box : {window.comboBox_4, window.comboBox_5}) {
        QStringList items;
        for (int i = 0; i < box->count(); ++i) items << box->itemText(i);
        EXPECT_EQ(items, one_to_six);
        EXPECT_EQ(box->currentText(), "1");
    }
    const QStringList declarations{"内容为AI生成", "演绎情节，仅供娱乐", "个人观点，仅供参考", "素材来源于网络"};
    const QStringList mounts{"关联小程序", "关联商品", "关联推广任务", "关联变现任务"};
    // Each list of choices is expected in two boxes, so a changed text has to be changed in both.
    // The box's object name in the message tells which one differs.
    for (auto [box, expected] : {std::pair{window.comboBox_7, declarations}, std::pair{window.comboBox_9, declarations},
                                 std::pair{window.comboBox_6, mounts}, std::pair{window.comboBox_8, mounts}}) {
        QStringList items;
        for (int i = 0; i < box->count(); ++i) items << box->itemText(i);
        EXPECT_EQ(items, expected) << box->objectName().toStdString();
    }
    // With no saved accounts, the prompt is the single entry.
    EXPECT_EQ(window.comboBox_2->count(), 1);
    EXPECT_EQ(window.comboBox_2->itemText(0), "下拉选择分组");
    // Unlike comboBox_2, these two start without even a prompt entry.
    EXPECT_EQ(window.comboBox->count(), 0);
    EXPECT_EQ(window.comboBox_3->count(), 0);
    for (QDateTimeEdit* edit : {window.dateTimeEdit_3, window.dateTimeEdit_4}) {
        // The start value is a fixed date and time and does not follow the current day.
        EXPECT_EQ(edit->dateTime(), QDateTime(QDate(2026, 1, 31), QTime(12, 0, 0)));
        // Differs from Qt's own default minimum of 14 September 1752, so the form has to set it
        // explicitly.
        EXPECT_EQ(edit->minimumDate(), QDate(1754, 9, 14));
        EXPECT_TRUE(edit->calendarPopup());
    }
}

// Changes the widgets by clicks and typed text and reads them back through the interface, so a
// getter bound to the wrong widget shows up.
TEST_F(LegacyForm, TheAutomationReadsWhatTheWidgetsHold) {
    Main window;
    // Calls go through the base interface, as the automation makes them, and not through the
    // window's own members.
    qv::AutomationHost& host = window;
    EXPECT_TRUE(host.radioButton_checked());
    EXPECT_FALSE(host.radioButton_2_checked());
    EXPECT_TRUE(host.radioButton_4_checked());
    EXPECT_FALSE(host.radioButton_6_checked());
    // Choosing the second kind has to switch the first off as well, so both getters are checked
    // afterwards.
    window.radioButton_2->click();
    window.radioButton_6->click();  // also switches every post to timed publishing, as the automation reads it
    window.textEdit->setPlainText("歌一\n歌二");
    EXPECT_FALSE(host.radioButton_checked());
    EXPECT_TRUE(host.radioButton_2_checked());
    EXPECT_FALSE(host.radioButton_4_checked());
    EXPECT_TRUE(host.radioButton_6_checked());
    // The line break has to survive, since it is what separates one entry from the next.
    EXPECT_EQ(host.textEdit_text(), "歌一\n歌二");
    // Set directly instead of by a button, so that the getter alone is tested, without a run
    // behind it.
    window.break_flag_ = qv::BREAK_FLAG_PAUSE;
    EXPECT_EQ(host.break_flag(), qv::BREAK_FLAG_PAUSE);
    // Automation lines go to the cloud pane, whichever tab started the run.
    host.emit_txt("【小王】 发布内容-1");
    // Gives a queued line the chance to reach the pane; no event loop is running here that would
    // do it.
    QApplication::processEvents();
    // Compares the end alone, because the pane may already hold earlier lines.
    EXPECT_TRUE(window.textBrowser->toPlainText().endsWith("【小王】 发布内容-1"));
    EXPECT_TRUE(window.textBrowser_2->toPlainText().isEmpty());
}

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    // Non-zero when a test failed, which is how a test runner learns of it.
    return RUN_ALL_TESTS();
}
