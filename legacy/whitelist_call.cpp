/*
 * Loads the protected key from its file and registers the caller's address with the proxy vendor
 * from a background thread. start() launches run(), which sends the same request until a response
 * arrives or stop() raises the shared flag. Attempt count and status are atomics, so other threads
 * can read them while the call is under way.
 */
#include "legacy/whitelist_call.h"

#include <fstream>
#include <sstream>

#include "core/base/local_secret.h"
#include "core/base/unicode_text.h"
#include "core/net/http_client.h"
#include "legacy/request_headers.h"

namespace qv::legacy {

std::optional<std::string> read_whitelist_key(const std::filesystem::path& file, std::string* problem) {
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) {
        *problem = "未找到代理白名单密钥文件“" + file.string() + "”，已跳过白名单登记";
        return std::nullopt;
    }
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in) {
        *problem = "代理白名单密钥文件“" + file.string() + "”无法读取，已跳过白名单登记";
        return std::nullopt;
    }
    const std::string stored = trim(text.str());
    // rfind with position 0 looks only at the start, so this is a prefix test. A key stored as
    // plain text is turned down here, before any decryption is tried.
    if (stored.rfind(SECRET_PREFIX, 0) != 0) {
        *problem = "代理白名单密钥不是受保护格式，已跳过白名单登记";
        return std::nullopt;
    }
    try {
        std::string key = unprotect_local_secret(stored);
        if (key.empty()) {
            *problem = "代理白名单密钥为空，已跳过白名单登记";
            return std::nullopt;
        }
        return key;
    } catch (const std::exception& e) {
        *problem = std::string("代理白名单密钥无法解密：") + e.what() + "，已跳过白名单登记";
        return std::nullopt;
    }
}

WhitelistCall::WhitelistCall(std::string host, std::string key, Line out, WhitelistTiming timing)
    : host_(std::move(host)), key_(std::move(key)), out_(std::move(out)), timing_(timing) {
    while (!host_.empty() && host_.back() == '/') host_.pop_back();
}

WhitelistCall::~WhitelistCall() { stop(); }

bool WhitelistCall::acceptable_host(const std::string& host) {
    return host.rfind("https://", 0) == 0 && host.size() > 8;
}

void WhitelistCall::start() {
    // A thread that has finished stays joinable until stop(), so a second start() does nothing.
    // stopping_ is never cleared, so after stop() a new thread would leave its loop at once.
    if (thread_.joinable() || !acceptable_host(host_)) return;
    thread_ = std::thread([this] { run(); });
}

void WhitelistCall::stop() {
    {
        // The flag changes under the mutex that run() holds while testing it. Otherwise the
        // notification could fall between that test and the sleep, and stop() would sit out the
        // whole pause.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

std::string WhitelistCall::scrub(std::string text) const {
    // An empty key must leave early: an empty search text matches at every position, so the loop
    // below would not end.
    if (key_.empty()) return text;
    // The key travels in the query, so an error text may quote it in URL-encoded form as well as
    // plain.
    for (const std::string& form : {key_, url_encode(key_)}) {
        for (size_t at = text.find(form); at != std::string::npos; at = text.find(form, at)) {
            text.replace(at, form.size(), "***");
        }
    }
    return text;
}

void WhitelistCall::run() {
    HttpClient client(headers());
    HttpRequest request;
    request.url = host_ + "/white-ip/add";
    request.query = {{"appkey", key_}, {"isdel", "1"}, {"ips", "AUTO"}};
    request.connect_timeout = timing_.connect_timeout;
    request.read_timeout = timing_.attempt_timeout;
    request.total_timeout = timing_.attempt_timeout;
    request.cancelled = [this] { return stopping_.load(); };
    while (!stopping_) {
        attempts_.fetch_add(1);
        try {
            const HttpResponse response = client.send(request);
            // 0 is what answered() takes for "no answer yet", so a response without a positive
            // status is stored as 1. A 403 is stored as 403 and ends the call like a 200.
            status_ = response.status > 0 ? response.status : 1;
            out_("代理白名单登记已发送，服务器返回 HTTP " + std::to_string(response.status));
            return;
        } catch (const HttpError& e) {
            if (e.kind() == HttpErrorKind::Cancelled || stopping_) return;
            out_(scrub("代理白名单登记没有得到回应（" + std::string(e.what()) + "），2 秒后重试"));
        } catch (const std::exception& e) {
            out_(scrub("代理白名单登记出错（" + std::string(e.what()) + "），2 秒后重试"));
        }
        std::unique_lock lock(mutex_);
        wake_.wait_for(lock, timing_.retry_pause, [this] { return stopping_.load(); });
    }
}

}  // namespace qv::legacy
