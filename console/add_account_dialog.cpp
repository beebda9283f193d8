/*
 * Walks an operator through adding an account in two phases, with the optional `account` marking
 * the phase: empty means nothing has been created yet, set means a login is awaited. The primary
 * button runs whichever phase is current. Once the account exists, a timer polls for the login as
 * well, and both routes meet in start_login_read. The flags `creating`, `reading` and `checking`
 * keep each kind of background task to one at a time; the callbacks that end a task reset its
 * flag. Success closes the dialog through accept(), and done() stops the timer on the way out.
 */
#include "console/add_account_dialog.h"

#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "console/background_task.h"
#include "console/prompter.h"

namespace qv {

namespace {

const QString CREATE_LABEL = QStringLiteral("创建账号环境并打开浏览器");
const QString CONFIRM_LABEL = QStringLiteral("我已登录，确认读取");
const QString AUTOMATIC_PROMISE = QStringLiteral("扫码完成后无需切回软件，系统会自动读取账号信息并关闭浏览器。");
const QString AUTOMATIC_WATCHING = QStringLiteral("正在自动检测扫码登录状态，登录成功后会自动读取并关闭浏览器。");

QString q(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

AddAccountDialog::AddAccountDialog(AccountCentreServices services, const QStringList& groups, BackgroundTasks& work,
                                   QWidget* parent)
    : QDialog(parent), services_(std::move(services)), work_(work) {
    setWindowTitle(QStringLiteral("添加快手账号"));
    setWindowFlag(Qt::WindowStaysOnTopHint, true);
    setModal(true);
    setMinimumWidth(520);
    auto* layout = new QVBoxLayout(this);
    title_label = new QLabel(QStringLiteral("创建独立 Chrome 账号环境"), this);
    title_label->setObjectName(QStringLiteral("title"));
    layout->addWidget(title_label);
    description_label = new QLabel(QStringLiteral("选择分组后，系统会新增等待登录记录并打开谷歌浏览器。"), this);
    description_label->setObjectName(QStringLiteral("muted"));
    description_label->setWordWrap(true);
    layout->addWidget(description_label);

    form = new QWidget(this);
    auto* form_layout = new QFormLayout(form);
    form_layout->setContentsMargins(0, 0, 0, 0);
    group_combo = new QComboBox(form);
    group_combo->setEditable(false);
    group_combo->addItems(groups.isEmpty() ? QStringList{QStringLiteral("未分组")} : groups);
    form_layout->addRow(QStringLiteral("账号分组"), group_combo);
    label_edit = new QLineEdit(form);
    label_edit->setPlaceholderText(QStringLiteral("例如：餐饮一号、成都探店号"));
    form_layout->addRow(QStringLiteral("账号备注名称"), label_edit);
    layout->addWidget(form);

    status_label = new QLabel(QStringLiteral("将创建：账号文件夹、独立 Chrome Profile、独立调试端口。"), this);
    status_label->setWordWrap(true);
    status_label->setStyleSheet(
        QStringLiteral("background:#f0f5ff;color:#5c6c86;padding:12px;border-radius:8px;"));
    layout->addWidget(status_label);

    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    cancel_button = new QPushButton(QStringLiteral("取消"), this);
    connect(cancel_button, &QPushButton::clicked, this, &QDialog::reject);
    create_button = new QPushButton(CREATE_LABEL, this);
    create_button->setObjectName(QStringLiteral("primary"));
    // One button serves both phases, so the choice is made at click time from `account`, not by
    // reconnecting the signal.
    connect(create_button, &QPushButton::clicked, this, [this] {
        if (account)
            confirm_login();
        else
            create_profile();
    });
    buttons->addWidget(cancel_button);
    buttons->addWidget(create_button);
    layout->addLayout(buttons);

    // Only configured here. create_profile_finished starts it, because there is no login to look
    // for before an account exists.
    login_timer = new QTimer(this);
    login_timer->setInterval(AUTOMATIC_LOGIN_CHECK_MS);
    connect(login_timer, &QTimer::timeout, this, &AddAccountDialog::automatic_login_check);
}

void AddAccountDialog::create_profile() {
    // The method is public and can be called without a click, so the disabled button alone would
    // not stop a second creation.
    if (!create_button->isEnabled() || creating || account) return;
    creating = true;
    create_button->setEnabled(false);
    cancel_button->setEnabled(false);
    create_button->setText(QStringLiteral("正在创建账号环境…"));
    // The work gets copies of the service function and the field texts. It captures neither `this`
    // nor a widget, since Qt widgets may be used only on the GUI thread.
    auto create = services_.create_and_launch;
    const std::string group = group_combo->currentText().toStdString();
    const std::string label = label_edit->text().toStdString();
    start_task(work_, QStringLiteral("创建账号环境"), [create, group, label] { return QVariant::fromValue(create(group, label)); }, this,
                 [this](const QVariant& v) { create_profile_finished(v.value<Account>()); },
                 [this](const QString& m) { create_profile_failed(m); });
}

// Returns to the first phase. `account` is still empty and the form keeps its entries, so the next
// click tries the creation again.
void AddAccountDialog::create_profile_failed(const QString& message) {
    creating = false;
    create_button->setEnabled(true);
    cancel_button->setEnabled(true);
    create_button->setText(CREATE_LABEL);
    prompter().critical(this, QStringLiteral("创建失败"), message);
}

void AddAccountDialog::create_profile_finished(const Account& created) {
    creating = false;
    // From here on the button confirms the login instead of creating, and create_profile refuses
    // to run.
    account = created;
    form->hide();
    title_label->setText(QStringLiteral("等待扫码登录"));
    description_label->setText(
        QStringLiteral("请先在打开的快手首页完成登录；确认登录成功后，再点击下方红色按钮读取账号信息。"));
    show_status(AUTOMATIC_PROMISE);
    cancel_button->setText(QStringLiteral("稍后处理"));
    cancel_button->setEnabled(true);
    create_button->setEnabled(true);
    create_button->setText(CONFIRM_LABEL);
    adjustSize();  // the form went, the status box grew
    // The first check comes one full interval later, after 4000 ms, and repeats until the read
    // succeeds or the dialog ends.
    login_timer->start();
}

// Dereferences `account` without a check, so call it only after create_profile_finished has stored
// one.
void AddAccountDialog::show_status(const QString& closing_line) {
    // The two-string arg fills %1 and %2 in one pass; the port then takes the lowest marker left,
    // %3, and the closing line takes %4.
    status_label->setText(QStringLiteral("账号记录：%1（等待登录）\n账号目录：%2\n独立端口：%3\n\n%4")
                              .arg(q(account->name), q(account->profile_dir))
                              .arg(account->port)
                              .arg(closing_line));
}

void AddAccountDialog::confirm_login() { start_login_read(false); }

void AddAccountDialog::start_login_read(bool automatic) {
    // The button and the timer both arrive here, and this guard lets only the first of them start
    // a read.
    if (!account || reading) return;
    reading = true;
    // Kept for login_read_failed, which is quiet for an automatic read and shows a warning for a
    // requested one.
    reading_automatic = automatic;
    create_button->setEnabled(false);
    // The operator did not ask for an automatic read, so it leaves the cancel button usable.
    if (!automatic) cancel_button->setEnabled(false);
    create_button->setText(QStringLiteral("正在进入创作者中心并读取…"));
    auto confirm = services_.confirm_login;
    start_task(work_, QStringLiteral("读取账号信息"), [confirm, a = *account] { return QVariant::fromValue(confirm(a)); }, this,
                 [this](const QVariant& v) { login_read_finished(v.value<Account>()); },
                 [this](const QString& m) { login_read_failed(m); });
}

// The timer is still running at this point, so after either kind of failure a later tick can start
// another automatic read.
void AddAccountDialog::login_read_failed(const QString& report) {
    reading = false;
    create_button->setEnabled(true);
    cancel_button->setEnabled(true);
    create_button->setText(CONFIRM_LABEL);
    if (reading_automatic) {
        show_status(AUTOMATIC_WATCHING);
        return;
    }
    // A report may span several lines and only its last is shown: "step one\ntimed out\n" gives
    // "timed out". Trimming first keeps the final newline from producing an empty last line; a
    // blank report gets the fixed text instead.
    const QStringList lines = report.trimmed().split(QLatin1Char('\n'));
    const QString last = report.trimmed().isEmpty() ? QStringLiteral("读取账号信息失败") : lines.last().trimmed();
    prompter().warning(this, QStringLiteral("尚未读取成功"), last);
}

void AddAccountDialog::login_read_finished(const Account& confirmed) {
    reading = false;
    account = confirmed;
    // Stopped before the message box: `reading` is already false and `account` is set, so a tick
    // handled while the box is open would pass the guards and begin another read.
    login_timer->stop();
    prompter().information(this, QStringLiteral("添加成功"),
                           QStringLiteral("快手昵称：%1\n快手号：%2\n浏览器已自动关闭。")
                               .arg(q(confirmed.name), q(confirmed.kuaishou_id)));
    accept();
}

void AddAccountDialog::automatic_login_check() {
    // `checking` skips ticks while a check outlasts the interval. A services object with an empty
    // login_completed switches the automatic route off and leaves the button.
    if (!account || reading || checking || !services_.login_completed) return;
    checking = true;
    auto check = services_.login_completed;
    start_task(work_, QStringLiteral("检测扫码登录"), [check, a = *account] { return QVariant(check(a)); }, this,
                 [this](const QVariant& v) {
                     checking = false;
                     // `reading` is tested again because the operator may have pressed the button
                     // while the check ran. A positive result is then dropped, as that read is
                     // already under way.
                     if (v.toBool() && !reading)
                         start_login_read(true);
                     else if (!v.toBool())
                         show_status(AUTOMATIC_WATCHING);
                 },
                 [this](const QString&) {
                     // A failed check counts as "not logged in yet"; the next tick asks again
                     // without disturbing the operator.
                     checking = false;
                     show_status(AUTOMATIC_WATCHING);
                 });
}

// accept() and reject() both end here, and so does closing the window, which makes it the one
// place to stop the polling.
void AddAccountDialog::done(int result) {
    login_timer->stop();
    QDialog::done(result);
}

}  // namespace qv
