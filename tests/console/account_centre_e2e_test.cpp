// The account centre against the creator-centre imitation in real headless Chromium: an account added through
// the dialog is confirmed by the automatic check after the scan, without a click; the page's re-read; opening
// and deleting an account leaves another account's browser alone.
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>

#include "console/add_account_dialog.h"
#include "core/accounts/account_service.h"
#include "core/base/endpoints.h"
#include "core/browser/profile_browser.h"
#include "core/devtools/page.h"
#include "platform/file_lock.h"
#include "tests/console/account_centre_fixture.h"
#include "tests/imitations/creator_centre/creator_centre.h"

using namespace std::chrono_literals;

namespace qv::testing {
namespace {

class AccountCentreE2e : public AccountCentreTest {
protected:
    void SetUp() override {
        AccountCentreTest::SetUp();
        centre_site.start();
        Endpoints e;
        e.creator_centre = centre_site.origin();
        e.main_site = centre_site.origin();
        set_endpoints(e);
        service = std::make_unique<AccountService>(install, *store);
        service->chrome_program = "/usr/bin/chromium";
        service->extra_chrome_switches = {"--headless=new", "--disable-gpu", "--disable-background-networking",
                                          "--disable-component-update", "--disable-sync"};
        service->confirm_poll_limit = 6s;
        auto busy_check = services.busy_account_names;
        services = account_centre_services(*service);
        services.busy_account_names = busy_check;
    }
    void TearDown() override {
        context->background_tasks.stop_all(30000);
        window.reset();
        std::error_code ec;
        for (auto& entry : std::filesystem::directory_iterator(service->profile_root, ec))
            close_profile_chrome(entry.path());
        centre_site.stop();
        set_endpoints(Endpoints{});
        AccountCentreTest::TearDown();
    }
    Account stored(const std::string& dir) {
        for (auto& a : store->accounts())
            if (a.profile_dir == dir) return a;
        throw std::runtime_error("no stored account " + dir);
    }
    int row_of(const std::string& dir) {
        for (int r = 0; r < centre->account_table->rowCount(); ++r)
            if (centre->account_table->item(r, 8)->text().toStdString() == dir) return r;
        return -1;
    }
    QPushButton* row_button(const std::string& dir, int index) {
        return centre->account_table->cellWidget(row_of(dir), 9)->findChildren<QPushButton*>()[index];
    }

    FileLock ports_lock{std::filesystem::temp_directory_path() / "qv-account-debug-ports.lock", std::chrono::minutes(10),
                        "account port range busy"};
    imitation::CreatorCentre centre_site;
    std::unique_ptr<AccountService> service;
};

TEST_F(AccountCentreE2e, AddScanRereadOpenAndDelete) {
    open_window();

    // Add through the dialog; the scan happens in the account's own browser; nobody clicks "确认读取".
    AddAccountDialog dialog(centre->services(), {"未分组"}, centre->work(), window.get());
    dialog.show();
    dialog.label_edit->setText("店铺一");
    dialog.create_button->click();
    ASSERT_TRUE(pump_until([&] { return dialog.account.has_value() || !prompts.empty(); }, 30000))
        << (prompts.empty() ? "" : prompts.back().text.toStdString());
    ASSERT_TRUE(dialog.account) << prompts.back().text.toStdString();
    const Account created = *dialog.account;
    EXPECT_EQ(stored(created.profile_dir).status, "等待登录");
    SessionOptions o;
    o.port = created.port;
    o.profile_dir = created.profile_dir;
    o.load_strategy = LoadStrategy::Eager;
    Page scan_tab = Page::attach(o);
    // Before the scan the automatic check neither navigates nor reloads the scan page: a mark set in it stays.
    ASSERT_TRUE(pump_until(
        [&] { return scan_tab.run_js("return document.body ? document.body.innerText : '';").get<std::string>().find("扫码登录") != std::string::npos; },
        20000));
    scan_tab.run_js("window.__scan_mark = 'kept'; return true;");
    ASSERT_TRUE(pump_until([&] { return dialog.status_label->text().contains("正在自动检测扫码登录状态"); }, 20000));
    EXPECT_EQ(scan_tab.run_js("return window.__scan_mark || '';"), "kept");
    scan_tab.get(centre_site.origin() + "/__login/scan");

    ASSERT_TRUE(pump_until([&] { return dialog.result() == QDialog::Accepted; }, 40000)) << dialog.status_label->text().toStdString();
    ASSERT_FALSE(prompts.empty());
    EXPECT_EQ(prompts.back().title, "添加成功");
    auto confirmed = stored(created.profile_dir);
    EXPECT_EQ(confirmed.status, "登录正常");
    centre->refresh();
    int r = row_of(created.profile_dir);
    ASSERT_GE(r, 0);
    EXPECT_EQ(centre->account_table->item(r, 1)->text(), "测试小店");
    EXPECT_EQ(centre->account_table->item(r, 2)->text(), "qv_test_01");
    EXPECT_EQ(centre->account_table->item(r, 3)->text(), "1.2万");
    EXPECT_EQ(centre->account_table->item(r, 5)->text(), "登录正常");
    // Confirmed while its dialog was open: selected for publishing.
    EXPECT_TRUE(qobject_cast<QCheckBox*>(centre->account_table->cellWidget(r, 0))->isChecked());

    // The operator opens the account's browser from its row and, once the creator centre shows, re-reads it
    // through the page's button after the followers changed on the platform.
    auto b = centre_site.behaviour();
    b.followers = "2.5万";
    centre_site.set_behaviour(b);
    row_button(created.profile_dir, 0)->click();
    ASSERT_TRUE(devtools_ready(created.port)) << (prompts.empty() ? "" : prompts.back().text.toStdString());
    o.port = created.port;
    Page::attach(o).ele("@class=user-info-dpd", 30s);
    centre->account_table->setCurrentCell(row_of(created.profile_dir), 1);
    centre->reread_account_btn->click();
    ASSERT_TRUE(pump_until([&] { return !centre->reread_running(); }, 60000));
    EXPECT_EQ(prompts.back().title, "读取完成") << prompts.back().text.toStdString();
    EXPECT_EQ(prompts.back().text, "快手昵称：测试小店\n快手号：qv_test_01\n粉丝：2.5万");
    EXPECT_EQ(centre->account_table->item(row_of(created.profile_dir), 3)->text(), "2.5万");

    // Another account with its browser open; deleting the first account leaves it alone.
    const Account other = service->create_and_launch("", "店铺二");
    ASSERT_TRUE(devtools_ready(other.port));
    centre->refresh();
    answers = {QMessageBox::Yes};
    row_button(created.profile_dir, 1)->click();
    EXPECT_EQ(prompts.back().title, "删除完成") << prompts.back().text.toStdString();
    EXPECT_FALSE(std::filesystem::exists(created.profile_dir));
    EXPECT_FALSE(devtools_ready(created.port));
    EXPECT_EQ(row_of(created.profile_dir), -1);
    EXPECT_TRUE(devtools_ready(other.port));
    EXPECT_TRUE(std::filesystem::exists(other.profile_dir));
}

}  // namespace
}  // namespace qv::testing

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
