// The proxy editor, manager and assignment picker on a real store with the real saving rules: pasted vendor
// lines, the type hint, edits that keep or drop the stored password, the rows, checks on threads (edit and delete
// locked meanwhile, the result shown even after the manager closed), deletion, and no password anywhere.
#include <fstream>
#include <sstream>

#include <QDateTime>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QTableWidget>

#include "console/background_task.h"
#include "console/proxy_assignment_dialog.h"
#include "console/proxy_editor_dialog.h"
#include "console/proxy_manager_dialog.h"
#include "tests/console/account_centre_fixture.h"

namespace qv::testing {
namespace {

class ProxyDialogsTest : public AccountCentreTest {
protected:
    void SetUp() override {
        AccountCentreTest::SetUp();
        validation = std::make_unique<ProxyValidation>(*store);
        services.save_proxy = [this](const ProxyEndpoint& p, const std::optional<std::string>& password) {
            validation->save_proxy(p, password);
        };
    }
    void TearDown() override {
        gate.open();
        AccountCentreTest::TearDown();
    }
    ProxyEndpoint only_proxy() {
        auto all = store->proxies();
        EXPECT_EQ(all.size(), 1u);
        return all.at(0);
    }
    // Saves through the editor; answers the stored record by name.
    void save_new(const QString& text, const QString& name = {}) {
        ProxyEditorDialog editor(services, *store, std::nullopt);
        editor.proxy_text_edit->setText(text);
        editor.name_edit->setText(name);
        editor.save_proxy();
    }
    std::string state_file() {
        std::ifstream in(install / "assets" / "config.json");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    int row_of(ProxyManagerDialog& d, const QString& name) {
        for (int r = 0; r < d.proxy_table->rowCount(); ++r)
            if (d.proxy_table->item(r, 0)->text() == name) return r;
        return -1;
    }
    QPushButton* action(ProxyManagerDialog& d, const QString& name, int index) {
        return d.proxy_table->cellWidget(row_of(d, name), 9)->findChildren<QPushButton*>()[index];
    }

    std::unique_ptr<ProxyValidation> validation;
    BackgroundTasks& work() { return context->background_tasks; }
    Gate gate;
};

TEST_F(ProxyDialogsTest, PastedVendorLinesFillTheRecordAndThePasswordStaysHidden) {
    struct Case {
        QString text, protocol, host;
        int port;
        QString user, auth, name;
    };
    const std::vector<Case> cases = {
        {"socks5://us%40er:Zq9-pass@1.2.3.4:1080", "socks5", "1.2.3.4", 1080, "us@er", "username_password", "1.2.3.4:1080"},
        {"http://vendor:Zq9-pass@proxy.example.com:8000", "http", "proxy.example.com", 8000, "vendor", "username_password",
         "proxy.example.com:8000"},
        {"5.6.7.8|9000|piped|Zq9-pass", "http", "5.6.7.8", 9000, "piped", "username_password", "5.6.7.8:9000"},
        {"HTTPS://Secure.Example.COM:8443/", "https", "secure.example.com", 8443, "", "ip_whitelist",
         "secure.example.com:8443"},
        {"9.9.9.9:3128", "http", "9.9.9.9", 3128, "", "ip_whitelist", "9.9.9.9:3128"},
    };
    for (const auto& c : cases) {
        save_new(c.text);
        EXPECT_TRUE(prompts.empty()) << c.text.toStdString() << " " << prompts.back().text.toStdString();
        const auto stored = store->proxies().back();
        EXPECT_EQ(QString::fromStdString(stored.protocol), c.protocol) << c.text.toStdString();
        EXPECT_EQ(QString::fromStdString(stored.host), c.host) << c.text.toStdString();
        EXPECT_EQ(stored.port, c.port) << c.text.toStdString();
        EXPECT_EQ(QString::fromStdString(stored.username), c.user) << c.text.toStdString();
        EXPECT_EQ(QString::fromStdString(stored.auth_mode), c.auth) << c.text.toStdString();
        EXPECT_EQ(QString::fromStdString(stored.name), c.name) << c.text.toStdString();
        EXPECT_EQ(stored.status, "待检测");
        EXPECT_EQ(stored.password_secret.empty(), c.user.isEmpty()) << c.text.toStdString();
    }
    EXPECT_EQ(state_file().find("Zq9-pass"), std::string::npos);

    // The same address again with an empty name: the name is taken.
    save_new("9.9.9.9:3128");
    ASSERT_FALSE(prompts.empty());
    EXPECT_EQ(prompts.back().title, "保存失败");

    // The manager shows no password either.
    ProxyManagerDialog manager(services, *store, work());
    for (int r = 0; r < manager.proxy_table->rowCount(); ++r)
        for (int c = 0; c < 9; ++c) {
            EXPECT_FALSE(manager.proxy_table->item(r, c)->text().contains("Zq9-pass"));
            EXPECT_FALSE(manager.proxy_table->item(r, c)->toolTip().contains("Zq9-pass"));
        }
}

TEST_F(ProxyDialogsTest, TheTypeHintFollowsTheAddressField) {
    store->set_proxy_service_config(true, "http://127.0.0.1:9", std::string("PoolUser"));
    ProxyEditorDialog editor(services, *store, std::nullopt);
    EXPECT_EQ(editor.windowTitle(), "新增代理IP");
    EXPECT_EQ(editor.proxy_text_edit->echoMode(), QLineEdit::Password);
    EXPECT_EQ(editor.proxy_type_hint->text(), "代理类型：等待粘贴代理地址");
    editor.proxy_text_edit->setText("http://ab");
    EXPECT_EQ(editor.proxy_type_hint->text(), "代理类型：格式尚未完整，继续粘贴即可");
    editor.proxy_text_edit->setText("http://pooluser:x@1.2.3.4:80");
    EXPECT_EQ(editor.proxy_type_hint->text(), "代理类型：本软件代理配置；点击“检测”时一次性读取公网IP并同步 51 白名单。");
    editor.proxy_text_edit->setText("");
    EXPECT_EQ(editor.proxy_type_hint->text(), "代理类型：本软件代理配置；点击“检测”时一次性读取公网IP并同步 51 白名单。");
    editor.proxy_text_edit->setText("1.2.3.4|80|other|x");
    EXPECT_EQ(editor.proxy_type_hint->text(), "代理类型：第三方代理IP配置；直接使用，不经过本软件代理后台。");

    // Empty or unreadable input stays in the dialog.
    editor.proxy_text_edit->setText("");
    editor.save_proxy();
    EXPECT_EQ(prompts.back().title, "请填写代理");
    EXPECT_EQ(prompts.back().text, "请先粘贴代理地址。");
    editor.proxy_text_edit->setText("ftp://1.2.3.4:21");
    editor.save_proxy();
    EXPECT_EQ(prompts.back().title, "代理格式错误");
    EXPECT_EQ(prompts.back().text, "代理协议只支持 HTTP、HTTPS 或 SOCKS5。");
    EXPECT_TRUE(store->proxies().empty());
    EXPECT_NE(editor.result(), QDialog::Accepted);
}

TEST_F(ProxyDialogsTest, EditsKeepOrDropTheStoredPassword) {
    save_new("http://vendor:Zq9-pass@1.2.3.4:8000", "重庆静态");
    auto before = only_proxy();
    before.status = "连接正常";
    before.last_ip = "1.2.3.4";
    store->upsert_proxy(before);

    {
        ProxyEditorDialog editor(services, *store, before);
        EXPECT_EQ(editor.windowTitle(), "编辑代理IP");
        EXPECT_EQ(editor.proxy_text_edit->text(), "");
        EXPECT_EQ(editor.proxy_text_edit->placeholderText(), "当前：http://vendor:******@1.2.3.4:8000；留空表示保留");
        EXPECT_EQ(editor.name_edit->text(), "重庆静态");
        EXPECT_EQ(editor.proxy_type_hint->text(), "代理类型：第三方代理IP配置（不会访问本软件代理后台）");
        editor.name_edit->setText("重庆静态二");
        editor.save_proxy();
        EXPECT_EQ(editor.result(), QDialog::Accepted);
    }
    auto renamed = only_proxy();
    EXPECT_EQ(renamed.name, "重庆静态二");
    EXPECT_EQ(renamed.proxy_id, before.proxy_id);
    EXPECT_EQ(renamed.username, "vendor");
    EXPECT_EQ(renamed.host, "1.2.3.4");
    EXPECT_EQ(renamed.password_secret, before.password_secret);
    EXPECT_EQ(renamed.status, "待检测");
    EXPECT_EQ(renamed.status_detail, "配置已修改，请重新检测。");

    {
        ProxyEditorDialog editor(services, *store, renamed);
        editor.proxy_text_edit->setText("http://1.2.3.4:8000");
        editor.save_proxy();
    }
    auto whitelisted = only_proxy();
    EXPECT_EQ(whitelisted.auth_mode, "ip_whitelist");
    EXPECT_TRUE(whitelisted.password_secret.empty());
    EXPECT_TRUE(whitelisted.username.empty());
}

TEST_F(ProxyDialogsTest, ManagerRowsAndDeletion) {
    save_new("1.1.1.1:80", "甲代理");
    save_new("2.2.2.2:80", "乙代理");
    auto a = store->proxies()[0];
    auto b = store->proxies()[1];
    b.status = "检测失败";
    b.status_detail = "代理服务器连接失败";
    b.last_checked = 1700000000;
    store->upsert_proxy(b);
    for (const char* g : {"A", "B", "C"}) {
        store->add_group(g);
        store->set_group_proxy(g, a.proxy_id);
    }
    ProxyManagerDialog manager(services, *store, work());
    auto* t = manager.proxy_table;
    ASSERT_EQ(t->rowCount(), 2);
    EXPECT_EQ(t->item(0, 1)->text(), "1.1.1.1:80");
    EXPECT_EQ(t->item(0, 2)->text(), "HTTP");
    EXPECT_EQ(t->item(0, 3)->text(), "—");
    EXPECT_EQ(t->item(0, 5)->text(), "—");
    EXPECT_EQ(t->item(0, 7)->text(), "待检测");
    EXPECT_EQ(t->item(0, 8)->text(), "3 个（A、B…）");
    EXPECT_EQ(t->item(1, 8)->text(), "0 个");
    EXPECT_EQ(t->item(1, 5)->text(), QDateTime::fromSecsSinceEpoch(1700000000).toString("yyyy-MM-dd HH:mm:ss"));
    EXPECT_EQ(t->item(1, 7)->text(), "检测失败");
    EXPECT_EQ(t->item(1, 7)->toolTip(), "代理服务器连接失败");
    EXPECT_EQ(t->item(1, 7)->foreground().color().name(), "#e6534d");
    EXPECT_EQ(t->columnWidth(9), 270);

    answers = {QMessageBox::No};
    action(manager, "甲代理", 2)->click();
    EXPECT_EQ(prompts.back().title, "删除代理IP");
    EXPECT_EQ(prompts.back().text, "确定删除“甲代理”吗？\n\n该代理当前绑定 3 个分组，删除后这些分组将恢复为本机直连。");
    EXPECT_EQ(store->proxies().size(), 2u);
    answers = {QMessageBox::Yes};
    manager.delete_proxy(b.proxy_id);
    EXPECT_EQ(prompts.back().text, "确定删除“乙代理”吗？");
    EXPECT_EQ(store->proxies().size(), 1u);

    // An account behind the proxy with a job: refused, kept.
    account("甲", "A");
    busy = {"甲"};
    answers = {QMessageBox::Yes};
    manager.delete_proxy(a.proxy_id);
    EXPECT_EQ(prompts.back().title, "删除失败");
    EXPECT_TRUE(prompts.back().text.startsWith("【甲】"));
    EXPECT_EQ(store->proxies().size(), 1u);
    busy.clear();
    answers = {QMessageBox::Yes};
    manager.delete_proxy(a.proxy_id);
    EXPECT_TRUE(store->proxies().empty());
    EXPECT_TRUE(store->group_proxy_id("A").empty());
    EXPECT_EQ(t->rowCount(), 0);
}

TEST_F(ProxyDialogsTest, ACheckLocksItsRowAndReportsEvenAfterTheManagerClosed) {
    save_new("1.1.1.1:80", "甲代理");
    const auto id = only_proxy().proxy_id;
    services.test_proxy = [this](const ProxyEndpoint& p) {
        gate.wait();
        auto stored = p;
        stored.region = "重庆";
        store->upsert_proxy(stored);
        ProxyTestResult r;
        r.exit_ip = "1.1.1.1";
        r.latency_ms = 87;
        return r;
    };
    auto* manager = new ProxyManagerDialog(services, *store, work());
    QPointer<ProxyManagerDialog> alive(manager);
    action(*manager, "甲代理", 1)->click();
    ASSERT_TRUE(gate.wait_entered(5000));
    EXPECT_EQ(manager->workers.size(), 1u);
    EXPECT_FALSE(action(*manager, "甲代理", 0)->isEnabled());
    EXPECT_TRUE(action(*manager, "甲代理", 1)->isEnabled());
    EXPECT_FALSE(action(*manager, "甲代理", 2)->isEnabled());
    answers = {QMessageBox::Yes};
    manager->delete_proxy(id);  // locked while its check runs
    EXPECT_EQ(store->proxies().size(), 1u);
    EXPECT_TRUE(prompts.empty());

    // "完成" while the check runs: the manager stays until the check has reported.
    manager->accept();
    manager->release_when_idle();
    QApplication::processEvents();
    ASSERT_TRUE(alive);
    gate.open();
    ASSERT_TRUE(pump_until([&] { return !prompts.empty(); }));
    EXPECT_EQ(prompts[0].title, "代理检测通过");
    EXPECT_EQ(prompts[0].text,
              "本机公网IP：未返回\n白名单状态：无需同步\n代理出口IP：1.1.1.1\n识别地区：重庆\n连接耗时：87 ms\n"
              "快手创作者服务平台：可访问\n真实Chrome出口：出口一致\n有效期：接口未返回");
    ASSERT_TRUE(pump_until([&] { return alive.isNull(); }));
}

TEST_F(ProxyDialogsTest, AFailedCheckShowsItsMessage) {
    save_new("1.1.1.1:80", "甲代理");
    services.test_proxy = [](const ProxyEndpoint&) -> ProxyTestResult {
        throw std::runtime_error("代理服务器连接失败，未能获取实际出口IP；请检查IP、端口、账号和密码。");
    };
    ProxyManagerDialog manager(services, *store, work());
    manager.test_proxy(only_proxy().proxy_id);
    ASSERT_TRUE(pump_until([&] { return !prompts.empty(); }));
    EXPECT_EQ(prompts[0].kind, "warning");
    EXPECT_EQ(prompts[0].title, "代理检测失败");
    EXPECT_EQ(prompts[0].text, "代理服务器连接失败，未能获取实际出口IP；请检查IP、端口、账号和密码。");
    EXPECT_TRUE(manager.workers.empty());
    EXPECT_TRUE(action(manager, "甲代理", 0)->isEnabled());
}

TEST_F(ProxyDialogsTest, TheAssignmentPickerOffersDirectConnectionFirst) {
    ProxyEndpoint p;
    p.name = "甲";
    p.protocol = "http";
    p.host = "1.1.1.1";
    p.port = 80;
    ProxyEndpoint q = p;
    q.proxy_id = new_proxy_id();
    q.name = "乙";
    q.region = "广东";
    ProxyAssignmentDialog picker({p, q}, 4, q.proxy_id);
    EXPECT_EQ(picker.windowTitle(), "分配账号代理IP");
    ASSERT_EQ(picker.proxy_list->count(), 3);
    EXPECT_EQ(picker.proxy_list->item(0)->text(), "不使用代理（本机直连）");
    EXPECT_EQ(picker.proxy_list->item(1)->text(), "甲  ·  未标地区  ·  待检测");
    EXPECT_EQ(picker.selected_proxy_id(), q.proxy_id);
    picker.proxy_list->setCurrentRow(0);
    EXPECT_EQ(picker.selected_proxy_id(), "");
    ProxyAssignmentDialog fresh({p}, 1);
    EXPECT_EQ(fresh.selected_proxy_id(), "");
}

}  // namespace
}  // namespace qv::testing

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
