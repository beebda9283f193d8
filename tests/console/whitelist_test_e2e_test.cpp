// The settings page's whitelist test passing end to end: the imitated echo, whitelist and geolocation services, a
// real upstream proxy behind the managed user name and a real headless Chromium for the exit check.
#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "console/proxy_service_box.h"
#include "core/base/service_constants.h"
#include "tests/console/settings_fixture.h"
#include "tests/imitations/creator_home_service.h"
#include "tests/imitations/geolocation_service.h"
#include "tests/imitations/public_ip_echo.h"
#include "tests/imitations/upstream_proxies.h"
#include "tests/imitations/whitelist_service.h"

namespace qv::testing {
namespace {

class WhitelistTestPasses : public SettingsWindowTest {
protected:
    void SetUp() override {
        SettingsWindowTest::SetUp();
        geo.set_answer("127.0.0.7", {"China", "Chongqing", "Yuzhong"});
        Endpoints seam = endpoints();
        seam.public_ip_echo = echo.url();
        seam.public_ip_echo_v4 = echo.url();
        seam.ip_geolocation = geo.base_url();
        seam.creator_centre = creator.origin();
        seam.whitelist_service = whitelist.base_url();
        // Chromium bypasses proxies for loopback hosts by default; this rule takes that exception
        // away, so requests to the local imitations go through the proxy.
        seam.chrome_proxy_bypass_extra = {"<-loopback>"};
        set_endpoints(seam);
    }
    PublicIpEcho echo;
    GeolocationService geo;
    WhitelistService whitelist;
    CreatorHomeService creator;
};

TEST_F(WhitelistTestPasses, TheManagedProxyOfTheFirstAccountPassesEveryCheck) {
    TinyProxy tiny(std::string(MANAGED_PROXY_USERNAME), "tp-pass", "127.0.0.7");
    ProxyEndpoint p;
    p.name = "托管线路";
    p.protocol = "http";
    p.host = "127.0.0.1";
    p.port = tiny.port();
    p.username = tiny.user();
    p.auth_mode = "username_password";
    proxies->save_proxy(p, tiny.password());
    // The id is read back from the store, where this is the only proxy.
    const std::string proxy_id = store->proxies().front().proxy_id;
    store->add_group("托管组");
    store->set_group_proxy("托管组", proxy_id);
    store->set_group_proxy_enabled("托管组", true);
    Account account;
    account.name = "账号一";
    // Must equal the group's name, since the account reaches the proxy only through its group.
    account.group = "托管组";
    account.profile_dir = (install / "账号文件夹" / "账号一").string();
    account.port = 9555;
    account.status = "登录正常";
    store->upsert_account(account);

    open();
    auto& box = *page->proxy_box;
    box.proxy_service_url_edit->setText(QString::fromStdString(whitelist.base_url()));
    box.test_proxy_service_settings();
    // The button comes back when the test ends; starting a real browser needs the longer limit.
    ASSERT_TRUE(wait_until([&] { return box.test_proxy_service_button->isEnabled(); }, 120000));
    ASSERT_EQ(prompts.size(), 1u) << prompts.back().text.toStdString();
    const QString status = QStringLiteral("验证通过：代理 托管线路（127.0.0.1:%1）已完成白名单、快手访问和真实Chrome出口检测；"
                                          "出口IP 127.0.0.7。")
                               .arg(tiny.port());
    EXPECT_EQ(prompts[0].kind, "information");
    EXPECT_EQ(prompts[0].title, "自动白名单测试通过");
    EXPECT_EQ(prompts[0].text, status + "\n\n代理平台主账号和密码未保存在客户端。");
    EXPECT_EQ(box.proxy_service_status_label->text(), status);
    EXPECT_EQ(whitelist.requests().size(), 1u);
    EXPECT_EQ(store->proxies().front().status, "连接正常");
}

}  // namespace
}  // namespace qv::testing

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
