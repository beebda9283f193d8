#pragma once
// The one HTTP module of the system: every outside call (AI, update feed, whitelist, cloud editing, public IP,
// geolocation, gateway) goes through here. Built on libcurl.
//
// Guarantees every caller relies on:
// - TLS peers are always verified (the system's CAs plus the optional extra CA file of the endpoints);
// - a connect time-out and a read time-out (no byte for that long ends the transfer) on every call;
// - the machine's proxy configuration is honoured unless the request says "direct" or names a proxy;
// - credentials never travel in a URL and never appear in an error message;
// - a long call stops cooperatively through the request's `cancelled` callback.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv {

using HttpFields = std::vector<std::pair<std::string, std::string>>;

enum class HttpProxyMode {
    System,    // the machine's proxy configuration (http_proxy, https_proxy, no_proxy)
    Direct,    // no proxy at all, whatever the environment says
    Explicit,  // the proxy named by `HttpProxy::url`
};

struct HttpProxy {
    HttpProxyMode mode = HttpProxyMode::System;
    std::string url;  // "http://host:port", "socks5://host:port", ...; never with credentials in it
    std::string username;
    std::string password;

    static HttpProxy system() { return {}; }
    static HttpProxy direct() { return {HttpProxyMode::Direct, {}, {}, {}}; }
    static HttpProxy via(std::string url, std::string username = {}, std::string password = {}) {
        return {HttpProxyMode::Explicit, std::move(url), std::move(username), std::move(password)};
    }
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    HttpFields query;    // appended to the URL, percent-encoded, in this order
    HttpFields headers;  // added after the client's default headers (a same-named one replaces the default)
    std::string body;
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
    std::chrono::milliseconds read_timeout{std::chrono::seconds(30)};  // longest stretch without any byte
    std::chrono::milliseconds total_timeout{0};                          // 0: none
    HttpProxy proxy;
    bool follow_redirects = true;
    // Polled while the transfer runs (at least about once a second); true ends it with HttpErrorKind::Cancelled.
    std::function<bool()> cancelled;
    // A reply body larger than this ends the transfer (downloads to a file are not limited).
    std::uint64_t max_body_bytes = 64ull << 20;
};

struct HttpResponse {
    long status = 0;
    HttpFields headers;  // names lower-cased, in arrival order (of the last response when redirected)
    std::string body;
    std::string effective_url;

    bool ok() const { return status >= 200 && status < 300; }
    // The first header of that name (case-insensitive), or empty text.
    std::string header(std::string_view name) const;
    // The body as JSON; throws HttpError (kind BadBody) when it is not JSON.
    nlohmann::ordered_json json() const;
};

enum class HttpErrorKind {
    Timeout,    // connect or read time-out
    Connect,    // refused, name resolution, TLS, proxy
    Status,     // an HTTP error status (only from raise_for_status or calls that say they check it)
    Cancelled,  // the request's `cancelled` callback said so
    BadBody,    // body not usable: not JSON, too large, shorter than announced
    Transfer,   // anything else on the way
    File,       // a download's local file could not be written or renamed
};

class HttpError : public std::runtime_error {
public:
    HttpError(HttpErrorKind kind, const std::string& message, long status = 0)
        : std::runtime_error(message), kind_(kind), status_(status) {}
    HttpErrorKind kind() const { return kind_; }
    long status() const { return status_; }

private:
    HttpErrorKind kind_;
    long status_;
};

// Throws HttpError (kind Status, message "HTTP {status}") for a status of 400 and above.
void raise_for_status(const HttpResponse& response);

// A URL fit for a message: user information removed.
std::string redact_url(std::string_view url);

// Percent-encoding of one query value or path segment (RFC 3986 unreserved characters kept).
std::string url_encode(std::string_view text);

class HttpClient {
public:
    HttpClient() = default;
    explicit HttpClient(HttpFields default_headers) : default_headers_(std::move(default_headers)) {}

    const HttpFields& default_headers() const { return default_headers_; }
    void set_default_header(const std::string& name, const std::string& value);

    // One call; the whole body is kept in memory. Statuses are not errors here: check `status`.
    HttpResponse send(const HttpRequest& request) const;

    // GET, the status checked (400 and above throws kind Status) and the body parsed as JSON.
    nlohmann::ordered_json get_json(HttpRequest request) const;

    // Hands the body to `on_data` piece by piece instead of keeping it; `on_data` returning false stops the
    // transfer with kind Cancelled. The response comes back without a body. `on_head` sees status and headers
    // before the first body byte (it may throw to refuse the reply).
    HttpResponse stream(const HttpRequest& request, const std::function<bool(std::string_view)>& on_data,
                        const std::function<void(const HttpResponse&)>& on_head = {}) const;

    // Streams the body into "{target}.part" and renames it onto `target` once complete. An error status,
    // a body shorter than announced, an empty body (unless allowed) or a cancellation leaves no ".part"
    // file and does not touch an existing `target`.
    HttpResponse download(const HttpRequest& request, const std::filesystem::path& target,
                          bool allow_empty = false) const;

private:
    HttpFields default_headers_;
};

}  // namespace qv
