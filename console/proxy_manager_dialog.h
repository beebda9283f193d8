#pragma once
// The proxy manager: every saved proxy with its last check, adding or editing one from a pasted line, checking a
// proxy on a thread of its own, and deleting. Binding proxies to accounts happens per group in the group manager.
#include <map>
#include <optional>
#include <set>
#include <string>

#include <QDialog>

#include "console/account_centre_services.h"

class QTableWidget;

namespace qv {

class BackgroundTask;
class BackgroundTasks;
class JsonStore;

// The eight lines of the box after a passed check; `stored` is the proxy as saved by the check.
QString proxy_test_summary(const ProxyTestResult& result, const std::optional<ProxyEndpoint>& stored);

class ProxyManagerDialog : public QDialog {
    Q_OBJECT
public:
    ProxyManagerDialog(AccountCentreServices services, JsonStore& store, BackgroundTasks& work,
                       QWidget* parent = nullptr);

    void refresh();
    std::optional<ProxyEndpoint> proxy_by_id(const std::string& proxy_id);
    void add_proxy();
    void edit_proxy(const std::string& proxy_id);
    void test_proxy(const std::string& proxy_id);
    void test_finished(BackgroundTask* worker, const ProxyTestResult& result);
    void test_failed(BackgroundTask* worker, const QString& message);
    void delete_proxy(const std::string& proxy_id);
    // Called once the modal run is over: the dialog deletes itself now, or after its last check has reported.
    void release_when_idle();

    // Checks started here that have not reported yet, with the proxy each one checks.
    std::map<BackgroundTask*, std::string> workers;
    QTableWidget* proxy_table = nullptr;

private:
    QWidget* box_parent();
    void finish_worker(BackgroundTask* worker);

    AccountCentreServices services_;
    JsonStore& store_;
    BackgroundTasks& work_;
    bool release_ = false;
};

}  // namespace qv
