#pragma once
// Imitation of the cloud editing service behind TLS: "/prod-api/apis/queryVideoEditList" and
// "/prod-api/apis/queryVideoDetails" page through configured tasks and video URLs (or answer whatever `api`
// scripts), and "/v/<name>" serves the video files, each of which can be refused, cut short, empty or slow.
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/imitations/local_server.h"
#include "tests/imitations/tls_front.h"

namespace qv::testing {

enum class VideoMode { Normal, Forbidden, Truncated, Empty, Slow };

class CloudEditingService {
public:
    CloudEditingService();
    ~CloudEditingService();

    // "https://127.0.0.1:{port}/prod-api/apis"
    std::string base_url() const;
    // "https://127.0.0.1:{port}/v/{name}"
    std::string video_url(const std::string& name) const;
    std::string ca_file() const { return tls_.ca_file().string(); }

    void add_task(const nlohmann::json& row);
    void set_videos(const std::string& task_id, std::vector<std::string> urls);
    void add_video(const std::string& name, std::string content, VideoMode mode = VideoMode::Normal);
    void set_video_mode(const std::string& name, VideoMode mode);
    // Replaces the paging answers: (endpoint, query) -> JSON body text.
    void set_api(std::function<std::string(const std::string&, const httplib::Params&)> api);

    // The query strings the API received, in order ("pageNum=1&pageSize=10…").
    std::vector<std::string> api_requests();
    int video_hits(const std::string& name);

private:
    struct Video {
        std::string content;
        VideoMode mode = VideoMode::Normal;
        int hits = 0;
    };
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::vector<nlohmann::json> tasks_;
    std::map<std::string, std::vector<std::string>> videos_by_task_;
    std::map<std::string, Video> files_;
    std::function<std::string(const std::string&, const httplib::Params&)> api_;
    std::vector<std::string> requests_;
    LocalServer local_;
    TlsFront tls_;

    std::string default_api(const std::string& endpoint, const httplib::Params& params);
    // Registers the handlers and starts the plain server; gives its port to the TLS front.
    int start_backend();
};

}  // namespace qv::testing
