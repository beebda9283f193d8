#pragma once
// The whitelist-service test as background work: the full proxy test of one account's effective proxy, which
// stores its result, ending with every field of the saved proxy (a QVariantMap). Asked to stop, it ends at its
// next step and stores nothing.
#include "console/background_task.h"
#include "core/base/records.h"

namespace qv {

class ProxyValidation;

// `proxies` must outlive the work.
BackgroundTask::Work proxy_authorization_test_work(ProxyValidation& proxies, Account account);

}  // namespace qv
