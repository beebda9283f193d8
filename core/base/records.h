#pragma once
// The two records that travel through the whole system, stored as JSON objects in the state file.
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "core/base/json_values.h"

namespace qv {

// 32 lower-case hexadecimal digits of a random (version 4) UUID, without hyphens.
std::string new_proxy_id();

// A stored object that cannot become a record: an unknown member, a missing required field or a value of the
// wrong kind. The message names the record and the member.
class RecordError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Account {
    std::string name;
    std::string group;
    std::string profile_dir;
    int port = 0;
    std::string kuaishou_id;
    std::string status = "等待登录";
    double created_at = now_seconds();  // seconds since the epoch; the time of building unless given
    std::string status_detail;
    std::string proxy_id;
    std::string followers;
    std::string cookie_secret;  // protected secret text of the saved cookies

    // Every field, in field order, defaults included.
    nlohmann::ordered_json to_json() const;
    // Strict by member name: unknown members and missing required fields (name, group, profile_dir, port)
    // refuse the whole record. A legacy "douyin_id" becomes kuaishou_id when kuaishou_id is absent.
    static Account from_json(const nlohmann::ordered_json& object);
};

struct ProxyEndpoint {
    std::string name;
    std::string protocol;
    std::string host;
    int port = 0;
    std::string auth_mode = "ip_whitelist";
    std::string username;
    std::string password_secret;  // protected secret text of the upstream password
    std::string expected_ip;
    std::string region;
    bool enabled = true;
    std::string status = "待检测";
    std::string status_detail;
    std::string last_ip;
    std::string detected_city;
    std::string detected_region;
    std::string detected_country;
    std::string expires_at;
    int latency_ms = 0;
    double last_checked = 0.0;
    std::string public_ip;
    std::string whitelist_status;
    std::string platform_status;
    std::string chrome_status;
    std::string config_fingerprint;
    int validation_revision = 0;
    std::string proxy_id = new_proxy_id();  // a fresh random id unless given

    // "{protocol}://{host}:{port}", or "" when the host is blank or the port lies outside 1..65535.
    // An IPv6 literal host is written in brackets so that the address stays a valid URL.
    std::string server() const;
    // The short status label shown beside a proxy in lists.
    std::string display() const;

    nlohmann::ordered_json to_json() const;
    // Strict by member name: unknown members and missing required fields (name, protocol, host, port) refuse the
    // whole record.
    static ProxyEndpoint from_json(const nlohmann::ordered_json& object);
};

// The host as it must appear in a URL's authority: IPv6 literals get brackets (once), other hosts stay as they are.
std::string url_host(const std::string& host);

}  // namespace qv
