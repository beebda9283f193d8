#pragma once
// The settings page's box "代理IP自动识别与白名单": the managed-proxy whitelist service's switch and address, saved
// through the store (managed proxies must be tested again when a value changed), and a live test of the first
// account behind a managed proxy on a thread of its own.
#include <QGroupBox>
#include <QPointer>

#include "console/proxy_authorization_test_work.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace qv {

class JsonStore;
class ProxyValidation;

class ProxyServiceBox : public QGroupBox {
    Q_OBJECT
public:
    // `tasks` runs the test; `dialogs` parents the message boxes.
    ProxyServiceBox(JsonStore& store, ProxyValidation& proxies, BackgroundTasks& tasks, QWidget* dialogs,
                    QWidget* parent);

    bool save_proxy_service_settings(bool show_message = true);
    void test_proxy_service_settings();
    void proxy_service_test_succeeded(const QVariant& proxy_data);
    void proxy_service_test_failed(const QString& message);
    bool test_running() const { return proxy_authorization_task && proxy_authorization_task->is_running(); }

    QCheckBox* proxy_service_enabled_check = nullptr;
    QLineEdit* proxy_service_url_edit = nullptr;
    QLabel* proxy_service_status_label = nullptr;
    QPushButton* save_proxy_service_button = nullptr;
    QPushButton* test_proxy_service_button = nullptr;
    QPointer<BackgroundTask> proxy_authorization_task;

private:
    JsonStore& store_;
    ProxyValidation& proxies_;
    BackgroundTasks& tasks_;
    QWidget* window_;
};

}  // namespace qv
