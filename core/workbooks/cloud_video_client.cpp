/*
 * Queries a paged JSON service over https and keeps the videos it names in a folder cache on disk.
 * Both listings run through page_through, which calls _get_json page by page and keeps only new
 * rows. snapshot turns the listed addresses into items with a fixed position and cache path,
 * without downloading. ensure_cached later takes one such item, and if its stored address fails it
 * lists the task again and tries the address now at that position. The cache folder is shared
 * between processes, so each target file has its own lock file.
 */
#include "core/workbooks/cloud_video_client.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>

#include "core/base/endpoints.h"
#include "core/base/json_values.h"
#include "core/proxy/proxy_identity.h"
#include "core/base/service_constants.h"
#include "core/base/url_split.h"
#include "platform/file_lock.h"
#include "platform/json_depth.h"

namespace qv {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Upper bound for a listing whose pages keep bringing new rows; at 100 rows a page it is reached
// after 100,000 rows.
constexpr int MAX_PAGES = 1000;
const char* CACHE_FOLDER = "云端素材缓存";

bool is_https_url(const std::string& url) {
    auto parts = split_url(url);
    return parts && lower_ascii(parts->scheme) == "https" && !parts->host.empty();
}

std::string url_path(const std::string& url) {
    auto parts = split_url(url);
    return parts ? parts->path : std::string();
}

// Turns the zero-based index into a one-based number: 0 gives "0001". Four digits is a minimum, so
// 12345 gives "12346" uncut.
std::string padded_position(int detail_index) {
    char text[32];
    std::snprintf(text, sizeof text, "%04d", detail_index + 1);
    return text;
}

// Looks at the path part of the address only; an extension not in VIDEO_EXTENSIONS is replaced by
// ".mp4".
std::string video_extension(const std::string& url) {
    std::string ext = lower_extension(url_path(url));
    bool known = std::find(VIDEO_EXTENSIONS.begin(), VIDEO_EXTENSIONS.end(), ext) != VIDEO_EXTENSIONS.end();
    return known ? ext : ".mp4";
}

std::string default_task_name(const std::string& name, const std::string& task_id) {
    std::string n = trimmed(name);
    return n.empty() ? "云端任务" + task_id : n;
}

// A missing, unreadable or negative number becomes 0, which page_through takes to mean that the
// total is unknown.
long long non_negative(const nlohmann::ordered_json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return 0;
    return std::max<long long>(0, json_whole_number(*it).value_or(0));
}

// Compares whole path components after resolving ".." and links, so "/a/cache2/x" is not inside
// "/a/cache", and "/a/cache/../b/x" becomes "/a/b/x" and fails too. weakly_canonical also accepts
// a file that does not exist yet.
bool inside(const fs::path& path, const fs::path& root) {
    const fs::path p = fs::weakly_canonical(path);
    const fs::path r = fs::weakly_canonical(root);
    auto pi = p.begin();
    for (auto ri = r.begin(); ri != r.end(); ++ri, ++pi)
        if (pi == p.end() || *pi != *ri) return false;
    // The root itself does not count as inside; at least one component must follow it.
    return pi != p.end();
}

// Reports no error, so a missing file is fine and cleanup can't replace the error that led to it.
void remove_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

}  // namespace

nlohmann::ordered_json CloudTask::to_json() const {
    return {{"task_id", task_id},
            {"task_name", task_name},
            {"publish_num", publish_num},
            {"complete_num", complete_num},
            {"task_type", task_type}};
}

// The keys must stay the same as those from_json reads, or saved items lose the field when they
// come back.
nlohmann::ordered_json CloudMaterialItem::to_json() const {
    return {{"task_id", task_id},       {"task_name", task_name},   {"detail_index", detail_index},
            {"remote_url", remote_url}, {"cache_path", cache_path}, {"display_name", display_name}};
}

CloudMaterialItem CloudMaterialItem::from_json(const nlohmann::ordered_json& object) {
    CloudMaterialItem item;
    if (!object.is_object()) return item;
    item.task_id = trimmed(json_member_text(object, "task_id"));
    item.task_name = trimmed(json_member_text(object, "task_name"));
    if (auto it = object.find("detail_index"); it != object.end())
        item.detail_index = static_cast<int>(json_whole_number(*it).value_or(0));
    item.remote_url = json_member_text(object, "remote_url");
    item.cache_path = json_member_text(object, "cache_path");
    item.display_name = json_member_text(object, "display_name");
    return item;
}

std::string CloudVideoClient::DEFAULT_BASE_URL() {
    std::string origin = endpoints().cloud_editing;
    while (!origin.empty() && origin.back() == '/') origin.pop_back();
    return origin + "/prod-api/apis";
}

// A given http client is only borrowed and must outlive this object; with null the client's own
// one is used. Timeouts below 10 seconds are raised to 10.
CloudVideoClient::CloudVideoClient(const std::optional<std::string>& base_url, const HttpClient* http,
                                   double timeout_seconds)
    : own_http_({{"Accept", "application/json"},
                 {"User-Agent", "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/120.0 Safari/537.36"}}),
      http_(http ? http : &own_http_), timeout_(std::max(10.0, timeout_seconds)) {
    // Trailing slashes go before the check, because _get_json adds the one slash between base and
    // endpoint itself.
    base_url_ = trimmed(base_url ? *base_url : DEFAULT_BASE_URL());
    while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
    if (!is_https_url(base_url_)) throw CloudInputError("云端剪辑服务地址无效。");
}

// Returns only a JSON object whose code reports success; every HttpError is rethrown as a
// runtime_error with a message ready for display.
nlohmann::ordered_json CloudVideoClient::_get_json(const std::string& endpoint, const HttpFields& params) const {
    std::string path = endpoint;
    while (!path.empty() && path.front() == '/') path.erase(0, 1);
    HttpRequest request;
    request.url = base_url_ + "/" + path;
    request.query = params;
    request.connect_timeout = 8s;
    request.read_timeout = std::chrono::milliseconds(static_cast<long long>(timeout_ * 1000));
    request.proxy = HttpProxy::system();
    HttpResponse response;
    try {
        response = http_->send(request);
        // Kept inside the try so that an HttpError raised for the status is translated like one
        // from sending.
        raise_for_status(response);
    } catch (const HttpError& e) {
        if (e.kind() == HttpErrorKind::Timeout) throw std::runtime_error("云端剪辑服务请求超时，请稍后重试。");
        if (e.kind() == HttpErrorKind::Connect) throw std::runtime_error("无法连接云端剪辑服务，请检查网络后重试。");
        throw std::runtime_error(std::string("云端剪辑服务请求失败：") + e.what());
    }
    // The nesting depth is checked before parsing. A body that is too deep becomes a discarded
    // value, the same result the parser gives for malformed text with exceptions off, so one check
    // handles both.
    auto doc = json_depth_within(response.body) ? nlohmann::ordered_json::parse(response.body, nullptr, false)
                                                : nlohmann::ordered_json(nlohmann::ordered_json::value_t::discarded);
    if (doc.is_discarded() || !doc.is_object()) throw std::runtime_error("云端剪辑服务返回的数据格式异常。");
    // A reply with no code, or a null one, counts as success. Otherwise 0 and 200 pass, as number
    // or as text; a boolean or an object fails whatever its text.
    if (auto it = doc.find("code"); it != doc.end() && !it->is_null()) {
        const std::string code = json_text(*it);
        const bool ok = (it->is_number() || it->is_string()) && (code == "0" || code == "200");
        if (!ok) {
            std::string message = trimmed(json_member_text(doc, "msg"));
            if (message.empty()) message = trimmed(json_member_text(doc, "message"));
            throw std::runtime_error(message.empty() ? std::string("云端剪辑服务返回失败。") : message);
        }
    }
    return doc;
}

// Pages through a listing; `take` keeps a row and says whether it was new.
template <class Take>
static void page_through(const CloudVideoClient& client, const std::string& endpoint, const HttpFields& leading,
                         const HttpFields& trailing, int page_size, const char* bad_rows, Take take,
                         const std::function<size_t()>& distinct) {
    page_size = std::clamp(page_size, 10, 200);
    for (int page = 1; page <= MAX_PAGES; ++page) {
        // Built afresh for each page, so the page fields don't pile up and the order stays
        // leading, page, trailing.
        HttpFields params = leading;
        params.emplace_back("pageNum", std::to_string(page));
        params.emplace_back("pageSize", std::to_string(page_size));
        params.insert(params.end(), trailing.begin(), trailing.end());
        auto doc = client._get_json(endpoint, params);
        nlohmann::ordered_json rows = nlohmann::ordered_json::array();
        // Missing or null rows count as an empty page and end the listing; any other non-array is
        // an error.
        if (auto it = doc.find("rows"); it != doc.end() && !it->is_null()) rows = *it;
        if (!rows.is_array()) throw std::runtime_error(bad_rows);
        size_t added = 0;
        for (const auto& row : rows)
            if (take(row)) ++added;
        const long long total = non_negative(doc, "total");
        // A page with nothing new ends the loop, so a server that repeats its last page for higher
        // numbers is not asked again and again.
        if (rows.empty() || added == 0) break;
        // The total is compared with the distinct entries kept so far, not with the rows received,
        // so duplicates don't end the listing early.
        if (total > 0 && static_cast<long long>(distinct()) >= total) break;
        // A short page is the last one: with 250 rows and a page size of 100, the third page
        // brings 50 and the loop stops.
        if (static_cast<int>(rows.size()) < page_size) break;
    }
}

std::vector<CloudTask> CloudVideoClient::list_tasks(const std::string& user_id, int page_size) const {
    const std::string user = trimmed(user_id);
    if (user.empty()) throw CloudInputError("缺少云端剪辑服务的用户 ID。");
    std::vector<CloudTask> tasks;
    std::set<std::string> seen;
    page_through(
        *this, "queryVideoEditList", {{"userId", user}}, {{"templete", "0"}}, page_size, "云端任务列表格式异常。",
        [&](const nlohmann::ordered_json& row) {
            if (!row.is_object()) return false;
            const std::string id = trimmed(json_member_text(row, "id"));
            // Rows can shift between pages while they are read, so an id may turn up twice; the
            // first one wins and the repeat does not count as added.
            if (id.empty() || !seen.insert(id).second) return false;
            tasks.push_back({id, default_task_name(json_member_text(row, "taskName"), id),
                             non_negative(row, "publishNum"), non_negative(row, "completeNum"),
                             trimmed(json_member_text(row, "taskType"))});
            return true;
        },
        [&] { return seen.size(); });
    return tasks;
}

// Each row is itself the address. The order of the result matters, since an address's place in it
// becomes the detail_index that ensure_cached uses to find the video again.
std::vector<std::string> CloudVideoClient::list_videos(const std::string& task_id, int page_size) const {
    const std::string id = trimmed(task_id);
    if (id.empty()) throw CloudInputError("云端任务 ID 不能为空。");
    std::vector<std::string> urls;
    std::set<std::string> seen;
    page_through(
        *this, "queryVideoDetails", {{"id", id}}, {}, page_size, "云端视频详情格式异常。",
        [&](const nlohmann::ordered_json& row) {
            const std::string url = trimmed(json_text(row));
            if (!is_https_url(url) || !seen.insert(url).second) return false;
            urls.push_back(url);
            return true;
        },
        [&] { return seen.size(); });
    return urls;
}

fs::path CloudVideoClient::cache_path(const fs::path& app_dir, const std::string& task_id, int detail_index,
                                      const std::string& url) {
    std::string folder = trimmed(task_id);
    if (folder.empty()) folder = "unknown";
    // Names such as "." and ".." hold no separator but would still lead out of the task's own
    // folder.
    const bool dots_only = folder.find_first_not_of('.') == std::string::npos;
    // The length 4 is given because the set ends in a NUL character, which a plain C string would
    // drop.
    if (dots_only || folder.find_first_of(std::string("/\\:\0", 4)) != std::string::npos)
        throw CloudInputError("云端任务 ID 无效：" + folder);
    // The name carries both position and address: index 0 gives "0001-", 16 hex digits of the
    // address hash and the extension. A changed address therefore gets a new file.
    const std::string name = padded_position(detail_index) + "-" + sha256_hex(url).substr(0, 16) + video_extension(url);
    return app_dir / CACHE_FOLDER / folder / name;
}

// Every selection is listed over the network, and an exception from one ends the whole call
// without a partial result.
std::vector<CloudMaterialItem> CloudVideoClient::snapshot(const fs::path& app_dir,
                                                          const std::vector<CloudTaskSelection>& selected_tasks) const {
    std::vector<CloudMaterialItem> items;
    for (const auto& selection : selected_tasks) {
        const std::string id = trimmed(selection.task_id);
        const std::string name = default_task_name(selection.task_name, id);
        const long long use_count = std::max<long long>(0, selection.use_count);
        std::vector<std::string> urls = list_videos(id);
        // Keeps the first use_count videos: 3 of 5 gives positions 0 to 2. Zero, or a negative
        // count raised to zero above, keeps them all.
        if (use_count > 0 && static_cast<long long>(urls.size()) > use_count) urls.resize(use_count);
        for (size_t i = 0; i < urls.size(); ++i) {
            CloudMaterialItem item;
            item.task_id = id;
            item.task_name = name;
            item.detail_index = static_cast<int>(i);
            item.remote_url = urls[i];
            fs::path path = cache_path(app_dir, id, item.detail_index, urls[i]);
            item.cache_path = path.string();
            item.display_name = name + "-" + padded_position(item.detail_index) + path.extension().string();
            items.push_back(std::move(item));
        }
    }
    return items;
}

// Makes a single attempt. A cancelled transfer becomes CloudDownloadStopped and other failures a
// runtime_error, and ensure_cached relies on that difference to decide whether to try again.
void CloudVideoClient::download_once(const std::string& url, const fs::path& target,
                                     const std::function<bool()>& stop) const {
    HttpRequest request;
    request.url = url;
    request.connect_timeout = 10s;
    // Videos get four times the normal timeout but at least a minute: 30 seconds becomes 120, and
    // 10 becomes 60 rather than 40.
    request.read_timeout = std::chrono::milliseconds(static_cast<long long>(std::max(60.0, 4 * timeout_) * 1000));
    request.proxy = HttpProxy::system();
    request.cancelled = stop;
    try {
        http_->download(request, target, true);
    } catch (const HttpError& e) {
        if (e.kind() == HttpErrorKind::Cancelled) throw CloudDownloadStopped();
        throw std::runtime_error(e.what());
    }
    // An empty file is removed and reported as a failure, which lets ensure_cached go on to its
    // second attempt.
    if (fs::file_size(target) == 0) {
        remove_quietly(target);
        throw std::runtime_error("下载结果为空文件。");
    }
}

fs::path CloudVideoClient::ensure_cached(const fs::path& app_dir, const CloudMaterialItem& item,
                                         const std::function<bool()>& stop) const {
    const fs::path root = app_dir / CACHE_FOLDER;
    fs::path target = item.cache_path;
    // Only a stored path inside the cache is used as is; anything else is computed again from the item, so a
    // download never writes or deletes outside "云端素材缓存".
    if (!target.is_absolute() || !inside(target, root))
        target = cache_path(app_dir, item.task_id, item.detail_index, item.remote_url);
    // Needs a regular file with content. On an error file_size returns a huge value, so the test
    // of ec is what rejects a missing file.
    auto complete = [&] {
        std::error_code ec;
        return fs::is_regular_file(target, ec) && fs::file_size(target, ec) > 0 && !ec;
    };
    // A file already in the cache needs neither lock nor network.
    if (complete()) return target;
    fs::create_directories(target.parent_path());

    // Another account process may be fetching the same item: wait for it (or for our stop) instead of writing
    // the same ".part" at once; it leaves a complete file, or nothing.
    fs::path lock_file = target;
    lock_file += ".lock";
    std::optional<FileLock> lock;
    // An attempt that ends in LockTimeout comes back to the stop check, so waiting for another
    // process can still be cancelled.
    while (!lock) {
        if (stop && stop()) throw CloudDownloadStopped();
        try {
            lock.emplace(lock_file, 500ms, "busy", 50ms);
        } catch (const LockTimeout&) {
        }
    }
    // Checked again under the lock, since the process that held it may just have finished this
    // very file.
    if (complete()) return target;
    fs::path part = target;
    part += ".part";
    // Whatever an interrupted run left here is dropped; with the lock held, no other ensure_cached
    // call is writing it.
    remove_quietly(part);
    if (stop && stop()) throw CloudDownloadStopped();
    const std::string url = trimmed(item.remote_url);
    // Thrown outside the try below, so a blank address ends the call without the second attempt.
    if (url.empty()) throw std::runtime_error("云端素材快照缺少下载地址。");

    std::string last_error;
    try {
        // CloudDownloadStopped is itself a runtime_error, so its handler must come before the
        // general one; otherwise a stop would be taken for a failed download and tried again.
        download_once(url, target, stop);
        return target;
    } catch (const CloudDownloadStopped&) {
        throw;
    } catch (const std::exception& e) {
        last_error = e.what();
    }
    remove_quietly(part);
    try {
        const std::vector<std::string> fresh = list_videos(item.task_id);
        // The sign is tested before the cast, which would turn -1 into a huge index. If the list
        // has become shorter, the first error is kept and reported below.
        if (item.detail_index >= 0 && static_cast<size_t>(item.detail_index) < fresh.size()) {
            // The fresh address is saved under the target chosen above, although that name may
            // hold the old address's hash, so the path recorded in the item keeps working.
            download_once(fresh[item.detail_index], target, stop);
            return target;
        }
    } catch (const CloudDownloadStopped&) {
        throw;
    } catch (const std::exception& e) {
        last_error = e.what();
    }
    throw std::runtime_error("云端素材下载失败：" + last_error);
}

}  // namespace qv
