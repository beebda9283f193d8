// The legacy window frame offscreen: the start-up steps, the whitelist call on its own thread against the
// imitation, the error line, navigation and the closing question.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QImage>
#include <QPainter>
#include <QRegularExpression>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/base/local_secret.h"
#include "legacy/config_file.h"
#include "legacy/free_ports.h"
#include "legacy/main_window.h"
#include "tests/imitations/tls_front.h"
#include "tests/imitations/whitelist_service.h"
#include "tests/legacy/legacy_window_fixture.h"

namespace fs = std::filesystem;
using qv::legacy::Main;
using qv::legacy::Pane;

namespace {

// Adds to the working-folder fixture what the whitelist tests share: endpoints leading to the
// imitation, a stored key and short waits.
class LegacyFrame : public qv::testing::LegacyWindowFixture {
protected:
    // Points the whitelist host at the imitation behind TLS and stores the protected key.
    void use_whitelist_imitation(qv::testing::WhitelistService& service, qv::testing::TlsFront& front) {
        qv::Endpoints e;
        e.whitelist_service = front.url();
        // The front's own certificate authority is handed over so that the client can verify the
        // TLS connection to the imitation.
        e.ca_file = front.ca_file().string();
        qv::set_endpoints(e);
        // The key is protected after SetUp has moved HOME, so the window finds the same local
        // secret when it reads the file back.
        write(dir / "ini" / "whitelist.key", qv::protect_local_secret(KEY));
    }
    static qv::legacy::MainOptions quick() {
        qv::legacy::MainOptions options;
        // Short pauses and timeouts let several attempts fit into the ten seconds wait_for allows
        // by default.
        options.whitelist_timing.retry_pause = std::chrono::milliseconds(100);
        options.whitelist_timing.attempt_timeout = std::chrono::milliseconds(800);
        return options;
    }
    // The tests also search the captured output for this value, which must not appear there.
    static inline const std::string KEY = "0123456789ABCDEF0123456789ABCDEF01234";
};

// Returns void because ASSERT_TRUE can be used only in functions that do.
void save_png(const fs::path& file, QSize size, QColor colour) {
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    ASSERT_TRUE(image.save(QString::fromStdString(file.string()), "PNG"));
}

// Group 1 is the line number and group 2 the message: a line ending in "error line:42-坏了" gives
// "42" and "坏了". The digits stop at the first dash, so a message may contain dashes itself.
const QRegularExpression STAMPED_ERROR(QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d error line:(\\d+)-(.*)$"));

}  // namespace

TEST_F(LegacyFrame, StartUpStepsFromAConfigFile) {
    // One port is stored as a number and the other as text, and the cloud thread count 9 is a
    // value its box does not offer; the checks below depend on these differences.
    write(dir / "ini" / "config.json",
          R"({"账户管理": {"美食组": [{"昵称": "小王", "账号目录": "快手账号目录\\小王", "端口": 9601, "快手号": "ks1", "平台": "快手", "账号组": "美食组"}],
               "旅行组": [{"昵称": "小李", "账号目录": "快手账号目录\\小李", "端口": "9602", "快手号": "", "平台": "快手", "账号组": "旅行组"}]},
              "本地发布设置": {"每个账号每天发布": "5", "线程数量": "3", "随机间隔": "10-30"},
              "云发布设置": {"线程数量": "9", "每个任务下载": "", "间隔发布": "2"}})");
    save_png(dir / "ini" / "logo.png", {241, 130}, Qt::red);
    // The banner 上方门头.png is left out on purpose, for the check of label_2 below.
    save_png(dir / "ini" / "图标.png", {460, 60}, Qt::blue);
    // A port of the range held by another program is not offered.
    const int held = [] {
        // Searches from the top of the range for a port that is free now. If none is, the answer
        // is 0 and the assertion after it stops the test.
        for (int port = 9999; port >= 9555; --port) {
            if (qv::legacy::isPortAvailable(port)) return port;
        }
        return 0;
    }();
    ASSERT_NE(held, 0);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    // The address stays zero, which binds the port on every local interface.
    address.sin_family = AF_INET;
    address.sin_port = htons(held);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(fd, 1), 0);

    // The port has to be held while the constructor collects the free ones; afterwards the socket
    // can be closed, as the list is already made.
    Main window;
    ::close(fd);
    EXPECT_TRUE(fs::is_directory(dir / "快手账号目录"));
    EXPECT_TRUE(fs::is_directory(dir / "任务表格目录"));
    EXPECT_TRUE(fs::is_directory(dir / "云端视频"));
    EXPECT_EQ(window.temp_dir, QString::fromStdString((dir / "任务表格目录").string()));
    EXPECT_EQ(window.temp_video_dir, QString::fromStdString((dir / "云端视频").string()));
    EXPECT_TRUE(fs::exists(dir / "log.txt"));
    EXPECT_EQ(std::count(window.port_list.begin(), window.port_list.end(), held), 0);
    // The order is checked as well as the missing port, so the list must run from low to high.
    EXPECT_TRUE(std::is_sorted(window.port_list.begin(), window.port_list.end()));
    // Pictures from the folder "ini": a missing one leaves its label alone.
    EXPECT_FALSE(window.label->pixmap() == nullptr || window.label->pixmap()->isNull());
    EXPECT_TRUE(window.label_2->pixmap() == nullptr || window.label_2->pixmap()->isNull());
    EXPECT_EQ(window.pushButton_28->iconSize(), QSize(64, 64));
    EXPECT_FALSE(window.pushButton_28->icon().isNull());
    // Settings into the widgets: stored texts (empty ones too), thread counts only when they name an item.
    EXPECT_EQ(window.lineEdit_24->text(), "5");
    EXPECT_EQ(window.comboBox_4->currentText(), "3");
    EXPECT_EQ(window.lineEdit_26->text(), "10-30");
    EXPECT_EQ(window.lineEdit_25->text(), "");
    // The stored 9 is no item of this box, so it stays at 1, while the 3 for the local run was
    // taken over.
    EXPECT_EQ(window.comboBox_5->currentText(), "1");
    EXPECT_EQ(window.lineEdit_37->text(), "");
    EXPECT_EQ(window.lineEdit_38->text(), "");
    EXPECT_EQ(window.lineEdit_35->text(), "2");
    // Groups and accounts in stored order.
    ASSERT_EQ(window.comboBox_2->count(), 3);
    // Three entries for two groups: the stored groups start at index 1.
    EXPECT_EQ(window.comboBox_2->itemText(1), "美食组");
    EXPECT_EQ(window.comboBox_2->itemText(2), "旅行组");
    ASSERT_EQ(window.tableWidget_3->rowCount(), 2);
    const QStringList first{"小王", "快手账号目录\\小王", "9601", "ks1", "快手", "美食组"};
    for (int c = 0; c < 6; ++c) EXPECT_EQ(window.tableWidget_3->item(0, c)->text(), first[c]);
    // The last three columns hold widgets instead of items, so they are read with cellWidget. Row
    // 1 is checked to show that later rows get them too.
    EXPECT_EQ(qobject_cast<QPushButton*>(window.tableWidget_3->cellWidget(1, 6))->text(), "进入账号中心");
    EXPECT_EQ(qobject_cast<QPushButton*>(window.tableWidget_3->cellWidget(1, 7))->text(), "设置分组");
    EXPECT_FALSE(qobject_cast<QCheckBox*>(window.tableWidget_3->cellWidget(1, 8))->isChecked());
    // Both ports are text here, although the file stores the first as a number.
    EXPECT_EQ(window.port_list_, QStringList({"9601", "9602"}));
    EXPECT_EQ(window.nick_name_dic.size(), 2u);
    EXPECT_EQ(window.nick_name_dic["小李"]["端口"], "9602");
    // The account tab first, its button highlighted; the compiled whitelist host had no key, so no call.
    EXPECT_EQ(window.tabWidget->currentIndex(), 2);
    EXPECT_TRUE(window.pushButton->styleSheet().contains("236, 240, 252"));
    EXPECT_EQ(window.whitelist_call(), nullptr);
    // The notice about the key file reaches the pane through the event loop, so events are
    // processed before the text is read.
    QApplication::processEvents();
    EXPECT_TRUE(window.textBrowser->toPlainText().contains("whitelist.key"));
}

TEST_F(LegacyFrame, DefaultSettingsEmptyEveryField) {
    Main window;
    // Without a settings file the fields must be empty, with no leftover sample text from the
    // form.
    for (QLineEdit* e : {window.lineEdit_24, window.lineEdit_26, window.lineEdit_25, window.lineEdit_23, window.lineEdit_29,
                         window.lineEdit_38, window.lineEdit_31, window.lineEdit_30, window.lineEdit_34, window.lineEdit_35,
                         window.lineEdit_37}) {
        EXPECT_TRUE(e->text().isEmpty()) << e->objectName().toStdString();
    }
    EXPECT_EQ(window.comboBox_4->currentText(), "1");
    // Opening the window writes no settings file; it appears with the first save.
    EXPECT_FALSE(fs::exists(dir / "ini" / "config.json"));
    ASSERT_TRUE(window.save_settings());
    // Compares the whole text, so a save with untouched fields must reproduce the defaults
    // exactly, including the layout of the file.
    EXPECT_EQ(read(dir / "ini" / "config.json"), qv::legacy::config_text(qv::legacy::default_config()));
}

TEST_F(LegacyFrame, AnUnreadableSettingsFileIsReportedAndKept) {
    // The JSON breaks off inside a list, so no part of it can be taken over and the account table
    // stays empty.
    write(dir / "ini" / "config.json", "{\"账户管理\": {\"组\": [ broken");
    Main window;
    QApplication::processEvents();
    EXPECT_TRUE(window.textBrowser->toPlainText().contains("config.json.bad"));
    EXPECT_EQ(window.tableWidget_3->rowCount(), 0);
    ASSERT_TRUE(window.save_settings());
    // The save writes a new config.json, so the user's unreadable text has to survive unchanged
    // under the .bad name.
    EXPECT_EQ(read(dir / "ini" / "config.json.bad"), "{\"账户管理\": {\"组\": [ broken");
    QApplication::processEvents();
    EXPECT_TRUE(window.textBrowser->toPlainText().contains("原设置文件已另存为"));
}

TEST_F(LegacyFrame, AFailedSaveIsAnErrorLineOnThePaneAndInTheLog) {
    Main window;
    // With its folder gone the settings file cannot be written, which makes the save fail.
    fs::remove_all(dir / "ini");  // the folder "ini" is not created by a save
    EXPECT_FALSE(window.save_settings());
    window.report_error(Pane::Local, 42, QStringLiteral("坏了"));
    QApplication::processEvents();
    // The pane may already hold start-up notices, so the last line is the one to match.
    const QStringList cloud = window.textBrowser->toPlainText().split('\n');
    const auto cloud_match = STAMPED_ERROR.match(cloud.last());
    ASSERT_TRUE(cloud_match.hasMatch()) << cloud.last().toStdString();
    EXPECT_TRUE(cloud_match.captured(2).contains("config.json"));
    // The whole text is matched here, so the local pane must hold this single line and nothing
    // about the failed save.
    const auto local_match = STAMPED_ERROR.match(window.textBrowser_2->toPlainText());
    ASSERT_TRUE(local_match.hasMatch());
    EXPECT_EQ(local_match.captured(1), "42");
    EXPECT_EQ(local_match.captured(2), "坏了");
    const std::string log = read(dir / "log.txt");
    // The log gets the same errors in the order they happened, without the time stamp and with
    // Windows line ends. The comparison is exact, so start-up notices must not be in it. read
    // opens the file in binary mode, which keeps the "\r\n" visible.
    EXPECT_EQ(log, "error line:" + cloud_match.captured(1).toStdString() + "-" + cloud_match.captured(2).toStdString() +
                       "\r\nerror line:42-坏了\r\n");
}

TEST_F(LegacyFrame, NavigationHighlightsOneButton) {
    Main window;
    // The window opens on tab 2, so the steps go 2, 3, 2, 0, 1 and each click really changes the
    // page.
    const std::pair<QPushButton*, int> steps[] = {{window.pushButton_36, 3}, {window.pushButton, 2},
                                                  {window.pushButton_29, 0}, {window.pushButton_28, 1}};
    for (const auto& [button, tab] : steps) {
        button->click();
        EXPECT_EQ(window.tabWidget->currentIndex(), tab);
        // All four buttons are looked at after each click, so a highlight that was not removed
        // from the previous button fails too.
        for (QPushButton* b : {window.pushButton, window.pushButton_28, window.pushButton_29, window.pushButton_36}) {
            EXPECT_EQ(b->styleSheet().contains("rgb(236, 240, 252); color"), b == button) << b->objectName().toStdString();
        }
    }
}

TEST_F(LegacyFrame, TheClosingQuestion) {
    Main window;
    window.show();
    // Starts from the running state, so that both outcomes can be seen: No must leave the flag
    // alone, Yes must turn it to stop.
    window.break_flag_ = qv::BREAK_FLAG_RUN;
    answers = {QMessageBox::No};
    window.close();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].kind, "question");
    EXPECT_EQ(shown[0].title, "提示");
    EXPECT_EQ(shown[0].text, "是否要关闭所有窗口?");
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(window.break_flag(), qv::BREAK_FLAG_RUN);
    // The queue is filled again because the first question used up its answer.
    answers = {QMessageBox::Yes};
    window.close();
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(window.break_flag(), qv::BREAK_FLAG_STOP);
}

TEST_F(LegacyFrame, TheWhitelistCallRunsBesideTheShownWindow) {
    qv::testing::WhitelistService service;
    // The front needs the service's port, taken from behind the last colon of its URL: one ending
    // in ":8080" gives 8080.
    qv::testing::TlsFront front(std::stoi(service.base_url().substr(service.base_url().rfind(':') + 1)));
    use_whitelist_imitation(service, front);
    // The vendor answers only when the test lets it.
    std::mutex gate_mutex;
    std::condition_variable gate;
    bool open = false;
    service.set_add_reply([&](const httplib::Request&) {
        std::unique_lock lock(gate_mutex);
        // The time limit lets the handler end even if an assertion leaves the test before the gate
        // is opened.
        gate.wait_for(lock, std::chrono::seconds(20), [&] { return open; });
        // The body carries a recognisable text, so the test can check below that it is not
        // printed.
        return qv::testing::WhitelistReply{500, "{\"code\": 1, \"msg\": \"vendor-body-text\"}"};
    });
    ::testing::internal::CaptureStdout();
    {
        // The inner block destroys the window, and with it the call, before the captured output is
        // collected.
        Main window(nullptr, quick());
        window.show();
        EXPECT_TRUE(window.isVisible());
        ASSERT_NE(window.whitelist_call(), nullptr);
        // Once the request has arrived and the gate is still shut, the call is under way while
        // this thread goes on processing events; it must not count as answered yet.
        ASSERT_TRUE(wait_for([&] { return service.add_requests().size() == 1; }));
        EXPECT_FALSE(window.whitelist_call()->answered());
        {
            // The flag changes under the mutex the handler waits with, so the wake-up cannot fall
            // between its check and its wait.
            std::lock_guard lock(gate_mutex);
            open = true;
        }
        gate.notify_all();
        // An error status ends the call like a success.
        ASSERT_TRUE(wait_for([&] { return window.whitelist_call()->answered(); }));
        EXPECT_EQ(window.whitelist_call()->status(), 500);
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    const auto requests = service.add_requests();
    // A single request shows that status 500 was accepted as an answer and not tried again.
    ASSERT_EQ(requests.size(), 1u);
    const std::vector<std::pair<std::string, std::string>> query{{"appkey", KEY}, {"isdel", "1"}, {"ips", "AUTO"}};
    EXPECT_EQ(requests[0], query);
    // The status is printed for the user, but neither the key nor the vendor's text may be.
    EXPECT_NE(out.find("HTTP 500"), std::string::npos);
    EXPECT_EQ(out.find(KEY), std::string::npos);
    EXPECT_EQ(out.find("vendor-body-text"), std::string::npos);
}

TEST_F(LegacyFrame, TheWhitelistCallRetriesUntilAnAnswerAndStopsWithTheWindow) {
    qv::testing::WhitelistService service;
    qv::testing::TlsFront front(std::stoi(service.base_url().substr(service.base_url().rfind(':') + 1)));
    use_whitelist_imitation(service, front);
    service.mode = qv::testing::FaultMode::Drop;
    ::testing::internal::CaptureStdout();
    {
        Main window(nullptr, quick());
        ASSERT_TRUE(wait_for([&] { return service.add_requests().size() + window.whitelist_call()->attempts() >= 3; }));
        EXPECT_FALSE(window.whitelist_call()->answered());
        // From here the service answers normally, so a later attempt of the same call must succeed
        // without a new window.
        service.mode = qv::testing::FaultMode::None;
        ASSERT_TRUE(wait_for([&] { return window.whitelist_call()->answered(); }));
        EXPECT_EQ(window.whitelist_call()->status(), 200);
        EXPECT_GE(window.whitelist_call()->attempts(), 3);
    }
    // A vendor that never answers: closing the window ends the waiting attempt at once.
    service.mode = qv::testing::FaultMode::Stall;
    {
        qv::legacy::MainOptions slow = quick();
        // With a 30 second timeout, an end within the 5 seconds allowed below shows that closing
        // cut the attempt short and that it did not simply time out.
        slow.whitelist_timing.attempt_timeout = std::chrono::seconds(30);
        Main window(nullptr, slow);
        // Waits until an attempt has begun; otherwise the close could come before there is
        // anything to interrupt.
        ASSERT_TRUE(wait_for([&] { return window.whitelist_call()->attempts() >= 1; }));
        QElapsedTimer clock;
        clock.start();
        answers = {QMessageBox::Yes};
        window.close();
        // The measured time includes this join, so it covers the end of the thread and not just
        // the hiding of the window.
        window.join_run_threads();
        EXPECT_LT(clock.elapsed(), 5000);
        EXPECT_FALSE(window.whitelist_call()->answered());
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    // The capture spans both windows, so the key must stay out of the output on failed, answered
    // and interrupted attempts.
    EXPECT_EQ(out.find(KEY), std::string::npos);
}

TEST_F(LegacyFrame, TheKeyIsNeverSentToAPlainHttpHost) {
    qv::testing::WhitelistService service;
    qv::Endpoints e;
    // The service's plain address is used without the TLS front. A valid key is stored below, so
    // the missing https is what has to prevent the call.
    e.whitelist_service = service.base_url();
    qv::set_endpoints(e);
    write(dir / "ini" / "whitelist.key", qv::protect_local_secret(KEY));
    Main window(nullptr, quick());
    EXPECT_EQ(window.whitelist_call(), nullptr);
    QApplication::processEvents();
    // The user is told the reason on the cloud pane.
    EXPECT_TRUE(window.textBrowser->toPlainText().contains("https"));
    // Three times the quick retry pause, so a request sent late from another thread would still be
    // noticed.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(service.add_requests().empty());
}

int main(int argc, char** argv) {
    // The tests create widgets, which need a QApplication that exists before the first of them and
    // outlives the last.
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
