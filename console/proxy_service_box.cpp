/*
 * Builds the form for the managed-proxy whitelist, stores its switch and address, and runs a live
 * check of one proxy as a background task. The save button and the test share one save method, so
 * a test runs on what the form shows at that moment. The test looks for an account behind a
 * managed proxy, starts the work and returns at once. The outcome arrives later through the task's
 * signals, in one of two handlers that write the status label and open a message box.
 */
#include "console/proxy_service_box.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVariantMap>

#include "console/prompter.h"
#include "console/lookup_name.h"
#include "core/base/endpoints.h"
#include "core/proxy/proxy_identity.h"
#include "core/proxy/proxy_validation.h"
#include "core/store/json_store.h"

namespace qv {

ProxyServiceBox::ProxyServiceBox(JsonStore& store, ProxyValidation& proxies, BackgroundTasks& tasks, QWidget* dialogs,
                                 QWidget* parent)
    : QGroupBox(QStringLiteral("代理IP自动识别与白名单"), parent),
      store_(store),
      proxies_(proxies),
      tasks_(tasks),
      window_(dialogs) {
    // The widgets are filled from the store once, here; nothing in this class copies a later
    // change in the store back into them.
    const ProxyServiceConfig config = store_.proxy_service_config();
    auto* form = new QFormLayout(this);

    proxy_service_enabled_check = with_spec_name(
        new QCheckBox(QStringLiteral("启用本软件代理白名单检测（第三方代理不经过后台）"), this),
        "proxy_service_enabled_check");
    proxy_service_enabled_check->setChecked(config.enabled);
    form->addRow(QStringLiteral("使用状态"), proxy_service_enabled_check);

    proxy_service_url_edit = with_spec_name(new QLineEdit(QString::fromStdString(config.url), this),
                                            "proxy_service_url_edit");
    // The placeholder is only a hint. text() does not return it, so a box left blank passes blank
    // text to the store, not this address.
    proxy_service_url_edit->setPlaceholderText(QStringLiteral("正式授权服务：") +
                                               QString::fromStdString(endpoints().whitelist_service));
    form->addRow(QStringLiteral("管理服务地址"), proxy_service_url_edit);

    proxy_service_status_label = with_spec_name(
        new QLabel(QStringLiteral("点击代理IP管理中的“检测”后，软件会一次性读取公网IP、同步 51 白名单、检测代理出口、"
                                  "快手可访问性和真实Chrome出口；创建账号时只复用保存结果。"),
                   this),
        "proxy_service_status_label");
    proxy_service_status_label->setWordWrap(true);
    form->addRow(QStringLiteral("安全规则"), proxy_service_status_label);

    auto* buttons = new QHBoxLayout();
    save_proxy_service_button =
        with_spec_name(new QPushButton(QStringLiteral("保存自动白名单设置"), this), "save_proxy_service_button");
    save_proxy_service_button->setObjectName(QStringLiteral("primary"));
    test_proxy_service_button =
        with_spec_name(new QPushButton(QStringLiteral("测试本软件代理白名单"), this), "test_proxy_service_button");
    buttons->addWidget(save_proxy_service_button);
    buttons->addWidget(test_proxy_service_button);
    buttons->addStretch(1);
    form->addRow(buttons);
    // The lambda drops the signal's own `checked` argument. Connected directly, that value, false
    // for a plain button, would land in show_message and the operator would get no confirmation.
    connect(save_proxy_service_button, &QPushButton::clicked, this, [this] { save_proxy_service_settings(true); });
    connect(test_proxy_service_button, &QPushButton::clicked, this, &ProxyServiceBox::test_proxy_service_settings);
}

// Stores both inputs and returns whether that worked. show_message silences only the confirmation:
// a failure is shown either way, so a caller that gets false has nothing more to report.
bool ProxyServiceBox::save_proxy_service_settings(bool show_message) {
    try {
        // The earlier settings serve twice: they supply the managed user name, which the form has
        // no field for, and they are what the new settings are compared with below.
        const ProxyServiceConfig before = store_.proxy_service_config();
        store_.set_proxy_service_config(proxy_service_enabled_check->isChecked(),
                                        proxy_service_url_edit->text().toStdString(), before.managed_username);
        // The cache is cleared on every save, even one that changes nothing; the saved validations
        // are dropped only when the settings differ.
        proxies_.clear_proxy_service_cache();
        // Read back from the store instead of being put together from the widgets, so the
        // comparison and the status text rest on the values the store holds.
        const ProxyServiceConfig after = store_.proxy_service_config();
        // Every managed proxy's saved test was made against the old settings.
        if (!(after == before)) proxies_.invalidate_managed_proxy_validations();
        const QString status =
            after.enabled
                ? QStringLiteral("设置已保存。请在代理IP管理中重新检测本软件代理；账号创建和发布不会重复请求白名单。")
                : QStringLiteral("白名单检测已关闭；已绑定本软件代理的账号会被阻止启动，不会回退本机直连。");
        proxy_service_status_label->setText(status);
        if (show_message) prompter().information(window_, QStringLiteral("保存成功"), status);
        return true;
    } catch (const std::exception& e) {
        prompter().warning(window_, QStringLiteral("代理授权设置无效"), QString::fromUtf8(e.what()));
        return false;
    }
}

void ProxyServiceBox::test_proxy_service_settings() {
    // The button is disabled during a run, so this guard is for calls that reach the method in
    // another way.
    if (test_running()) {
        prompter().information(window_, QStringLiteral("正在测试"), QStringLiteral("代理授权测试正在进行，请稍候。"));
        return;
    }
    // Saving first, without the confirmation box, makes the test use the values on screen. A
    // refused save has already shown its warning.
    if (!save_proxy_service_settings(false)) return;
    const ProxyServiceConfig config = store_.proxy_service_config();
    if (!config.enabled) {
        prompter().warning(window_, QStringLiteral("尚未启用"), QStringLiteral("请先勾选并启用本软件代理自动白名单。"));
        return;
    }
    const std::vector<Account> accounts = store_.accounts();
    if (accounts.empty()) {
        prompter().warning(window_, QStringLiteral("没有快手账号"),
                           QStringLiteral("请先在账号中心添加至少一个账号，再测试后台代理分配。"));
        return;
    }
    std::optional<Account> chosen;
    std::optional<ProxyEndpoint> proxy;
    // Takes the accounts in store order and stops at the first match. With A having no proxy, B a
    // third-party one and C and D managed ones, C is tested and D is not looked at. Leaving the
    // loop by break also keeps C's proxy in `proxy` for the status text below.
    for (const Account& account : accounts) {
        try {
            proxy = proxies_.proxy_for(account);
        } catch (const std::exception&) {
            proxy.reset();  // an account whose proxy cannot be read is not a candidate
        }
        if (proxy && is_managed_proxy(*proxy, config.managed_username)) {
            chosen = account;
            break;
        }
    }
    if (!chosen) {
        prompter().warning(window_, QStringLiteral("没有本软件代理账号"),
                           QStringLiteral("请先在账号中心粘贴本软件代理并分配给一个快手账号。第三方代理无需测试本白名单接口。"));
        return;
    }
    // Disabled before the task starts and enabled again only by the ended signal, so neither
    // result handler has to touch the button.
    test_proxy_service_button->setEnabled(false);
    proxy_service_status_label->setText(
        QStringLiteral("正在检测代理“%1”：读取公网IP、同步白名单、检测出口、快手访问与真实Chrome…")
            .arg(QString::fromStdString(proxy->name)));
    BackgroundTask* task =
        tasks_.start(QStringLiteral("代理白名单测试"), proxy_authorization_test_work(proxies_, *chosen));
    // With this box as receiver, the three connections end when it is destroyed, and a late report
    // then calls nothing here.
    connect(task, &BackgroundTask::succeeded, this, &ProxyServiceBox::proxy_service_test_succeeded);
    connect(task, &BackgroundTask::failed, this, &ProxyServiceBox::proxy_service_test_failed);
    connect(task, &BackgroundTask::ended, this, [this] { test_proxy_service_button->setEnabled(true); });
    // Held in a QPointer, which turns null when the task object is deleted; test_running() then
    // answers false instead of reading a dead object.
    proxy_authorization_task = task;
}

void ProxyServiceBox::proxy_service_test_succeeded(const QVariant& proxy_data) {
    const QVariantMap proxy = proxy_data.toMap();
    // The four values go in through one arg() call, so a proxy name that itself contains "%2" is
    // not taken for a placeholder. A key absent from the map gives an empty string.
    const QString status =
        QStringLiteral("验证通过：代理 %1（%2:%3）已完成白名单、快手访问和真实Chrome出口检测；出口IP %4。")
            .arg(proxy.value("name").toString(), proxy.value("host").toString(), proxy.value("port").toString(),
                 proxy.value("last_ip").toString());
    // The label keeps the result in sight after the message box is closed.
    proxy_service_status_label->setText(status);
    prompter().information(window_, QStringLiteral("自动白名单测试通过"),
                           status + QStringLiteral("\n\n代理平台主账号和密码未保存在客户端。"));
}

void ProxyServiceBox::proxy_service_test_failed(const QString& message) {
    const QString status = QStringLiteral("验证失败：%1。浏览器已保持未启动，不会退回本机直连。").arg(message);
    proxy_service_status_label->setText(status);
    prompter().warning(window_, QStringLiteral("自动白名单测试失败"), status);
}

}  // namespace qv
