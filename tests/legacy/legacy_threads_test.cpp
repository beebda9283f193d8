// The legacy window's thread plumbing: signals from run threads reach the widgets in order, run threads read
// controls while the GUI thread edits them under the window mutex without deadlock, and every started thread
// is joined before the window goes.
#include <QTimer>

#include <atomic>
#include <thread>

#include "legacy/main_window.h"
#include "tests/legacy/legacy_window_fixture.h"

using qv::legacy::Main;

namespace {

class LegacyThreads : public qv::testing::LegacyWindowFixture {};

// A window whose local run is a test body.
class ScriptedMain : public Main {
public:
    std::function<void(ScriptedMain&)> body;
    std::atomic<int> finished{0};

protected:
    void work() override {
        if (body) body(*this);
        finished.fetch_add(1);
    }
};

}  // namespace

TEST_F(LegacyThreads, CellsAndLinesFromARunThread) {
    ScriptedMain window;
    window.tableWidget_5->setRowCount(2);
    window.body = [](ScriptedMain& w) {
        for (int i = 0; i < 50; ++i) emit w.ms->txt2(QString::number(i));
        emit w.ms->data5(qv::legacy::cell(1, 1, "已分配"));
        emit w.ms->data5(qv::legacy::cell(0, 0, 3));
        emit w.ms->data5(qv::legacy::cell(2, 0, "outside"));  // no such row: nothing changes
        emit w.ms->data5(qv::legacy::cell(0, 3, "outside"));  // no such column
        const int row = w.take_record_row();
        emit w.ms->data(qv::legacy::cell(row, 2, "成功"));
    };
    window.thread_work();
    ASSERT_TRUE(wait_for([&] { return window.finished == 1 && window.tableWidget->item(0, 2) != nullptr; }));
    QApplication::processEvents();
    QStringList expected;
    for (int i = 0; i < 50; ++i) expected << QString::number(i);
    EXPECT_EQ(window.textBrowser_2->toPlainText().split('\n'), expected);
    EXPECT_EQ(window.tableWidget_5->item(1, 1)->text(), "已分配");
    EXPECT_EQ(window.tableWidget_5->item(0, 0)->text(), "3");
    EXPECT_EQ(window.tableWidget_5->rowCount(), 2);
    EXPECT_EQ(window.tableWidget->item(0, 2)->text(), "成功");
}

TEST_F(LegacyThreads, ReadsWhileTheGuiEditsUnderTheMutexNeverDeadlock) {
    ScriptedMain window;
    std::atomic<int> rounds{0};
    std::atomic<int> saw_on{0};
    // Two run threads: each round changes the shared bookkeeping under the mutex, then reads the controls the
    // automation reads, outside it.
    window.body = [&](ScriptedMain& w) {
        for (int i = 0; i < 1000; ++i) {
            {
                std::lock_guard lock(w.mutex);
                w.task_pub_num_dic["小王"].push_back(i);
                w.config["本地发布设置"]["线程数量"] = std::to_string(i % 6 + 1);
            }
            saw_on += w.radioButton_6_checked() ? 1 : 0;
            (void)w.textEdit_text();
            (void)w.gui_read([&w] { return w.lineEdit_24->text(); });
            rounds.fetch_add(1);
        }
    };
    window.thread_work();
    window.thread_work();
    // The GUI thread meanwhile edits the same controls and takes the same mutex, as the account handlers do.
    QTimer editor;
    int edits = 0;
    QObject::connect(&editor, &QTimer::timeout, [&] {
        std::lock_guard lock(window.mutex);
        window.radioButton_6->setChecked(!window.radioButton_6->isChecked());
        window.textEdit->setPlainText(QString::number(edits));
        window.lineEdit_24->setText(QString::number(edits));
        window.nick_name_dic["小王"] = {{"昵称", "小王"}, {"端口", edits}};
        ++edits;
    });
    editor.start(0);
    ASSERT_TRUE(wait_for([&] { return window.finished == 2; }, 60000)) << "rounds done: " << rounds.load();
    editor.stop();
    EXPECT_EQ(rounds.load(), 2000);
    EXPECT_EQ(window.task_pub_num_dic["小王"].size(), 2000u);
    EXPECT_GT(edits, 0);
}

TEST_F(LegacyThreads, ABlockingReadUnderTheWindowMutexIsRefused) {
    ScriptedMain window;
    std::atomic<bool> refused{false};
    window.body = [&](ScriptedMain& w) {
        std::lock_guard lock(w.mutex);
        try {
            (void)w.radioButton_checked();
        } catch (const std::logic_error&) {
            refused = true;
        }
    };
    window.thread_work();
    ASSERT_TRUE(wait_for([&] { return window.finished == 1; }));
    EXPECT_TRUE(refused);
}

TEST_F(LegacyThreads, StartedThreadsAreJoinedAtTheEndAndMayStillReadControls) {
    std::atomic<bool> stopped_at_flag{false};
    std::atomic<int> reads_after_close{0};
    {
        ScriptedMain window;
        window.show();
        window.break_flag_ = qv::BREAK_FLAG_RUN;
        window.body = [&](ScriptedMain& w) {
            // A run that checks the break flag between steps and keeps reading controls as it winds down.
            while (w.break_flag() != qv::BREAK_FLAG_STOP) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            stopped_at_flag = true;
            for (int i = 0; i < 20; ++i) {
                (void)w.radioButton_checked();
                reads_after_close.fetch_add(1);
            }
        };
        window.thread_work();
        window.thread_work();  // a second click starts a second thread
        EXPECT_EQ(window.run_threads().running(), 2);
        answers = {QMessageBox::Yes};
        window.close();
        window.join_run_threads();
        EXPECT_EQ(window.run_threads().running(), 0);
        EXPECT_EQ(window.finished.load(), 2);
    }
    EXPECT_TRUE(stopped_at_flag);
    EXPECT_EQ(reads_after_close.load(), 40);
}

TEST_F(LegacyThreads, AnEscapingErrorEndsOnlyItsThread) {
    ScriptedMain window;
    window.body = [](ScriptedMain&) { throw std::runtime_error("boom"); };
    ::testing::internal::CaptureStderr();
    window.thread_work();
    window.join_run_threads();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("boom"), std::string::npos);
    EXPECT_EQ(window.finished.load(), 0);
    EXPECT_EQ(window.run_threads().running(), 0);
}

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
