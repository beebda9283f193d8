#pragma once
// Adding or editing one proxy from a vendor's whole proxy line. The pasted address is masked like a password and
// the stored password is never shown; an edit with an empty address keeps the stored address and password.
#include <optional>

#include <QDialog>

#include "console/account_centre_services.h"

class QLabel;
class QLineEdit;

namespace qv {

class JsonStore;

class ProxyEditorDialog : public QDialog {
    Q_OBJECT
public:
    // `proxy` is the record to edit, none when adding. The store gives the managed-proxy user name.
    ProxyEditorDialog(AccountCentreServices services, JsonStore& store, std::optional<ProxyEndpoint> proxy,
                      QWidget* parent = nullptr);

    void refresh_proxy_type_hint(const QString& text);
    void save_proxy();

    std::optional<ProxyEndpoint> saved_proxy;
    QLineEdit* proxy_text_edit = nullptr;
    QLabel* proxy_type_hint = nullptr;
    QLineEdit* name_edit = nullptr;

private:
    bool is_managed_user(const std::string& username);

    AccountCentreServices services_;
    JsonStore& store_;
    std::optional<ProxyEndpoint> proxy_;
};

}  // namespace qv
