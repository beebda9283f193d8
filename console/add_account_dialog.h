#pragma once
// Adding one creator account in two phases: create its environment (profile folder, DevTools port, record in
// "等待登录", browser open on the main site for the QR login), then confirm the login, which reads the identity
// and cookies, marks the account "登录正常" and closes the browser. After the creation the dialog also watches
// for the finished scan every few seconds and then confirms by itself; the button keeps working.
#include <optional>

#include <QDialog>
#include <QStringList>

#include "console/account_centre_services.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;
class QWidget;

namespace qv {

class BackgroundTasks;

inline constexpr int AUTOMATIC_LOGIN_CHECK_MS = 4000;

class AddAccountDialog : public QDialog {
    Q_OBJECT
public:
    AddAccountDialog(AccountCentreServices services, const QStringList& groups, BackgroundTasks& work,
                     QWidget* parent = nullptr);

    void create_profile();
    void create_profile_failed(const QString& message);
    void create_profile_finished(const Account& account);
    void confirm_login();
    void start_login_read(bool automatic);
    void login_read_failed(const QString& report);
    void login_read_finished(const Account& account);
    // The timer's tick: a quiet look at the login, and the confirmation once it is done.
    void automatic_login_check();

    std::optional<Account> account;
    bool creating = false;
    bool reading = false;
    bool reading_automatic = false;
    bool checking = false;

    QLabel* title_label = nullptr;
    QLabel* description_label = nullptr;
    QWidget* form = nullptr;
    QComboBox* group_combo = nullptr;
    QLineEdit* label_edit = nullptr;
    QLabel* status_label = nullptr;
    QPushButton* cancel_button = nullptr;
    QPushButton* create_button = nullptr;
    QTimer* login_timer = nullptr;

    void done(int result) override;

private:
    void show_status(const QString& closing_line);

    AccountCentreServices services_;
    BackgroundTasks& work_;
};

}  // namespace qv
