#pragma once
// The legacy module's request header record, sent with the whitelist call and the cloud material calls.
#include "core/net/http_client.h"

namespace qv::legacy {

inline const HttpFields& headers() {
    static const HttpFields record = {
        {"content-type", "application/json"},
        {"User-Agent",
         "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
         "Chrome/92.0.4515.131 Safari/537.36 Edg/92.0.902.67"},
    };
    return record;
}

}  // namespace qv::legacy
