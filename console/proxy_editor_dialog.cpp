/*
 * Turns one pasted proxy line and an optional name into a proxy record and hands it to the save
 * service. Whether `proxy_` holds a value separates editing from adding, both in the texts shown
 * and in whether an empty address is accepted. Each change of the address is parsed just to update
 * the type hint; saving parses it again, and only there does a bad address stop the operator. A
 * successful save leaves the record in `saved_proxy` before the dialog accepts, ready for the
 * caller to read.
 */
#include "console/proxy_editor_dialog.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "console/prompter.h"
#include "core/base/unicode_text.h"
#include "core/proxy/proxy_identity.h"
#include "core/proxy/proxy_text.h"
#include "core/store/json_store.h"

namespace qv {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

QLabel* wrapped(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    return label;
}

}  // namespace

// The services and the record are held by value, while the store is held by reference and must
// outlive the dialog.
ProxyEditorDialog::ProxyEditorDialog(AccountCentreServices services, JsonStore& store,
                                     std::optional<ProxyEndpoint> proxy, QWidget* parent)
    : QDialog(parent), services_(std::move(services)), store_(store), proxy_(std::move(proxy)) {
    const bool editing = proxy_.has_value();
    setWindowTitle(editing ? QStringLiteral("编辑代理IP") : QStringLiteral("新增代理IP"));
    setModal(true);
    setMinimumSize(960, 760);
    resize(1040, 800);
    auto* layout = new QVBoxLayout(this);
    auto* heading = new QLabel(editing ? QStringLiteral("编辑代理IP") : QStringLiteral("粘贴一条代理即可完成"), this);
    heading->setObjectName(QStringLiteral("title"));
    layout->addWidget(heading);
    auto* note = wrapped(QStringLiteral("支持直接粘贴供应商复制的 HTTP、SOCKS5 或竖线格式。协议、IP、端口、用户名和密码由软件自动识别；"
                                        "同一代理可以分配给多个账号。"),
                         this);
    note->setObjectName(QStringLiteral("muted"));
    layout->addWidget(note);

    auto* box = new QGroupBox(QStringLiteral("代理信息"), this);
    box->setMinimumHeight(380);
    auto* box_layout = new QVBoxLayout(box);
    box_layout->addWidget(new QLabel(QStringLiteral("代理地址"), box));
    proxy_text_edit = new QLineEdit(box);
    proxy_text_edit->setMinimumHeight(60);
    proxy_text_edit->setEchoMode(QLineEdit::Password);
    // The stored address is shown as placeholder text, so the field itself stays empty until the
    // operator types and save_proxy can read empty as "keep". The password part is a fixed run of
    // asterisks, and without a user name the whole credential part is dropped.
    if (editing) {
        const auto& p = *proxy_;
        proxy_text_edit->setPlaceholderText(QStringLiteral("当前：") + q(p.protocol) + QStringLiteral("://") +
                                            (p.username.empty() ? QString() : q(p.username) + QStringLiteral(":******@")) +
                                            q(p.host) + QLatin1Char(':') + QString::number(p.port) +
                                            QStringLiteral("；留空表示保留"));
    } else {
        proxy_text_edit->setPlaceholderText(
            QStringLiteral("粘贴 http://用户名:密码@IP:端口、socks5://… 或 IP|端口|用户名|密码"));
    }
    box_layout->addWidget(proxy_text_edit);
    proxy_type_hint = wrapped(QStringLiteral("代理类型：等待粘贴代理地址"), box);
    proxy_type_hint->setMinimumHeight(84);
    proxy_type_hint->setStyleSheet(QStringLiteral("background:#f0f5ff;color:#53698d;padding:10px;border-radius:6px;"));
    // The hint otherwise follows textChanged, which has not fired for an untouched field, so an
    // edited proxy gets its first hint from the stored user name.
    if (editing) {
        proxy_type_hint->setText(is_managed_user(proxy_->username)
                                     ? QStringLiteral("代理类型：本软件代理配置（仅点击“检测”时同步白名单）")
                                     : QStringLiteral("代理类型：第三方代理IP配置（不会访问本软件代理后台）"));
    }
    box_layout->addWidget(proxy_type_hint);
    box_layout->addWidget(new QLabel(QStringLiteral("备注名称"), box));
    name_edit = new QLineEdit(box);
    name_edit->setMinimumHeight(60);
    name_edit->setPlaceholderText(QStringLiteral("选填备注，例如：重庆静态IP；留空自动使用 IP:端口"));
    if (editing) name_edit->setText(q(proxy_->name));
    box_layout->addWidget(name_edit);
    layout->addWidget(box);

    auto* warning = wrapped(QStringLiteral("保存后请点击“检测”，软件会自动获取实际出口 IP、城市和地区，无需手工填写。代理密码使用当前系统用户的本机密钥加密，"
                                           "不写入任务表格和运行日志。自动白名单将通过你的授权服务器完成，51 主账号和 appkey 不会进入客户端。"),
                            this);
    warning->setMinimumHeight(124);
    warning->setStyleSheet(
        QStringLiteral("background:#fff8e8;color:#8b6518;border:1px solid #f4d99a;padding:12px;border-radius:8px;"));
    layout->addWidget(warning);
    layout->addStretch(1);

    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    auto* cancel = new QPushButton(QStringLiteral("取消"), this);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    auto* save = new QPushButton(QStringLiteral("保存代理IP"), this);
    save->setObjectName(QStringLiteral("primary"));
    // Connected to save_proxy rather than accept, so that the dialog closes only once the service
    // has taken the record.
    connect(save, &QPushButton::clicked, this, &ProxyEditorDialog::save_proxy);
    buttons->addWidget(cancel);
    buttons->addWidget(save);
    layout->addLayout(buttons);
    connect(proxy_text_edit, &QLineEdit::textChanged, this, &ProxyEditorDialog::refresh_proxy_type_hint);
}

bool ProxyEditorDialog::is_managed_user(const std::string& username) {
    // The check works on a ProxyEndpoint, so a probe with nothing but the user name is enough. The
    // configured name is read from the store on each call, and when it is empty the choice of name
    // is left to is_managed_proxy.
    ProxyEndpoint probe;
    probe.username = username;
    const std::string managed = store_.proxy_service_config().managed_username;
    return managed.empty() ? is_managed_proxy(probe) : is_managed_proxy(probe, managed);
}

void ProxyEditorDialog::refresh_proxy_type_hint(const QString& text) {
    const std::string value = trim(text.toStdString());
    // Blank text leaves the hint as it stands instead of calling the format incomplete.
    if (value.empty()) return;
    try {
        const ParsedProxy parsed = parse_proxy_text(value);
        proxy_type_hint->setText(is_managed_user(parsed.username)
                                     ? QStringLiteral("代理类型：本软件代理配置；点击“检测”时一次性读取公网IP并同步 51 白名单。")
                                     : QStringLiteral("代理类型：第三方代理IP配置；直接使用，不经过本软件代理后台。"));
    } catch (const ProxyInputError&) {
        // Half-typed text is normal while editing, so the parse error that opens a warning in
        // save_proxy is only a neutral hint here.
        proxy_type_hint->setText(QStringLiteral("代理类型：格式尚未完整，继续粘贴即可"));
    }
}

// Each early return leaves the dialog open with its inputs intact, so the operator can correct
// them and try again.
void ProxyEditorDialog::save_proxy() {
    const std::string text = trim(proxy_text_edit->text().toStdString());
    // Once this block is passed, `parsed` or `proxy_` holds a value. The merge below dereferences
    // `proxy_` without a test whenever `parsed` is empty and depends on that.
    std::optional<ParsedProxy> parsed;
    if (!text.empty()) {
        try {
            parsed = parse_proxy_text(text);
        } catch (const ProxyInputError& e) {
            prompter().warning(this, QStringLiteral("代理格式错误"), QString::fromUtf8(e.what()));
            return;
        }
    } else if (!proxy_) {
        prompter().warning(this, QStringLiteral("请填写代理"), QStringLiteral("请先粘贴代理地址。"));
        return;
    }
    // The record starts from defaults. An edit carries over the id, which ties it to the existing
    // proxy, and the enabled flag and password secret, for which the dialog has no field. Anything
    // not copied, such as region or last_ip, reaches the service with its default value.
    ProxyEndpoint record;
    if (proxy_) {
        record.proxy_id = proxy_->proxy_id;
        record.enabled = proxy_->enabled;
        record.password_secret = proxy_->password_secret;
    }
    // The address is taken as a whole from one source, never mixed: a pasted line without a user
    // name does not inherit the stored one.
    if (parsed) {
        record.protocol = parsed->protocol;
        record.host = parsed->host;
        record.port = parsed->port;
        record.auth_mode = parsed->auth_mode;
        record.username = parsed->username;
    } else {
        record.protocol = proxy_->protocol;
        record.host = proxy_->host;
        record.port = proxy_->port;
        record.auth_mode = proxy_->auth_mode;
        record.username = proxy_->username;
    }
    record.name = trim(name_edit->text().toStdString());
    // This has to follow the merge, since the fallback uses the final host and port: host "h" with
    // port 8080 is named "h:8080".
    if (record.name.empty()) record.name = record.host + ":" + std::to_string(record.port);
    record.expected_ip.clear();
    // No value means that no address was pasted, which the service can tell apart from a password
    // supplied with a new address.
    std::optional<std::string> password;
    if (parsed) password = parsed->password;
    try {
        services_.save_proxy(record, password);
    } catch (const std::exception& e) {
        prompter().warning(this, QStringLiteral("保存失败"), QString::fromUtf8(e.what()));
        return;
    }
    saved_proxy = record;
    accept();
}

}  // namespace qv
