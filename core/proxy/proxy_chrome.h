#pragma once
// The Chrome switches with which every account browser, login check and proxy probe is started.
#include <optional>
#include <string>
#include <vector>

namespace qv {

struct ProxyEndpoint;

// Fail-closed: no proxy or a disabled one gives no switches; an enabled proxy without a usable address throws
// ProxyInputError ("账号绑定的代理IP配置不完整，已阻止使用本机直连启动。"); a proxy with credentials is named by
// the address of this process's relay (a password that cannot be decrypted throws). `profile_dir` has no effect.
std::vector<std::string> chrome_proxy_arguments(const std::optional<ProxyEndpoint>& proxy,
                                                const std::string& profile_dir = {});

// The browser maker's own background services, reached directly rather than through the proxy.
std::string chrome_proxy_bypass_list();

}  // namespace qv
