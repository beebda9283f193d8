#pragma once
// Protected secret text: the only form in which a secret (proxy password, AI key, account cookies) is kept on
// disk. "dpapi:" + padded base64 of a blob enciphered under the current user's local key; "" stays "".
// There is no plain-text form and no fallback to one.
#include <stdexcept>
#include <string>
#include <string_view>

namespace qv {

inline constexpr std::string_view SECRET_PREFIX = "dpapi:";
inline constexpr std::string_view SECRET_PROXY_PASSWORD = "代理密码";
inline constexpr std::string_view SECRET_AI_KEY = "AI 接口的 API Key";
inline constexpr std::string_view SECRET_UNPROTECT_FAILED_TAIL = "无法由当前系统用户解密：";
inline constexpr std::string_view SECRET_PROTECT_FAILED = "代理密码无法写入本机安全存储：";
inline constexpr std::string_view SECRET_NOT_PROTECTED = "代理密码不是受保护格式，请在代理设置中重新填写。";
inline constexpr std::string_view SECRET_UNPROTECT_FAILED = "代理密码无法由当前系统用户解密：";

// Carries the finished message; it never holds the secret itself.
class SecretError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::string protect_local_secret(std::string_view value);
// `what` names the secret in failure messages, so that a failure is never reported as another secret's.
std::string unprotect_local_secret(std::string_view value, std::string_view what = SECRET_PROXY_PASSWORD);

}  // namespace qv
