// The settings page offscreen against a real store: the run controls, the AI box (drafts, saving, the key, the
// test against the AI chat imitation) and the whitelist box (saving, invalidation, the test against the whitelist
// imitation).
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSpinBox>
#include <QTextEdit>

#include "console/ai_copywriting_work.h"
#include "console/ai_settings_box.h"
#include "console/proxy_service_box.h"
#include "core/base/service_constants.h"
#include "tests/console/settings_fixture.h"
#include "tests/imitations/ai_chat/ai_chat_imitation.h"
#include "tests/imitations/public_ip_echo.h"
#include "tests/imitations/whitelist_service.h"

namespace qv::testing {
namespace {

using Json = nlohmann::ordered_json;

class SettingsPageTest : public SettingsWindowTest {
protected:
    void set_settings(const Json& settings) {
        store->with_data([&](Json& data) { data["settings"] = settings; });
        store->save();
    }
    AiSettingsBox& ai() { return *page->ai_box; }
    void choose_provider(const char* id) {
        ai().ai_provider_combo->setCurrentIndex(ai().ai_provider_combo->findData(QString::fromLatin1(id)));
    }
    void fill_ai(const QString& model, const QString& base, const QString& key) {
        ai().ai_model_combo->setEditText(model);
        ai().ai_api_base_edit->setText(base);
        ai().ai_api_key_edit->setText(key);
    }
};

TEST_F(SettingsPageTest, RunControlsComeFromTheSettingsAndTheDryRunGuardIsAlwaysOff) {
    const struct {
        Json settings;
        int workers;
        bool headless;
    } cases[] = {
        {Json::object(), 5, true},
        {{{"max_workers", 30}, {"headless", false}}, 24, false},
        {{{"max_workers", 0}}, 1, true},
        {{{"max_workers", "7"}, {"headless", true}}, 7, true},
        {{{"max_workers", "many"}}, 5, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings.dump());
        set_settings(c.settings);
        open();
        EXPECT_EQ(member<QSpinBox>("worker_spin")->value(), c.workers);
        EXPECT_EQ(member<QSpinBox>("worker_spin")->maximum(), 24);
        EXPECT_EQ(member<QCheckBox>("headless_check")->isChecked(), c.headless);
        EXPECT_EQ(window->context.settings.headless(), c.headless);
        EXPECT_EQ(window->context.settings.max_workers(), c.workers);
        auto* dry_run = member<QCheckBox>("dry_run_check");
        EXPECT_FALSE(dry_run->isChecked());
        dry_run->setChecked(true);
    }
    // Nothing of the run controls was written back.
    EXPECT_EQ(Json::parse(config_text())["settings"], Json({{"max_workers", "many"}}));
    EXPECT_EQ(member<QLabel>("update_status_label")->text(), "当前版本：V1.0.13 · 腾讯云差分更新");
    EXPECT_TRUE(member<QTextEdit>("log")->isReadOnly());
    window->context.run_log.append("一行日志");
    EXPECT_TRUE(member<QTextEdit>("log")->toPlainText().endsWith("一行日志"));
    // The boxes change the run controls every page reads.
    member<QSpinBox>("worker_spin")->setValue(9);
    member<QCheckBox>("headless_check")->setChecked(false);
    EXPECT_EQ(window->context.settings.max_workers(), 9);
    EXPECT_FALSE(window->context.settings.headless());
}

TEST_F(SettingsPageTest, UnsavedEntriesFollowTheirProviderAcrossSwitches) {
    open();
    EXPECT_EQ(ai().selected_ai_provider(), "deepseek");
    QStringList labels;
    for (int i = 0; i < ai().ai_provider_combo->count(); ++i) labels << ai().ai_provider_combo->itemText(i);
    EXPECT_EQ(labels, QStringList({"DeepSeek", "通义千问", "豆包"}));
    EXPECT_EQ(ai().ai_api_status_label->text(), "尚未保存 DeepSeek 密钥；填写后点击“保存AI接口设置”。");
    EXPECT_EQ(ai().ai_api_key_edit->placeholderText(), "请输入该平台的 API Key");
    EXPECT_EQ(ai().ai_api_key_edit->echoMode(), QLineEdit::Password);
    const QString deepseek_base = ai().ai_api_base_edit->text();

    fill_ai("my-own-model", "https://relay.example.com/v1", "sk-typed-not-saved");
    choose_provider("qwen");
    EXPECT_EQ(ai().ai_api_key_edit->text(), "");
    EXPECT_EQ(ai().ai_api_base_edit->text(), QString::fromStdString(endpoints().ai_qwen));
    EXPECT_NE(ai().ai_model_combo->currentText(), "my-own-model");
    EXPECT_EQ(ai().ai_api_status_label->text(), "尚未保存 通义千问 密钥；填写后点击“保存AI接口设置”。");
    ai().ai_model_combo->setEditText("qwen-typed");

    choose_provider("deepseek");
    EXPECT_EQ(ai().ai_model_combo->currentText(), "my-own-model");
    EXPECT_EQ(ai().ai_api_base_edit->text(), "https://relay.example.com/v1");
    EXPECT_EQ(ai().ai_api_key_edit->text(), "sk-typed-not-saved");
    choose_provider("qwen");
    EXPECT_EQ(ai().ai_model_combo->currentText(), "qwen-typed");
    // Nothing typed reached the store.
    EXPECT_EQ(config_text().find("sk-typed"), std::string::npos);
    EXPECT_NE(deepseek_base, "");
}

TEST_F(SettingsPageTest, SavingProtectsTheKeyAndAnEmptyKeyFieldKeepsTheSavedOne) {
    open();
    fill_ai("model-not-in-the-list", "https://api.example.com/v1/", "sk-secret-123456");
    ASSERT_TRUE(ai().save_ai_copywriting_settings());
    const QString saved_status = "已保存：DeepSeek / model-not-in-the-list。API Key 已加密保存在本机。";
    EXPECT_EQ(ai().ai_api_status_label->text(), saved_status);
    ASSERT_NE(last_prompt(), nullptr);
    EXPECT_EQ(last_prompt()->kind, "information");
    EXPECT_EQ(last_prompt()->title, "保存成功");
    EXPECT_EQ(last_prompt()->text, saved_status);
    EXPECT_EQ(ai().ai_api_key_edit->text(), "");
    EXPECT_EQ(ai().ai_api_key_edit->placeholderText(), "密钥已安全保存；留空表示继续使用原密钥");
    EXPECT_EQ(config_text().find("sk-secret-123456"), std::string::npos);

    ASSERT_TRUE(ai().save_ai_copywriting_settings(false));
    EXPECT_EQ(ai().ai_api_status_label->text(), saved_status);
    EXPECT_EQ(store->ai_copywriting_config("deepseek", true).api_key, "sk-secret-123456");

    // A new window shows the typed model and address, never the key.
    open();
    EXPECT_EQ(ai().ai_model_combo->currentText(), "model-not-in-the-list");
    EXPECT_EQ(ai().ai_api_base_edit->text(), "https://api.example.com/v1");
    EXPECT_EQ(ai().ai_api_key_edit->text(), "");
    EXPECT_EQ(ai().ai_api_status_label->text(), "已保存 DeepSeek 配置；模型名称也可以直接输入。");
}

TEST_F(SettingsPageTest, PlainHttpIsRefusedExceptOnThisMachine) {
    open();
    fill_ai("deepseek-chat", "http://api.example.com/v1", "sk-1");
    EXPECT_FALSE(ai().save_ai_copywriting_settings());
    ASSERT_NE(last_prompt(), nullptr);
    EXPECT_EQ(last_prompt()->kind, "warning");
    EXPECT_EQ(last_prompt()->title, "AI接口设置无效");
    EXPECT_EQ(last_prompt()->text, "正式 AI 接口必须使用 HTTPS；本机接口可使用 HTTP。");
    EXPECT_EQ(ai().ai_api_key_edit->text(), "sk-1");  // fields unchanged
    EXPECT_FALSE(store->ai_copywriting_config("deepseek").api_key_saved);

    ai().ai_api_base_edit->setText("http://127.0.0.1:8080/v1");
    EXPECT_TRUE(ai().save_ai_copywriting_settings(false));
    EXPECT_TRUE(store->ai_copywriting_config("deepseek").api_key_saved);
}

TEST_F(SettingsPageTest, ClearingTheKeyAsksAndKeepsItWhenRefused) {
    store->set_ai_copywriting_config("deepseek", "https://api.example.com", "deepseek-chat", "sk-old-key");
    open();
    answers = {QMessageBox::No};
    ai().clear_ai_copywriting_key();
    ASSERT_NE(last_prompt(), nullptr);
    EXPECT_EQ(last_prompt()->title, "清除API Key");
    EXPECT_EQ(last_prompt()->text, "确认清除“DeepSeek”已保存在本机的 API Key 吗？");
    EXPECT_TRUE(store->ai_copywriting_config("deepseek").api_key_saved);

    ai().ai_api_base_edit->clear();
    answers = {QMessageBox::Yes};
    ai().clear_ai_copywriting_key();
    EXPECT_EQ(last_prompt()->title, "清除失败");
    EXPECT_EQ(last_prompt()->text, "请填写 API 地址。");
    EXPECT_TRUE(store->ai_copywriting_config("deepseek").api_key_saved);

    ai().ai_api_base_edit->setText("https://api.example.com");
    ai().ai_api_key_edit->setText("typed");
    answers = {QMessageBox::Yes};
    ai().clear_ai_copywriting_key();
    EXPECT_FALSE(store->ai_copywriting_config("deepseek").api_key_saved);
    EXPECT_EQ(ai().ai_api_status_label->text(), "已清除 DeepSeek 的 API Key。");
    EXPECT_EQ(ai().ai_api_key_edit->text(), "");
    EXPECT_EQ(ai().ai_api_key_edit->placeholderText(), "请输入该平台的 API Key");
}

TEST(AiProgress, PercentagesAreClampedAndNeverBelowThree) {
    const struct {
        int completed, total, percent;
    } cases[] = {{0, 7, 3}, {7, 7, 100}, {1, 2, 50}, {9, 7, 100}, {-2, 0, 3}, {1, 0, 100}, {2, 3, 66}};
    for (const auto& c : cases) EXPECT_EQ(ai_progress_percent(c.completed, c.total), c.percent) << c.completed;
}

class AiTestAgainstImitation : public SettingsPageTest {
protected:
    void SetUp() override {
        SettingsPageTest::SetUp();
        Endpoints seam = endpoints();
        seam.ai_deepseek = chat.base_url();
        set_endpoints(seam);
    }
    bool test_finished() { return ai().test_ai_button->isEnabled() && !prompts.empty(); }
    AiChatImitation chat;
};

TEST_F(AiTestAgainstImitation, TheTestShowsOneSampleCaption) {
    open();
    fill_ai("deepseek-chat", QString::fromStdString(chat.base_url()), "sk-live-abcdef");
    ai().test_ai_copywriting_settings();
    EXPECT_FALSE(ai().test_ai_button->isEnabled());
    EXPECT_EQ(ai().test_ai_button->text(), "正在测试…");
    EXPECT_EQ(ai().ai_api_status_label->text(), "正在连接 DeepSeek / deepseek-chat…");
    ai().test_ai_copywriting_settings();  // a second click while it runs
    ASSERT_TRUE(wait_until([&] { return ai().test_ai_button->isEnabled(); }));

    ASSERT_EQ(chat.requests().size(), 1u);
    EXPECT_EQ(chat.requests()[0].authorization, "Bearer sk-live-abcdef");
    EXPECT_EQ(chat.requests()[0].batch_count, 1);
    const std::string caption =
        AiChatImitation::items_for(chat.requests()[0])["items"][0]["caption"].get<std::string>();
    ASSERT_EQ(prompts.size(), 2u);
    EXPECT_EQ(prompts[0].title, "正在测试");
    EXPECT_EQ(prompts[0].text, "AI 接口正在测试，请稍候。");
    EXPECT_EQ(prompts[1].kind, "information");
    EXPECT_EQ(prompts[1].title, "AI接口可用");
    EXPECT_EQ(prompts[1].text, "连接成功。\n\n示例文案：" + QString::fromStdString(caption));
    EXPECT_EQ(ai().test_ai_button->text(), "测试接口并生成示例");
    EXPECT_EQ(ai().ai_api_status_label->text(), "接口测试成功，已经收到真实模型响应。");
}

TEST_F(AiTestAgainstImitation, AFailedTestNeverShowsTheKey) {
    const std::string key = "sk-quoted-back-987654";
    chat.push_reply({401, R"({"error":{"message":"invalid api key )" + key + R"("}})"});
    open();
    fill_ai("deepseek-chat", QString::fromStdString(chat.base_url()), QString::fromStdString(key));
    ai().test_ai_copywriting_settings();
    ASSERT_TRUE(wait_until([&] { return test_finished(); }));
    ASSERT_NE(last_prompt(), nullptr);
    EXPECT_EQ(last_prompt()->kind, "warning");
    EXPECT_EQ(last_prompt()->title, "AI接口测试失败");
    EXPECT_FALSE(last_prompt()->text.isEmpty());
    EXPECT_FALSE(last_prompt()->text.contains(QString::fromStdString(key)));
    EXPECT_EQ(ai().ai_api_status_label->text(), "接口测试失败，请检查密钥、模型、余额和 API 地址。");

    // Without a saved key there is no request at all.
    store->set_ai_copywriting_config("deepseek", chat.base_url(), "deepseek-chat", std::nullopt, true);
    open();
    ai().test_ai_copywriting_settings();
    ASSERT_NE(last_prompt(), nullptr);
    EXPECT_EQ(last_prompt()->title, "尚未配置API Key");
    EXPECT_EQ(last_prompt()->text, "请填写并保存当前平台的 API Key 后再测试。");
    EXPECT_EQ(chat.requests().size(), 1u);
}

TEST_F(AiTestAgainstImitation, ClosingTheWindowStopsARunningTestWithoutWaitingForTheService) {
    chat.set_delay(std::chrono::seconds(20));
    open();
    fill_ai("deepseek-chat", QString::fromStdString(chat.base_url()), "sk-slow");
    ai().test_ai_copywriting_settings();
    ASSERT_TRUE(wait_until([&] { return !chat.requests().empty() || chat.max_in_flight() > 0; }, 5000));
    ASSERT_TRUE(ai().test_running());
    QElapsedTimer timer;
    timer.start();
    window->close();
    EXPECT_LT(timer.elapsed(), 4000);
    EXPECT_FALSE(window->background_left_running());
    // The thread has ended; its end reaches the page through the event loop.
    EXPECT_TRUE(wait_until([&] { return page->tasks->running().isEmpty(); }, 2000));
}

TEST_F(AiTestAgainstImitation, TheWorkReportsPreparationAndTheFinalCount) {
    std::vector<std::pair<int, QString>> reports;
    QVariant items;
    AiCopywritingParams params;
    params.theme = "测试";
    params.count = 12;  // two batches
    BackgroundTasks tasks;
    BackgroundTask* task =
        tasks.start("ai", ai_copywriting_work({"deepseek", "sk-1", chat.base_url(), "deepseek-chat"}, params));
    QObject::connect(task, &BackgroundTask::progress,
                     [&](const QString& text, int percent, int) { reports.emplace_back(percent, text); });
    QObject::connect(task, &BackgroundTask::succeeded, [&](const QVariant& value) { items = value; });
    ASSERT_TRUE(wait_until([&] { return items.isValid(); }));
    ASSERT_GE(reports.size(), 3u);
    EXPECT_EQ(reports.front(), std::make_pair(3, QString("正在准备生成任务…")));
    EXPECT_EQ(reports[1], std::make_pair(83, QString("已完成 10/12 条文案")));
    EXPECT_EQ(reports.back(), std::make_pair(100, QString("已完成 12/12 条文案")));
    EXPECT_EQ(items.value<std::vector<CopywritingItem>>().size(), 12u);
}

class WhitelistBoxTest : public SettingsPageTest {
protected:
    void SetUp() override {
        SettingsPageTest::SetUp();
        Endpoints seam = endpoints();
        seam.public_ip_echo = echo.url();
        seam.public_ip_echo_v4 = echo.url();
        seam.whitelist_service = whitelist.base_url();
        set_endpoints(seam);
    }
    ProxyServiceBox& box() { return *page->proxy_box; }
    // A proxy with a passed test on record.
    ProxyEndpoint add_proxy(const std::string& name, const std::string& user) {
        ProxyEndpoint p;
        p.name = name;
        p.protocol = "http";
        p.host = "127.0.0.1";
        p.port = 3128;
        p.username = user;
        p.auth_mode = "username_password";
        proxies->save_proxy(p, std::string("pw"));
        for (ProxyEndpoint s : store->proxies()) {
            if (s.name != name) continue;
            s.status = "连接正常";
            s.config_fingerprint = "f";
            store->upsert_proxy(s);
            return s;
        }
        throw std::runtime_error("proxy not stored");
    }
    void add_account(const std::string& name, const std::string& proxy_id) {
        // Each account in a group of its own, bound to its proxy.
        const std::string group = proxy_id.empty() ? std::string("未分组") : "组" + name;
        if (!proxy_id.empty()) {
            store->add_group(group);
            store->set_group_proxy(group, proxy_id);
            store->set_group_proxy_enabled(group, true);
        }
        Account account;
        account.name = name;
        account.group = group;
        account.profile_dir = (install / "账号文件夹" / name).string();
        account.port = 9555 + static_cast<int>(store->accounts().size());
        account.status = "登录正常";
        store->upsert_account(account);
    }
    std::string status_of(const std::string& name) {
        for (const ProxyEndpoint& p : store->proxies())
            if (p.name == name) return p.status;
        return "<gone>";
    }
    PublicIpEcho echo;
    WhitelistService whitelist;
};

TEST_F(WhitelistBoxTest, SavingInvalidatesManagedProxiesOnlyWhenAValueChanged) {
    store->set_proxy_service_config(true, whitelist.base_url(), std::string(MANAGED_PROXY_USERNAME));
    add_proxy("managed", std::string(MANAGED_PROXY_USERNAME));
    add_proxy("third party", "someone");
    open();
    EXPECT_TRUE(box().proxy_service_enabled_check->isChecked());
    EXPECT_EQ(box().proxy_service_url_edit->text().toStdString(), whitelist.base_url());

    ASSERT_TRUE(box().save_proxy_service_settings());
    EXPECT_EQ(status_of("managed"), "连接正常");
    EXPECT_EQ(last_prompt()->title, "保存成功");
    EXPECT_EQ(last_prompt()->text,
              "设置已保存。请在代理IP管理中重新检测本软件代理；账号创建和发布不会重复请求白名单。");

    box().proxy_service_url_edit->setText(QString::fromStdString(whitelist.base_url()) + "/");
    ASSERT_TRUE(box().save_proxy_service_settings(false));  // the same address once trimmed
    EXPECT_EQ(status_of("managed"), "连接正常");

    box().proxy_service_enabled_check->setChecked(false);
    ASSERT_TRUE(box().save_proxy_service_settings(false));
    EXPECT_EQ(status_of("managed"), "待检测");
    EXPECT_EQ(status_of("third party"), "连接正常");
    EXPECT_EQ(box().proxy_service_status_label->text(),
              "白名单检测已关闭；已绑定本软件代理的账号会被阻止启动，不会回退本机直连。");

    box().proxy_service_url_edit->setText("http://whitelist.example.com");
    EXPECT_FALSE(box().save_proxy_service_settings());
    EXPECT_EQ(last_prompt()->title, "代理授权设置无效");
    EXPECT_EQ(last_prompt()->text, "本地测试可使用 HTTP；正式代理授权服务必须使用 HTTPS。");
}

TEST_F(WhitelistBoxTest, TheTestPicksTheFirstAccountBehindAManagedProxy) {
    store->set_proxy_service_config(false, whitelist.base_url(), std::string(MANAGED_PROXY_USERNAME));
    open();
    box().test_proxy_service_settings();
    EXPECT_EQ(last_prompt()->title, "尚未启用");
    EXPECT_EQ(last_prompt()->text, "请先勾选并启用本软件代理自动白名单。");

    box().proxy_service_enabled_check->setChecked(true);
    box().test_proxy_service_settings();
    EXPECT_EQ(last_prompt()->title, "没有快手账号");

    const ProxyEndpoint third = add_proxy("third party", "someone");
    add_account("甲", third.proxy_id);
    add_account("乙", "");
    box().test_proxy_service_settings();
    EXPECT_EQ(last_prompt()->title, "没有本软件代理账号");
    EXPECT_EQ(last_prompt()->text,
              "请先在账号中心粘贴本软件代理并分配给一个快手账号。第三方代理无需测试本白名单接口。");

    QString managed_user = QString::fromLatin1(MANAGED_PROXY_USERNAME.data()).toUpper();
    const ProxyEndpoint managed = add_proxy("托管线路", managed_user.toStdString());
    const ProxyEndpoint managed_too = add_proxy("托管线路二", std::string(MANAGED_PROXY_USERNAME));
    add_account("丙", managed.proxy_id);
    add_account("丁", managed_too.proxy_id);
    whitelist.set_reply([](const nlohmann::json&) {
        return WhitelistReply{403, R"({"code":"QUOTA","message":"白名单额度已用完"})"};
    });
    prompts.clear();
    box().test_proxy_service_settings();
    EXPECT_FALSE(box().test_proxy_service_button->isEnabled());
    EXPECT_EQ(box().proxy_service_status_label->text(),
              "正在检测代理“托管线路”：读取公网IP、同步白名单、检测出口、快手访问与真实Chrome…");
    ASSERT_TRUE(wait_until([&] { return box().test_proxy_service_button->isEnabled(); }));
    ASSERT_EQ(whitelist.requests().size(), 1u);
    EXPECT_NE(whitelist.requests()[0].dump().find("托管线路"), std::string::npos);
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_EQ(prompts[0].kind, "warning");
    EXPECT_EQ(prompts[0].title, "自动白名单测试失败");
    EXPECT_TRUE(prompts[0].text.startsWith("验证失败：")) << prompts[0].text.toStdString();
    EXPECT_TRUE(prompts[0].text.contains("白名单额度已用完"));
    EXPECT_TRUE(prompts[0].text.endsWith("。浏览器已保持未启动，不会退回本机直连。"));
    EXPECT_EQ(prompts[0].text, box().proxy_service_status_label->text());
    EXPECT_EQ(status_of("托管线路"), "检测失败");
    EXPECT_EQ(status_of("托管线路二"), "连接正常");
}

TEST_F(WhitelistBoxTest, AStoppedProxyTestKeepsTheEarlierResult) {
    store->set_proxy_service_config(true, whitelist.base_url(), std::string(MANAGED_PROXY_USERNAME));
    const ProxyEndpoint managed = add_proxy("托管线路", std::string(MANAGED_PROXY_USERNAME));
    std::string message;
    try {
        proxies->test_proxy(managed, [] { return true; });
    } catch (const std::exception& e) {
        message = e.what();
    }
    EXPECT_EQ(message, "代理检测已停止，本次结果未保存。");
    EXPECT_EQ(status_of("托管线路"), "连接正常");
    EXPECT_TRUE(whitelist.requests().empty());
}

TEST_F(SettingsPageTest, WithoutTheTaskConsoleStartSaysNothingIsQueued) {
    open();
    member<QPushButton>("start_publish_button")->click();
    ASSERT_NE(last_prompt(), nullptr);
    EXPECT_EQ(last_prompt()->title, "没有新增任务");
    EXPECT_EQ(last_prompt()->text, "所选账号没有可加入队列的新任务。");
    prompts.clear();
    member<QPushButton>("stop_all_tasks_button")->click();
    EXPECT_TRUE(prompts.empty());
}

}  // namespace
}  // namespace qv::testing

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
