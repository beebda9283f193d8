#pragma once
// Client of the vendor's cloud editing service: lists the operator's editing tasks and their finished videos,
// freezes a selection into material items, and fetches one item into "云端素材缓存" when its row is published.
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/net/http_client.h"

namespace qv {

// A download abandoned because the run was told to stop; never a failed post.
class CloudDownloadStopped : public std::runtime_error {
public:
    CloudDownloadStopped() : std::runtime_error("已停止云端素材下载。") {}
};

// Bad input from the caller (a missing user id, an unusable task id); the text is the finished message.
class CloudInputError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct CloudTask {
    std::string task_id;
    std::string task_name;
    long long publish_num = 0;
    long long complete_num = 0;
    std::string task_type;

    nlohmann::ordered_json to_json() const;
};

struct CloudMaterialItem {
    std::string task_id;
    std::string task_name;
    int detail_index = 0;
    std::string remote_url;
    std::string cache_path;
    std::string display_name;

    nlohmann::ordered_json to_json() const;
    // Lenient: missing members keep their defaults (items come back from task settings written earlier).
    static CloudMaterialItem from_json(const nlohmann::ordered_json& object);
};

// One task chosen in the wizard: use_count videos of it (0 means all).
struct CloudTaskSelection {
    std::string task_id;
    std::string task_name;
    long long use_count = 0;
};

class CloudVideoClient {
public:
    // "{cloud editing origin}/prod-api/apis".
    static std::string DEFAULT_BASE_URL();

    // Throws CloudInputError("云端剪辑服务地址无效。") for a base URL that is not https or names no host.
    explicit CloudVideoClient(const std::optional<std::string>& base_url = std::nullopt,
                              const HttpClient* http = nullptr, double timeout_seconds = 30);

    const std::string& base_url() const { return base_url_; }
    double timeout() const { return timeout_; }

    nlohmann::ordered_json _get_json(const std::string& endpoint, const HttpFields& params) const;
    std::vector<CloudTask> list_tasks(const std::string& user_id, int page_size = 100) const;
    std::vector<std::string> list_videos(const std::string& task_id, int page_size = 100) const;

    // <app_dir>/云端素材缓存/<task id or "unknown">/<NNNN>-<hash16><ext>; no I/O. Throws CloudInputError for a
    // task id that is not one plain folder name.
    static std::filesystem::path cache_path(const std::filesystem::path& app_dir, const std::string& task_id,
                                            int detail_index, const std::string& url);

    std::vector<CloudMaterialItem> snapshot(const std::filesystem::path& app_dir,
                                            const std::vector<CloudTaskSelection>& selected_tasks) const;

    // The cached file of the item, downloading it first when needed. `stop` is polled before and during the
    // download; when it says so, CloudDownloadStopped is thrown and nothing partial is left behind.
    std::filesystem::path ensure_cached(const std::filesystem::path& app_dir, const CloudMaterialItem& item,
                                        const std::function<bool()>& stop = {}) const;

private:
    std::string base_url_;
    HttpClient own_http_;
    const HttpClient* http_;
    double timeout_;

    void download_once(const std::string& url, const std::filesystem::path& target,
                       const std::function<bool()>& stop) const;
};

}  // namespace qv
