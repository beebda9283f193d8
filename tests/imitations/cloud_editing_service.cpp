/*
 * Runs a plain HTTP server on local_ that answers the two paging endpoints and serves video bytes,
 * and hands its port to tls_, whose addresses callers are given. API requests go through api_,
 * which starts as default_api and can be replaced, while video requests look up files_ and act on
 * the stored mode. Handlers and the configuring methods share their data under mutex_. Handlers
 * copy what they need and answer after releasing it.
 */
#include "tests/imitations/cloud_editing_service.h"

#include <chrono>
#include <thread>

namespace qv::testing {

namespace {

// A missing parameter takes the fallback, but one that is present and not a number makes std::stoi
// throw.
int param_int(const httplib::Params& params, const char* key, int fallback) {
    auto it = params.find(key);
    return it == params.end() ? fallback : std::stoi(it->second);
}

std::string param(const httplib::Params& params, const char* key) {
    auto it = params.find(key);
    return it == params.end() ? std::string() : it->second;
}

}  // namespace

// start_backend() runs inside the member initialiser list and uses the other members, so tls_ has
// to stay declared after all of them.
CloudEditingService::CloudEditingService() : tls_(start_backend()) {}

CloudEditingService::~CloudEditingService() {
    // Set before the server stops so that a Slow download in progress ends at its next chunk
    // instead of running to the end of the file.
    stopping_ = true;
    local_.stop();
}

int CloudEditingService::start_backend() {
    api_ = [this](const std::string& endpoint, const httplib::Params& params) { return default_api(endpoint, params); };
    auto& s = local_.server();
    s.Get(R"(/prod-api/apis/(queryVideoEditList|queryVideoDetails))",
          [this](const httplib::Request& req, httplib::Response& res) {
              std::function<std::string(const std::string&, const httplib::Params&)> api;
              {
                  std::lock_guard lock(mutex_);
                  std::string query;
                  // The text is rebuilt from the parsed parameters, so their order is that of the
                  // Params container and the values are already decoded.
                  for (const auto& [k, v] : req.params) query += (query.empty() ? "" : "&") + k + "=" + v;
                  requests_.push_back(req.matches[1].str() + "?" + query);
                  api = api_;
              }
              // Called without mutex_ held because default_api takes that lock itself; calling it
              // inside the block above would deadlock.
              res.set_content(api(req.matches[1], req.params), "application/json");
          });
    s.Get(R"(/v/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
        Video video;
        {
            std::lock_guard lock(mutex_);
            auto it = files_.find(req.matches[1]);
            if (it == files_.end()) {
                res.status = 404;
                return;
            }
            // Counted before the mode is looked at, so refused, empty and cut-short answers are
            // hits too; an unknown name is not.
            ++it->second.hits;
            video = it->second;
        }
        switch (video.mode) {
            case VideoMode::Normal:
                res.set_content(video.content, "video/mp4");
                return;
            case VideoMode::Forbidden:
                res.status = 403;
                res.set_content("expired link", "text/plain");
                return;
            case VideoMode::Empty:
                res.set_content("", "video/mp4");
                return;
            case VideoMode::Truncated:
                // The announced length is twice the real one. For 1000 bytes the client is told
                // 2000, gets 1000 at offset 0, and the next call, at offset 1000, returns false
                // and breaks the transfer off.
                res.set_content_provider(video.content.size() * 2, "video/mp4",
                                         [content = video.content](size_t offset, size_t, httplib::DataSink& sink) {
                                             if (offset > 0) return false;
                                             sink.write(content.data(), content.size());
                                             return true;
                                         });
                return;
            case VideoMode::Slow:
                // The provider runs after this handler has returned, so it captures its own copy
                // of the content rather than a reference to the local video.
                res.set_content_provider(video.content.size(), "video/mp4",
                                         [this, content = video.content](size_t offset, size_t, httplib::DataSink& sink) {
                                             if (stopping_) return false;
                                             std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                             // Sends at most 16384 bytes for each 20 ms pause:
                                             // 100000 bytes take seven chunks, the last of 1696
                                             // bytes, and so at least 140 ms.
                                             size_t n = std::min<size_t>(16384, content.size() - offset);
                                             return sink.write(content.data() + offset, n);
                                         });
                return;
        }
    });
    // The server must be started before its port is read, since the TLS front is built with that
    // number.
    local_.start();
    return local_.port();
}

std::string CloudEditingService::default_api(const std::string& endpoint, const httplib::Params& params) {
    const int page = param_int(params, "pageNum", 1);
    const int size = param_int(params, "pageSize", 10);
    std::vector<nlohmann::json> all;
    {
        std::lock_guard lock(mutex_);
        if (endpoint == "queryVideoEditList") {
            all = tasks_;
        } else {
            // A task id with no configured videos yields an empty list, which is answered as zero
            // rows rather than an error.
            for (const auto& url : videos_by_task_[param(params, "id")]) all.emplace_back(url);
        }
    }
    nlohmann::json rows = nlohmann::json::array();
    // Pages count from 1. With 25 entries, page 3 of size 10 starts at index 20 and gets 5 rows,
    // and page 4 gets none; "total" stays 25 on each page.
    for (size_t i = static_cast<size_t>((page - 1) * size); i < all.size() && rows.size() < static_cast<size_t>(size); ++i)
        rows.push_back(all[i]);
    return nlohmann::json{{"code", 200}, {"msg", "查询成功"}, {"total", all.size()}, {"rows", rows}}.dump();
}

std::string CloudEditingService::base_url() const { return tls_.url("/prod-api/apis"); }

std::string CloudEditingService::video_url(const std::string& name) const { return tls_.url("/v/" + name); }

void CloudEditingService::add_task(const nlohmann::json& row) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(row);
}

void CloudEditingService::set_videos(const std::string& task_id, std::vector<std::string> urls) {
    std::lock_guard lock(mutex_);
    videos_by_task_[task_id] = std::move(urls);
}

void CloudEditingService::add_video(const std::string& name, std::string content, VideoMode mode) {
    std::lock_guard lock(mutex_);
    // Adding a name again replaces its content and mode and sets its hit count back to 0.
    files_[name] = Video{std::move(content), mode, 0};
}

void CloudEditingService::set_video_mode(const std::string& name, VideoMode mode) {
    std::lock_guard lock(mutex_);
    files_[name].mode = mode;
}

void CloudEditingService::set_api(std::function<std::string(const std::string&, const httplib::Params&)> api) {
    std::lock_guard lock(mutex_);
    api_ = std::move(api);
}

std::vector<std::string> CloudEditingService::api_requests() {
    std::lock_guard lock(mutex_);
    return requests_;
}

int CloudEditingService::video_hits(const std::string& name) {
    std::lock_guard lock(mutex_);
    return files_[name].hits;
}

}  // namespace qv::testing
