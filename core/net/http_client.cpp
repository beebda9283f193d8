/*
 * Runs HTTP requests over libcurl, with a fresh easy handle per call. send, stream and download
 * all end in perform, which turns the request into curl options, blocks in easy_perform and
 * converts the outcome into a response or an HttpError. Meanwhile curl calls on_header, on_body
 * and on_progress with one shared Transfer; they store what arrives and note a reason before they
 * stop curl. perform reads those notes before curl's own code, which cannot tell why a callback
 * stopped. Calls on one client share its default headers, so those must not change while a call
 * runs.
 */
#include "core/net/http_client.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <system_error>

#include "core/base/endpoints.h"
#include "core/base/json_values.h"
#include "core/net/curl_library.h"
#include "platform/json_depth.h"

namespace qv {

namespace {

// Adds the endpoints' extra CA file to the store OpenSSL verifies against, on top of the system's CAs.
CURLcode add_extra_ca(CURL*, void* ssl_ctx, void* path_ptr) {
    const auto* path = static_cast<const std::string*>(path_ptr);
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path->c_str(), "rb"), &std::fclose);
    if (!file) return CURLE_SSL_CACERT_BADFILE;
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    int added = 0;
    // Reads one certificate per turn, until the end of the file or a block it cannot read. Two
    // good certificates before a bad block give added = 2, which is success; none at all fails the
    // connection.
    while (X509* cert = PEM_read_X509(file.get(), nullptr, nullptr, nullptr)) {
        if (X509_STORE_add_cert(store, cert) == 1) ++added;
        X509_free(cert);
    }
    return added > 0 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

// State of one perform call, passed to the curl callbacks as their user pointer. It points at the
// caller's request and functions, so it must not outlive them.
struct Transfer {
    const HttpRequest* request = nullptr;
    HttpResponse response;
    const std::function<bool(std::string_view)>* on_data = nullptr;
    const std::function<void(const HttpResponse&)>* on_head = nullptr;
    bool head_seen = false;
    bool stopped_by_caller = false;
    bool too_large = false;
    bool idle_too_long = false;
    CURL* handle = nullptr;
    bool connected = false;
    curl_off_t moved = 0;
    std::chrono::steady_clock::time_point last_activity;
    std::exception_ptr failure;  // thrown by a callback; rethrown after curl returns
};

// curl passes one header line per call, without a terminating zero, and takes a return value other
// than size * count as an error.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    if (line.rfind("HTTP/", 0) == 0) {
        // A new response (after a redirect or a 100 Continue): its headers replace the earlier ones.
        t->response.headers.clear();
        // "HTTP/1.1 200 OK" has its first blank at 8, so the three characters from 9 give 200;
        // "HTTP/2 404" has it at 6 and gives 404.
        auto blank = line.find(' ');
        if (blank != std::string_view::npos) t->response.status = std::atol(std::string(line.substr(blank + 1, 3)).c_str());
        return size * count;
    }
    // Splits at the first colon, so a value that holds colons stays whole. The blank line that
    // ends the headers has none and is passed over.
    auto colon = line.find(':');
    if (colon != std::string_view::npos)
        t->response.headers.emplace_back(lower_ascii(trimmed(line.substr(0, colon))), trimmed(line.substr(colon + 1)));
    return size * count;
}

// Passes on or stores one piece of the body. Returning 0 for a piece with bytes makes curl stop
// with a write error, so the reason is left in Transfer first.
size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    try {
        // The headers are complete once body bytes arrive, so on_head runs here, one time, and can
        // refuse the reply by throwing before on_data sees anything.
        if (!t->head_seen) {
            t->head_seen = true;
            if (t->on_head && *t->on_head) (*t->on_head)(t->response);
        }
        if (t->request->cancelled && t->request->cancelled()) {
            t->stopped_by_caller = true;
            return 0;
        }
        if (t->on_data) {
            if (!(*t->on_data)(std::string_view(data, n))) {
                t->stopped_by_caller = true;
                return 0;
            }
            return n;
        }
        // Tested before the append, so the body never grows past the limit; one of exactly
        // max_body_bytes passes.
        if (t->response.body.size() + n > t->request->max_body_bytes) {
            t->too_large = true;
            return 0;
        }
        t->response.body.append(data, n);
        return n;
    } catch (...) {
        // An exception must not unwind through curl's C frames, so it waits here until perform
        // rethrows it.
        t->failure = std::current_exception();
        return 0;
    }
}

// Also keeps the read time-out exact: curl's low-speed check averages over a window of several seconds, so a
// reply that stalls after a quick start would otherwise be waited on that much longer.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* t = static_cast<Transfer*>(user);
    if (t->request->cancelled && t->request->cancelled()) {
        t->stopped_by_caller = true;
        return 1;
    }
    const auto now = std::chrono::steady_clock::now();
    // This idle clock starts only once curl reports a connect time, which leaves name resolution
    // and connecting to connect_timeout.
    if (!t->connected) {
        curl_off_t connect_time = 0;
        curl_library().easy_getinfo(t->handle, CURLINFO_CONNECT_TIME_T, &connect_time);
        if (connect_time <= 0) return 0;
        t->connected = true;
        t->last_activity = now;
    }
    // A change of the sum in either direction counts as activity. With a read_timeout of 30 s and
    // the last byte at 5 s, the first poll after 35 s ends the transfer.
    if (dlnow + ulnow != t->moved) {
        t->moved = dlnow + ulnow;
        t->last_activity = now;
    } else if (now - t->last_activity > t->request->read_timeout) {
        t->idle_too_long = true;
        return 1;
    }
    return 0;
}

HttpErrorKind kind_of(CURLcode code) {
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            return HttpErrorKind::Timeout;
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_PROXY:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_GOT_NOTHING:
            return HttpErrorKind::Connect;
        case CURLE_PARTIAL_FILE:
            return HttpErrorKind::BadBody;
        case CURLE_ABORTED_BY_CALLBACK:
            return HttpErrorKind::Cancelled;
        default:
            return HttpErrorKind::Transfer;
    }
}

// curl's own texts may name the URL or proxy; user information never reaches them because it is refused
// before the call, so the remaining risk is a query token, which curl does not print.
std::string describe(CURLcode code, const char* detail) {
    std::string text = detail && *detail ? detail : curl_library().easy_strerror(code);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// Looks for '@' only between the scheme and the first '/', '?' or '#'. "h/@name" has the authority
// "h" and gives false; "u:p@h/x" gives true.
bool has_user_info(std::string_view url) {
    auto scheme = url.find("://");
    auto start = scheme == std::string_view::npos ? 0 : scheme + 3;
    auto end = url.find_first_of("/?#", start);
    auto authority = url.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    return authority.find('@') != std::string_view::npos;
}

// Puts the query ahead of a fragment, which would otherwise swallow it. "/p?a=1#top" with b = 2 is
// cut at '#', gets '&' because a '?' is present, and becomes "/p?a=1&b=2#top".
std::string with_query(const std::string& url, const HttpFields& query) {
    if (query.empty()) return url;
    std::string out = url;
    auto hash = out.find('#');
    std::string fragment;
    if (hash != std::string::npos) {
        fragment = out.substr(hash);
        out.resize(hash);
    }
    char sep = out.find('?') == std::string::npos ? '?' : '&';
    for (const auto& [key, value] : query) {
        out += sep;
        out += url_encode(key) + "=" + url_encode(value);
        sep = '&';
    }
    return out + fragment;
}

struct CurlDeleter {
    void operator()(CURL* h) const { curl_library().easy_cleanup(h); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_library().slist_free_all(l); }
};

// Carries out one request and blocks until it ends. A null on_data means the body is collected in
// the response. The request must stay unchanged meanwhile, because curl reads its body in place.
HttpResponse perform(const HttpFields& defaults, const HttpRequest& request,
                     const std::function<bool(std::string_view)>* on_data,
                     const std::function<void(const HttpResponse&)>* on_head) {
    const CurlLibrary& curl = curl_library();
    if (has_user_info(request.url))
        throw HttpError(HttpErrorKind::Transfer, "credentials in a URL are not accepted: " + redact_url(request.url));
    if (request.proxy.mode == HttpProxyMode::Explicit && has_user_info(request.proxy.url))
        throw HttpError(HttpErrorKind::Transfer, "credentials in a proxy URL are not accepted");

    std::unique_ptr<CURL, CurlDeleter> handle(curl.easy_init());
    if (!handle) throw HttpError(HttpErrorKind::Transfer, "HTTP client could not start");
    CURL* h = handle.get();

    Transfer t;
    t.request = &request;
    t.on_data = on_data;
    t.on_head = on_head;
    t.handle = h;

    const std::string url = with_query(request.url, request.query);
    char error_buffer[CURL_ERROR_SIZE] = {0};
    curl.easy_setopt(h, CURLOPT_URL, url.c_str());
    curl.easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    curl.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Limits redirect targets as well, so a reply cannot lead the client to a file or another
    // scheme.
    curl.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl.easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    curl.easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl.easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    curl.easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl.easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl.easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    curl.easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    const std::string ca_file = endpoints().ca_file;
    if (!ca_file.empty()) {
        curl.easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &add_extra_ca);
        curl.easy_setopt(h, CURLOPT_SSL_CTX_DATA, &ca_file);
    }

    curl.easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
    // Read time-out: fewer than 1 byte per second for the whole span ends the transfer.
    const long read_seconds = std::max<long>(1, static_cast<long>((request.read_timeout.count() + 999) / 1000));
    // curl takes whole seconds here, so the time-out was rounded up: 1500 ms gives 2499 / 1000 =
    // 2, and 0 ms is raised to 1. on_progress applies the exact value.
    curl.easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl.easy_setopt(h, CURLOPT_LOW_SPEED_TIME, read_seconds);
    if (request.total_timeout.count() > 0)
        curl.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));

    switch (request.proxy.mode) {
        case HttpProxyMode::System:
            break;  // libcurl reads http_proxy / https_proxy / no_proxy itself
        case HttpProxyMode::Direct:
            curl.easy_setopt(h, CURLOPT_PROXY, "");
            break;
        case HttpProxyMode::Explicit:
            curl.easy_setopt(h, CURLOPT_PROXY, request.proxy.url.c_str());
            curl.easy_setopt(h, CURLOPT_NOPROXY, "");
            // A password without a user name is not used.
            if (!request.proxy.username.empty()) {
                curl.easy_setopt(h, CURLOPT_PROXYUSERNAME, request.proxy.username.c_str());
                curl.easy_setopt(h, CURLOPT_PROXYPASSWORD, request.proxy.password.c_str());
                curl.easy_setopt(h, CURLOPT_PROXYAUTH, CURLAUTH_BASIC);
            }
            break;
    }

    std::unique_ptr<curl_slist, SlistDeleter> header_list;
    auto add_header = [&](const std::string& line) {
        // curl_slist_append returns the head of the list, so ownership is let go for the call and
        // taken back from its result.
        header_list.reset(curl.slist_append(header_list.release(), line.c_str()));
    };
    for (const auto& [name, value] : defaults) {
        bool replaced = std::any_of(request.headers.begin(), request.headers.end(),
                                    [&](const auto& h2) { return lower_ascii(h2.first) == lower_ascii(name); });
        if (!replaced) add_header(name + ": " + value);
    }
    for (const auto& [name, value] : request.headers) add_header(name + ": " + value);
    // curl keeps only the pointer, so header_list has to live until easy_perform returns.
    if (header_list) curl.easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());

    if (request.method == "GET") {
        curl.easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        curl.easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
        // An empty POST still sets its body, so that curl sends a length of 0 and does not ask its
        // read callback for data. The explicit size also lets a body contain zero bytes.
        if (request.method == "POST" || !request.body.empty()) {
            curl.easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
            curl.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        }
        // Changes only the method word: PUT with a body is sent like a POST under that name,
        // DELETE without one like a GET. Without it, setting the body would make the request a
        // POST.
        if (request.method != "POST") curl.easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    curl.easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl.easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl.easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl.easy_setopt(h, CURLOPT_WRITEDATA, &t);
    // curl calls on_progress only when this is 0; otherwise a silent connection could not be
    // cancelled and the exact read time-out would not apply.
    curl.easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl.easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl.easy_setopt(h, CURLOPT_XFERINFODATA, &t);

    CURLcode code = curl.easy_perform(h);
    curl.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &t.response.status);
    if (char* effective = nullptr; curl.easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
        t.response.effective_url = effective;

    // Comes first, since the callback's exception is the real cause of the write error in code.
    if (t.failure) std::rethrow_exception(t.failure);
    // A reply without body bytes never reached on_body, so on_head gets its call here and may
    // throw straight to the caller.
    if (code == CURLE_OK && t.on_head && *t.on_head && !t.head_seen) {
        t.head_seen = true;
        (*t.on_head)(t.response);
    }
    if (code == CURLE_OK) return std::move(t.response);
    // on_progress stops a stalled transfer with the same curl code as a cancelled one; without
    // this test kind_of would report Cancelled.
    if (t.idle_too_long)
        throw HttpError(HttpErrorKind::Timeout, "no data for " + std::to_string(request.read_timeout.count()) + " ms",
                        t.response.status);
    if (t.stopped_by_caller) throw HttpError(HttpErrorKind::Cancelled, "request cancelled", t.response.status);
    if (t.too_large)
        throw HttpError(HttpErrorKind::BadBody, "reply larger than " + std::to_string(request.max_body_bytes) + " bytes",
                        t.response.status);
    throw HttpError(kind_of(code), describe(code, error_buffer), t.response.status);
}

}  // namespace

std::string HttpResponse::header(std::string_view name) const {
    // on_header stored the names in lower case, so lowering the key is enough.
    const std::string key = lower_ascii(name);
    for (const auto& [n, v] : headers)
        if (n == key) return v;
    return {};
}

nlohmann::ordered_json HttpResponse::json() const {
    if (!json_depth_within(body)) throw HttpError(HttpErrorKind::BadBody, "reply JSON is nested too deeply", status);
    try {
        return nlohmann::ordered_json::parse(body);
    } catch (const nlohmann::json::exception&) {
        throw HttpError(HttpErrorKind::BadBody, "reply is not JSON", status);
    }
}

void raise_for_status(const HttpResponse& response) {
    if (response.status >= 400)
        throw HttpError(HttpErrorKind::Status, "HTTP " + std::to_string(response.status), response.status);
}

std::string redact_url(std::string_view url) {
    auto scheme = url.find("://");
    auto start = scheme == std::string_view::npos ? 0 : scheme + 3;
    auto end = url.find_first_of("/?#", start);
    auto authority_end = end == std::string_view::npos ? url.size() : end;
    // The last '@' ends the user information. In "u:p@h/x" the authority is "u:p@h", at is 3 and
    // the result is "h/x".
    auto at = url.substr(start, authority_end - start).rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

std::string url_encode(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // The unsigned type matters: isalnum is undefined for most negative values, and the shift must
    // give an index from 0 to 15. A byte of 0xE4 gives 14 and 4, so "%E4".
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

void HttpClient::set_default_header(const std::string& name, const std::string& value) {
    for (auto& [n, v] : default_headers_) {
        if (lower_ascii(n) == lower_ascii(name)) {
            v = value;
            return;
        }
    }
    default_headers_.emplace_back(name, value);
}

HttpResponse HttpClient::send(const HttpRequest& request) const {
    return perform(default_headers_, request, nullptr, nullptr);
}

nlohmann::ordered_json HttpClient::get_json(HttpRequest request) const {
    request.method = "GET";
    HttpResponse response = send(request);
    // Checked before parsing, so an HTML error page reports its status and not bad JSON.
    raise_for_status(response);
    return response.json();
}

HttpResponse HttpClient::stream(const HttpRequest& request, const std::function<bool(std::string_view)>& on_data,
                                const std::function<void(const HttpResponse&)>& on_head) const {
    return perform(default_headers_, request, &on_data, &on_head);
}

HttpResponse HttpClient::download(const HttpRequest& request, const std::filesystem::path& target,
                                  bool allow_empty) const {
    namespace fs = std::filesystem;
    fs::path part = target;
    part += ".part";
    std::error_code ec;
    fs::remove(part, ec);

    std::ofstream out;
    std::uint64_t written = 0;
    auto cleanup = [&] {
        if (out.is_open()) out.close();
        std::error_code ignore;
        fs::remove(part, ignore);
    };
    std::function<void(const HttpResponse&)> on_head = [&](const HttpResponse& head) {
        // Thrown before the file is opened, so the body of an error reply is not written to disk.
        raise_for_status(head);
        out.open(part, std::ios::binary | std::ios::trunc);
        if (!out) throw HttpError(HttpErrorKind::File, "cannot write " + part.string());
    };
    std::function<bool(std::string_view)> on_data = [&](std::string_view piece) {
        out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
        if (!out) throw HttpError(HttpErrorKind::File, "cannot write " + part.string());
        written += piece.size();
        return true;
    };
    HttpResponse response;
    try {
        response = perform(default_headers_, request, &on_data, &on_head);
        if (!out.is_open()) on_head(response);  // a reply without body bytes
        // Closing writes out the buffer, so a full disk may show only now; the test has to come
        // after it and before the rename.
        out.close();
        if (!out) throw HttpError(HttpErrorKind::File, "cannot write " + part.string());
        if (written == 0 && !allow_empty) throw HttpError(HttpErrorKind::BadBody, "empty reply", response.status);
        // Only here is an existing target replaced; the failures above leave it as it was.
        fs::rename(part, target, ec);
        if (ec) throw HttpError(HttpErrorKind::File, "cannot rename " + part.string() + ": " + ec.message());
    } catch (...) {
        cleanup();
        throw;
    }
    return response;
}

}  // namespace qv
