#pragma once
// What a passed test of a proxy leaves on its record, stored: the fail-closed start check then lets accounts
// behind it run without a test chain against real services.
#include "core/base/records.h"
#include "core/proxy/proxy_validation.h"
#include "core/store/json_store.h"

namespace qv::testing {

inline ProxyEndpoint store_passed_proxy(ProxyValidation& validation, JsonStore& store, ProxyEndpoint p) {
    p.status = "连接正常";
    p.status_detail = "ok";
    p.last_checked = now_seconds();
    p.validation_revision = 1;
    p.last_ip = "1.2.3.4";
    p.platform_status = "可访问";
    p.chrome_status = "出口一致";
    p.whitelist_status = "已同步";
    p.public_ip = "5.6.7.8";
    p.config_fingerprint = validation._proxy_fingerprint(p);
    store.upsert_proxy(p);
    return p;
}

}  // namespace qv::testing
