#pragma once
// A picker of one proxy (or direct connection) for a set of accounts.
#include <string>
#include <vector>

#include <QDialog>

#include "core/base/records.h"

class QListWidget;

namespace qv {

class ProxyAssignmentDialog : public QDialog {
    Q_OBJECT
public:
    ProxyAssignmentDialog(const std::vector<ProxyEndpoint>& proxies, int account_count,
                          const std::string& current_proxy_id = {}, QWidget* parent = nullptr);
    // Empty for direct connection.
    std::string selected_proxy_id() const;

    QListWidget* proxy_list = nullptr;
};

}  // namespace qv
