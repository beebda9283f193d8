/*
 * Finds the next update for the installed version and fetches its package. check reads the feed
 * named in the config, picks one entry and returns it as an UpdateRelease; download turns that
 * release into a verified zip in the cache folder. Both validate their first address themselves
 * and then go through get, which validates each redirect target. The package gets its final name
 * only after size and digest match, so a failed download leaves no half-finished file under that
 * name.
 */
#include "updater/client/update_client.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <memory>
#include <set>
#include <utility>

namespace qv {
namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// Five redirects are followed; the sixth raises an error.
constexpr int MAX_REDIRECTS = 5;
// Size of the write buffer in download, and so also the usual step between progress reports.
constexpr std::size_t CHUNK = 1 << 20;

// The lambda takes unsigned char because isspace is undefined for negative char values. Text of
// only whitespace becomes empty in the first erase, and the second then removes nothing.
std::string trimmed(std::string text) {
    const auto not_space = [](unsigned char c) { return !std::isspace(c); };
    text.erase(text.begin(), std::find_if(text.begin(), text.end(), not_space));
    text.erase(std::find_if(text.rbegin(), text.rend(), not_space).base(), text.end());
    return text;
}

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Strings come back without quotes, null as empty text, other values as JSON: 12 becomes "12".
std::string as_text(const Json& value) {
    if (value.is_null()) return {};
    return value.is_string() ? value.get<std::string>() : value.dump();
}

// A missing member, a null and an empty string all give empty text, so callers can't tell them
// apart.
std::string member_text(const Json& object, const char* key) {
    const auto it = object.find(key);
    return it == object.end() ? std::string() : as_text(*it);
}

// Zero, null, false and empty strings, arrays or objects count as false. The text "false" isn't
// empty and therefore counts as true.
bool truthy(const Json& value) {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_null()) return false;
    if (value.is_number()) return value.get<double>() != 0.0;
    if (value.is_string() || value.is_array() || value.is_object()) return !value.empty();
    return true;
}

// A whole number from the feed: a JSON integer or its decimal text; absent, null or empty text is 0.
long long whole_number(const Json& object, const char* key, const char* what) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return 0;
    if (it->is_number_integer()) return it->get<long long>();
    if (it->is_number_float()) {
        const double value = it->get<double>();
        // Accepts 12.0 as 12. A value such as 12.5 changes in the cast and falls through to the
        // error below.
        if (value == static_cast<double>(static_cast<long long>(value))) return static_cast<long long>(value);
    }
    if (it->is_string()) {
        const std::string text = trimmed(it->get<std::string>());
        if (text.empty()) return 0;
        std::string_view digits = text;
        // from_chars rejects a leading plus sign, so it's removed first.
        if (digits.front() == '+') digits.remove_prefix(1);
        long long value = 0;
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        // The whole text must be consumed: " +12 " gives 12, while "12a" stops early and ends in
        // the error.
        if (!digits.empty() && error == std::errc() && end == digits.data() + digits.size()) return value;
    }
    throw std::runtime_error(std::string("服务器版本清单中的") + what + "不是整数：" + it->dump());
}

// "scheme://host:port/path" split into the lower-cased scheme and host (no port, no user information).
std::pair<std::string, std::string> scheme_and_host(const std::string& url) {
    const std::size_t colon = url.find("://");
    if (colon == std::string::npos) return {"", ""};
    std::string authority = url.substr(colon + 3);
    // The path is cut off before user information is looked for, so an @ inside the path can't be
    // mistaken for the one before the host.
    authority = authority.substr(0, authority.find_first_of("/?#"));
    // Everything up to the last @ is dropped, so "me@Files:8443" ends up as the host "files".
    if (const std::size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
    std::string host = authority.front() == '['
                           ? authority.substr(1, authority.find(']') == std::string::npos ? std::string::npos
                                                                                          : authority.find(']') - 1)
                           : authority.substr(0, authority.find(':'));
    return {lower(url.substr(0, colon)), lower(host)};
}

// The Location of a redirect, made absolute against the address that answered.
std::string resolve_location(const std::string& base, const std::string& location) {
    if (location.find("://") != std::string::npos) return location;
    const std::size_t colon = base.find("://");
    const std::size_t path_start = base.find('/', colon + 3);
    const std::string origin = path_start == std::string::npos ? base : base.substr(0, path_start);
    // Tested before the single slash, which it would also match. Such a location names its own
    // host and takes over only the scheme of `base`.
    if (location.starts_with("//")) return base.substr(0, colon + 1) + location;
    if (location.starts_with("/")) return origin + location;
    std::string path = path_start == std::string::npos ? "/" : base.substr(path_start);
    // The query is removed first because it may contain slashes. From path "/v1/feed.json?x=1" and
    // location "d/a.zip" the result is "/v1/d/a.zip".
    path = path.substr(0, path.find_first_of("?#"));
    return origin + path.substr(0, path.rfind('/') + 1) + location;
}

// Other 3xx answers such as 304 are final responses and are left to the caller's status check.
bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// config_ is loaded through the member, because the parameter has already been moved from;
// config_path_ must therefore be declared before config_.
IncrementalUpdateClient::IncrementalUpdateClient(fs::path config_path, std::string current_version,
                                                 long long version_code)
    : config_path_(std::move(config_path)),
      current_version_(std::move(current_version)),
      version_code_(version_code),
      config_(ensure_update_config(config_path_)) {}

// Throws unless the address uses https and its host is listed. Hosts are compared whole and
// without case, so a listed domain doesn't admit its subdomains; the port plays no part.
void IncrementalUpdateClient::_validate_url(const std::string& url) const {
    const auto [scheme, host] = scheme_and_host(url);
    if (scheme != "https") throw UpdateError("更新地址必须使用 HTTPS。");
    std::set<std::string> allowed;
    if (const auto it = config_.find("allowed_hosts"); it != config_.end() && it->is_array()) {
        for (const Json& entry : *it) {
            std::string name = lower(trimmed(as_text(entry)));
            if (!name.empty()) allowed.insert(std::move(name));
        }
    }
    // An empty list must not open the door to every host: it leaves only the default feed host.
    if (allowed.empty()) allowed.insert(default_feed_host());
    if (host.empty() || !allowed.contains(host)) throw UpdateError("更新地址不属于允许的腾讯云/CDN 域名。");
}

// Validates only redirect targets, so callers must check the first address. With on_data the body
// is streamed to it; without it the response carries the body.
HttpResponse IncrementalUpdateClient::get(HttpRequest request, const std::function<bool(std::string_view)>* on_data,
                                          const std::function<void(const HttpResponse&)>* on_head) const {
    request.method = "GET";
    // Redirects are followed by the loop below, since automatic following would reach a new host
    // before its address was validated.
    request.follow_redirects = false;
    for (int hop = 0;; ++hop) {
        bool redirected = false;
        std::string location;
        // A redirect's own body is never handed on; its target is tested before it is fetched.
        const std::function<void(const HttpResponse&)> head = [&](const HttpResponse& response) {
            // A redirect status without a Location isn't followed; it's returned like any other
            // answer.
            redirected = is_redirect(response.status) && !response.header("location").empty();
            if (redirected) {
                location = resolve_location(request.url, response.header("location"));
            } else if (on_head && *on_head) {
                (*on_head)(response);
            }
        };
        const std::function<bool(std::string_view)> data = [&](std::string_view piece) {
            return redirected || on_data == nullptr || (*on_data)(piece);
        };
        HttpResponse response = on_data != nullptr ? http_.stream(request, data, head) : http_.send(request);
        // send takes no callbacks, so the head handler runs by hand here to set `redirected` and
        // `location`.
        if (on_data == nullptr) head(response);
        if (!redirected) return response;
        if (hop + 1 > MAX_REDIRECTS) throw HttpError(HttpErrorKind::Transfer, "too many redirects", response.status);
        _validate_url(location);
        // Assigned only after validation. The next hop resolves a relative Location against this
        // new address.
        request.url = location;
    }
}

// Returns nothing both when updates are switched off and when the feed offers no newer version. A
// missing `enabled` setting counts as on.
std::optional<UpdateRelease> IncrementalUpdateClient::check(const Cancelled& cancelled) const {
    if (const auto it = config_.find("enabled"); it != config_.end() && !truthy(*it)) return std::nullopt;
    const std::string feed_url = trimmed(member_text(config_, "feed_url"));
    _validate_url(feed_url);

    Json feed;
    try {
        HttpRequest request;
        request.url = feed_url;
        request.connect_timeout = std::chrono::seconds(8);
        request.read_timeout = std::chrono::seconds(20);
        request.cancelled = cancelled;
        const HttpResponse response = get(request, nullptr, nullptr);
        if (!response.ok()) throw HttpError(HttpErrorKind::Status, "HTTP " + std::to_string(response.status));
        feed = response.json();
    } catch (const UpdateError&) {
        // Keeps the message of a refused redirect target, which the handler below would otherwise
        // wrap as a read failure.
        throw;
    } catch (const std::exception& error) {
        throw UpdateError(std::string("无法读取版本信息：") + error.what());
    }

    if (!feed.is_object() || member_text(feed, "format") != UPDATE_FEED_FORMAT) {
        throw UpdateError("服务器版本清单格式不受支持。");
    }
    if (member_text(feed, "product") != member_text(config_, "product")) {
        throw UpdateError("服务器版本清单与当前软件不匹配。");
    }
    // Must outlive `latest` and `deltas`, which may refer to it when the feed has no such section.
    const Json empty = Json::object();
    const auto section = [&](const char* key) -> const Json& {
        const auto it = feed.find(key);
        if (it == feed.end() || it->is_null()) return empty;
        if (!it->is_object())
            throw std::runtime_error(std::string("服务器版本清单的 ") + key + " 不是对象：" + it->dump());
        return *it;
    };
    const Json& latest = section("latest");
    const Json& deltas = section("deltas");
    const long long target_code = whole_number(latest, "versionCode", "版本号");
    // A feed without a latest version code reads as 0 and so offers no update to a version code of
    // 0 or more.
    if (target_code <= version_code_) return std::nullopt;

    const Json* direct = nullptr;
    // Deltas are keyed by the version they start from: version code 10 looks up "10". An entry
    // that isn't an object counts as absent.
    if (const auto it = deltas.find(std::to_string(version_code_)); it != deltas.end() && it->is_object()) {
        direct = &*it;
    }
    const Json* cross = nullptr;
    if (const auto it = feed.find("universal"); it != feed.end() && it->is_object()) cross = &*it;
    const long long direct_target = direct ? whole_number(*direct, "targetVersionCode", "目标版本号") : 0;
    const long long cross_target = cross ? whole_number(*cross, "targetVersionCode", "目标版本号") : 0;

    // A direct delta to the latest version wins, then a universal package to the latest, then a
    // direct delta to a version in between. Installed at 10 with latest 15, a delta to 12 is used
    // only if neither kind reaches 15; a universal package to 13 is never chosen.
    const Json* chosen = nullptr;
    bool universal = false;
    if (direct && direct_target == target_code) {
        chosen = direct;
    } else if (cross && cross_target == target_code) {
        chosen = cross;
        universal = true;
    } else if (direct) {
        chosen = direct;  // an intermediate step on the way to the latest version
    }
    const std::string latest_version = member_text(latest, "version");
    if (chosen == nullptr) {
        throw UpdateError("发现 " + (latest_version.empty() ? std::to_string(target_code) : latest_version) +
                          "，但服务器没有提供适用于当前版本 " + current_version_ + " 的差分包或跨版本更新包。");
    }
    const long long chosen_target = universal ? cross_target : direct_target;
    // Only the in-between choice can fail here, since the other two equal the latest code.
    // Requiring a higher target makes each step move forward, so a chain of updates can't loop.
    if (chosen_target <= version_code_ || chosen_target > target_code) {
        throw UpdateError("差分包目标版本不在有效升级链中。");
    }
    const std::string url = trimmed(member_text(*chosen, "url"));
    _validate_url(url);
    const std::string sha256 = lower(trimmed(member_text(*chosen, "sha256")));
    if (!is_sha256_hex(sha256)) throw UpdateError("差分包缺少有效的 SHA256。");
    const long long size = whole_number(*chosen, "size", "差分包大小");
    // Rejected before the conversion to unsigned, where -1 would become a huge size. Size 0 is
    // allowed and turns off the size checks in download.
    if (size < 0) throw std::runtime_error("服务器版本清单中的差分包大小无效：" + std::to_string(size));

    UpdateRelease release;
    const std::string target_version = member_text(*chosen, "targetVersion");
    if (!target_version.empty()) {
        release.version = target_version;
    } else if (chosen_target == target_code && !latest_version.empty()) {
        release.version = latest_version;
    } else {
        release.version = std::to_string(chosen_target);
    }
    release.version_code = chosen_target;
    const std::string entry_notes = member_text(*chosen, "notes");
    release.notes = entry_notes.empty() ? member_text(latest, "notes") : entry_notes;
    release.url = url;
    release.sha256 = sha256;
    release.size = static_cast<std::uint64_t>(size);
    release.universal = universal;
    return release;
}

// Returns a cached package if its digest still matches, otherwise downloads from the start into a
// ".part" file. On any exception that file is removed and the error is passed on.
fs::path IncrementalUpdateClient::download(const UpdateRelease& release, const fs::path& cache_dir,
                                           const Progress& progress, const Cancelled& cancelled) const {
    fs::create_directories(cache_dir);
    const std::string name =
        "delta-" + std::to_string(version_code_) + "-to-" + std::to_string(release.version_code) + ".zip";
    const fs::path package = cache_dir / name;
    fs::path part = package;
    part += ".part";

    const std::string expected = lower(trimmed(release.sha256));
    // Nothing is fetched for a release whose digest could never match.
    if (!is_sha256_hex(expected)) throw UpdateError("差分包缺少有效的 SHA256。");
    // Taking an error code keeps a package that isn't there yet from throwing.
    std::error_code missing;
    if (fs::is_regular_file(package, missing) && sha256_file(package) == expected) {
        const auto size = static_cast<std::uint64_t>(fs::file_size(package));
        if (progress) progress(size, size);
        return package;
    }

    std::error_code ignored;
    fs::remove(part, ignored);
    try {
        // Checked again because the release comes in as an argument and get doesn't check the
        // first address.
        _validate_url(trimmed(release.url));
        // Declared inside the try block, so unwinding closes the file before the handler removes
        // it.
        std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::fopen(part.c_str(), "wb"), &std::fclose);
        if (!out) throw std::runtime_error("无法写入文件：" + part.string());
        std::string buffer;
        buffer.reserve(CHUNK);
        std::uint64_t received = 0;
        std::uint64_t total = 0;
        const auto flush = [&] {
            if (buffer.empty()) return;
            if (std::fwrite(buffer.data(), 1, buffer.size(), out.get()) != buffer.size()) {
                throw std::runtime_error("无法写入文件：" + part.string());
            }
            // Counts only bytes already written; those still in the buffer are added separately in
            // the size check.
            received += buffer.size();
            buffer.clear();
            if (progress) progress(received, total);
        };
        const std::function<void(const HttpResponse&)> on_head = [&](const HttpResponse& head) {
            // Refuses an error answer before any of its body reaches the file.
            if (!head.ok()) throw HttpError(HttpErrorKind::Status, "HTTP " + std::to_string(head.status), head.status);
            std::uint64_t length = 0;
            const std::string announced = head.header("content-length");
            const auto [end, error] = std::from_chars(announced.data(), announced.data() + announced.size(), length);
            // The total serves progress reports only. A missing, malformed or zero Content-Length
            // falls back to the size from the feed.
            total = (error == std::errc() && end == announced.data() + announced.size() && length > 0) ? length
                                                                                                       : release.size;
        };
        const std::function<bool(std::string_view)> on_data = [&](std::string_view piece) {
            while (!piece.empty()) {
                // There's always room for at least one byte, because a full buffer is flushed at
                // once, so the loop advances. With 0.75 MiB buffered, a 1.5 MiB piece is split
                // into 0.25, 1 and 0.25 MiB.
                const std::size_t take = std::min(piece.size(), CHUNK - buffer.size());
                buffer.append(piece.substr(0, take));
                piece.remove_prefix(take);
                if (buffer.size() == CHUNK) flush();
            }
            // A package larger than the feed says is refused before it fills the disk.
            if (release.size > 0 && received + buffer.size() > release.size) {
                throw UpdateError("差分包大小与版本清单不符，已拒绝安装。");
            }
            return true;
        };
        HttpRequest request;
        request.url = trimmed(release.url);
        request.connect_timeout = std::chrono::seconds(10);
        request.read_timeout = std::chrono::seconds(60);
        request.cancelled = cancelled;
        const HttpResponse response = get(request, &on_data, &on_head);
        if (!response.ok())
            throw HttpError(HttpErrorKind::Status, "HTTP " + std::to_string(response.status), response.status);
        // Writes the last partial buffer, without which the size and digest checks below would
        // fail.
        flush();
        // release keeps the deleter from closing a second time. Closing pushes out stdio's own
        // buffer, so it must succeed before the file is hashed.
        if (std::fclose(out.release()) != 0) throw std::runtime_error("无法写入文件：" + part.string());
        // The streaming check catches only excess bytes; this one also catches a package that
        // ended early.
        if (release.size > 0 && received != release.size) throw UpdateError("差分包大小与版本清单不符，已拒绝安装。");
        if (sha256_file(part) != expected) throw UpdateError("差分包 SHA256 校验失败，已拒绝安装。");
        // Comes last, so the final name is given only to a file that passed both checks.
        fs::rename(part, package);
    } catch (...) {
        // Uses the error code form so that a failed removal can't replace the original exception.
        fs::remove(part, ignored);
        throw;
    }
    return package;
}

}  // namespace qv
