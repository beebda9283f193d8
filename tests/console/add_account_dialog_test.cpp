// The add-account dialog with scripted service calls on real threads: one creation per click burst, the texts of
// the login phase, the manual and the automatic confirmation, and a read that outlives its dialog.
#include <atomic>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include "console/add_account_dialog.h"
#include "console/background_task.h"
#include "tests/console/account_centre_fixture.h"

namespace qv::testing {
namespace {

// Each test works the dialog on the GUI thread while the scripted service calls block, fail or
// return on worker threads, and `pump_until` runs the event loop until their outcome has reached
// the dialog. The gates hold a worker at a known point, so the state in between can be checked
// without relying on timing. Tests replace the callbacks in `services` first and build the dialog
// afterwards, then either stay in the creation phase or pass it through `create()`. Results are
// read from three places: the dialog's widgets, the recorded `prompts` and the store.
class AddAccountDialogTest : public AccountCentreTest {
protected:
    void SetUp() override {
        AccountCentreTest::SetUp();
        // The call is counted before it blocks, so a second creation would show in `creations`
        // even while the first is held or if it failed later.
        services.create_and_launch = [this](const std::string& group, const std::string& label) {
            ++creations;
            create_gate.wait();
            // This check comes after the gate, so a test of the empty label has to open the gate
            // too.
            if (label.empty()) throw std::runtime_error("请先填写账号备注名称。");
            Account a;
            a.name = label;
            a.group = group;
            a.profile_dir = (install / "账号文件夹" / label).string();
            a.port = 9555;
            store->upsert_account(a);
            return a;
        };
    }
    // The gates open before the base class cleans up: a test that stopped at a failed assertion
    // may leave a worker blocked in `wait()`, and that thread could then never end.
    void TearDown() override {
        create_gate.open();
        read_gate.open();
        AccountCentreTest::TearDown();
    }
    // The tasks are started in the context's task list, not in one owned by the dialog, which is
    // what lets a read go on after the dialog is destroyed.
    std::unique_ptr<AddAccountDialog> dialog(QStringList groups = {"A组", "未分组"}) {
        auto d = std::make_unique<AddAccountDialog>(services, groups, work());
        d->show();
        return d;
    }
    // Creates the account "店铺一" through the dialog.
    void create(AddAccountDialog& d) {
        // The gate stays open from here on, so the creation runs straight through and the test
        // begins in the login phase.
        create_gate.open();
        d.label_edit->setText("店铺一");
        d.create_button->click();
        ASSERT_TRUE(pump_until([&] { return d.account.has_value(); }));
    }
    // Plays a successful read: the copy keeps the folder and port of the account, and the upsert
    // makes the new login status visible in the store.
    Account confirmed(const Account& a) {
        Account c = a;
        c.name = "测试小店";
        c.kuaishou_id = "qv_test_01";
        c.status = "登录正常";
        store->upsert_account(c);
        return c;
    }

    BackgroundTasks& work() { return context->background_tasks; }
    Gate create_gate;
    Gate read_gate;
    // Atomic because a task's thread increments it while the test's thread reads it.
    std::atomic<int> creations{0};
};

TEST_F(AddAccountDialogTest, TwoQuickClicksCreateOnceAndTheLoginPhaseExplainsItself) {
    auto d = dialog();
    EXPECT_EQ(d->windowTitle(), "添加快手账号");
    EXPECT_TRUE(d->windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_EQ(d->group_combo->count(), 2);
    EXPECT_EQ(d->status_label->text(), "将创建：账号文件夹、独立 Chrome Profile、独立调试端口。");
    d->label_edit->setText("店铺一");
    d->create_button->click();
    d->create_button->click();
    // The direct call goes around the disabled button, so the dialog itself has to refuse a second
    // creation. The gate is still closed, so the first one cannot have finished yet.
    d->create_profile();
    EXPECT_FALSE(d->create_button->isEnabled());
    EXPECT_FALSE(d->cancel_button->isEnabled());
    EXPECT_EQ(d->create_button->text(), "正在创建账号环境…");
    create_gate.open();
    ASSERT_TRUE(pump_until([&] { return d->account.has_value(); }));
    EXPECT_EQ(creations.load(), 1);
    EXPECT_EQ(store->accounts().size(), 1u);

    // The same window moves on to the login phase: the form is hidden and both buttons are reused
    // with new texts.
    EXPECT_TRUE(d->form->isHidden());
    EXPECT_EQ(d->title_label->text(), "等待扫码登录");
    EXPECT_EQ(d->description_label->text(),
              "请先在打开的快手首页完成登录；确认登录成功后，再点击下方红色按钮读取账号信息。");
    const QString dir = QString::fromStdString((install / "账号文件夹" / "店铺一").string());
    EXPECT_EQ(d->status_label->text(), "账号记录：店铺一（等待登录）\n账号目录：" + dir +
                                           "\n独立端口：9555\n\n扫码完成后无需切回软件，系统会自动读取账号信息并关闭浏览器。");
    EXPECT_EQ(d->cancel_button->text(), "稍后处理");
    EXPECT_TRUE(d->cancel_button->isEnabled());
    EXPECT_EQ(d->create_button->text(), "我已登录，确认读取");
    EXPECT_TRUE(d->login_timer->isActive());
    // The tests below call `automatic_login_check()` themselves instead of waiting for this timer.
    EXPECT_EQ(d->login_timer->interval(), 4000);

    // "稍后处理" leaves the account waiting.
    d->cancel_button->click();
    EXPECT_EQ(d->result(), QDialog::Rejected);
    EXPECT_FALSE(d->login_timer->isActive());
    // The scripted creation sets no status, so this is the value a new record carries, and
    // cancelling did not touch it.
    EXPECT_EQ(store->accounts()[0].status, "等待登录");
}

TEST_F(AddAccountDialogTest, AFailedCreationKeepsTheInput) {
    create_gate.open();
    auto d = dialog({});
    // An empty group list still offers the default group.
    EXPECT_EQ(d->group_combo->currentText(), "未分组");
    d->create_button->click();
    ASSERT_TRUE(pump_until([&] { return !prompts.empty(); }));
    EXPECT_EQ(prompts[0].kind, "critical");
    EXPECT_EQ(prompts[0].title, "创建失败");
    EXPECT_EQ(prompts[0].text, "请先填写账号备注名称。");
    EXPECT_TRUE(d->create_button->isEnabled());
    EXPECT_EQ(d->create_button->text(), "创建账号环境并打开浏览器");
    EXPECT_FALSE(d->form->isHidden());
    EXPECT_FALSE(d->account);
}

TEST_F(AddAccountDialogTest, ManualReadShowsTheLastLineOfAFailureThenSucceeds) {
    int reads = 0;
    services.confirm_login = [&](const Account& a) -> Account {
        // The message has two lines. The first is dropped and the box shows the second.
        if (++reads == 1) throw std::runtime_error("读取中断\n当前浏览器还没有完成登录，请扫码完成后再点击“已登录”。");
        return confirmed(a);
    };
    auto d = dialog();
    create(*d);
    d->create_button->click();
    // A read the operator started locks the cancel button, unlike an automatic one.
    EXPECT_FALSE(d->cancel_button->isEnabled());
    EXPECT_EQ(d->create_button->text(), "正在进入创作者中心并读取…");
    // The click has already set `reading`, so this waits for the failure to be handled and does
    // not return at once.
    ASSERT_TRUE(pump_until([&] { return !d->reading; }));
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_EQ(prompts[0].title, "尚未读取成功");
    EXPECT_EQ(prompts[0].text, "当前浏览器还没有完成登录，请扫码完成后再点击“已登录”。");
    EXPECT_TRUE(d->create_button->isEnabled());
    EXPECT_TRUE(d->cancel_button->isEnabled());
    EXPECT_EQ(d->create_button->text(), "我已登录，确认读取");

    d->create_button->click();
    ASSERT_TRUE(pump_until([&] { return d->result() == QDialog::Accepted; }));
    EXPECT_EQ(prompts.back().title, "添加成功");
    EXPECT_EQ(prompts.back().text, "快手昵称：测试小店\n快手号：qv_test_01\n浏览器已自动关闭。");
}

TEST_F(AddAccountDialogTest, TheAutomaticCheckConfirmsOnceLoggedInAndStaysSilentBefore) {
    enum { NOT_YET, BROKEN, LOGGED_IN };
    std::atomic<int> state{NOT_YET};
    std::atomic<int> checks{0};
    services.login_completed = [&](const Account&) {
        // Counted before the throw, so a failing check counts as well.
        ++checks;
        if (state == BROKEN) throw std::runtime_error("浏览器没有响应");
        return state == LOGGED_IN;
    };
    services.confirm_login = [&](const Account& a) { return confirmed(a); };
    auto d = dialog();
    create(*d);
    d->automatic_login_check();
    // Both conditions are needed: the counter rises on the worker's thread, while `checking` drops
    // once the GUI thread has handled the answer.
    ASSERT_TRUE(pump_until([&] { return checks == 1 && !d->checking; }));
    EXPECT_TRUE(prompts.empty());
    EXPECT_TRUE(d->status_label->text().endsWith("正在自动检测扫码登录状态，登录成功后会自动读取并关闭浏览器。"));
    EXPECT_TRUE(d->status_label->text().startsWith("账号记录：店铺一（等待登录）\n"));
    EXPECT_FALSE(d->reading);

    // A check that fails is silent too.
    state = BROKEN;
    d->automatic_login_check();
    ASSERT_TRUE(pump_until([&] { return checks == 2 && !d->checking; }));
    EXPECT_TRUE(prompts.empty());
    EXPECT_TRUE(d->create_button->isEnabled());

    state = LOGGED_IN;
    d->automatic_login_check();
    ASSERT_TRUE(pump_until([&] { return d->result() == QDialog::Accepted; }));
    // The one box is the success message, so the two earlier checks added none.
    EXPECT_EQ(prompts.size(), 1u);
    EXPECT_EQ(prompts[0].title, "添加成功");
    EXPECT_EQ(store->accounts()[0].status, "登录正常");
}

TEST_F(AddAccountDialogTest, AnAutomaticReadThatFailsShowsNoBoxAndKeepsCancelEnabled) {
    services.login_completed = [](const Account&) { return true; };
    services.confirm_login = [&](const Account&) -> Account {
        read_gate.wait();
        throw std::runtime_error("已经连接浏览器，但未读取到快手昵称。");
    };
    auto d = dialog();
    create(*d);
    d->automatic_login_check();
    // The read starts after the check's answer has come back through the event loop, so it has to
    // be waited for. The closed gate then keeps it in progress for the next two checks.
    ASSERT_TRUE(pump_until([&] { return d->reading; }));
    EXPECT_TRUE(d->cancel_button->isEnabled());
    EXPECT_FALSE(d->create_button->isEnabled());
    read_gate.open();
    ASSERT_TRUE(pump_until([&] { return !d->reading; }));
    EXPECT_TRUE(prompts.empty());
    EXPECT_TRUE(d->status_label->text().endsWith("正在自动检测扫码登录状态，登录成功后会自动读取并关闭浏览器。"));
}

TEST_F(AddAccountDialogTest, AReadOutlivesItsClosedDialogAndStillSavesTheLogin) {
    services.confirm_login = [&](const Account& a) {
        read_gate.wait();
        return confirmed(a);
    };
    auto d = dialog();
    create(*d);
    d->create_button->click();
    // The worker must be inside the read before the dialog goes, otherwise the test would not
    // cover a read in progress.
    ASSERT_TRUE(read_gate.wait_entered(5000));
    d->close();
    d.reset();  // the dialog is gone while its read still blocks
    read_gate.open();
    ASSERT_TRUE(pump_until([&] { return work().running().isEmpty(); }));
    // A few more rounds of the event loop give a late delivery the chance to open an unwanted box
    // before the check below.
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
    EXPECT_EQ(store->accounts()[0].status, "登录正常");
    EXPECT_TRUE(prompts.empty());  // nobody is left to report to
}

}  // namespace
}  // namespace qv::testing

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
