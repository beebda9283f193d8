/*
 * Drives the cloud video client against a local imitation of the editing service, from listing
 * tasks to finished files in the cache. A listing gives tasks, a snapshot turns a task's videos
 * into items with a fixed cache path, and ensure_cached turns an item into a file on disk. The
 * fixture owns the service and a temporary application folder, and points the process-wide
 * endpoints at the service's certificate. Tests script the service's answers before calling the
 * client, then check results, error texts, request counts and what is left on disk.
 */
#include "core/workbooks/cloud_video_client.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "core/base/endpoints.h"
#include "core/proxy/proxy_identity.h"
#include "platform/process.h"
#include "tests/support/error_text.h"
#include "tests/support/temp_home.h"
#include "tests/imitations/cloud_editing_service.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::VideoMode;

using testing::error_of;

class CloudClientTest : public ::testing::Test {
protected:
    // The endpoints are shared by the whole process, so the certificate file has to be set before
    // a client connects, and TearDown puts the defaults back for the next test.
    void SetUp() override {
        Endpoints e;
        e.ca_file = service.ca_file();
        set_endpoints(e);
    }
    void TearDown() override { set_endpoints(Endpoints{}); }

    // Each call builds a new client, so anything remembered between two calls must come from the
    // disk or the service, not from the object.
    CloudVideoClient client() { return CloudVideoClient(service.base_url()); }

    // Answers the listing endpoints with the given pages (1-based; further pages are empty).
    void script_pages(std::vector<std::string> pages) {
        service.set_api([pages](const std::string&, const httplib::Params& params) {
            size_t page = std::stoul(params.find("pageNum")->second);
            return page <= pages.size() ? pages[page - 1] : std::string(R"({"code":200,"rows":[]})");
        });
    }

    // Both ends are included, so (5, 14) gives ten rows. The code is sent as the text "200" here
    // and as a number in the empty page, so the client has to accept both. A total of 0 stands for
    // a service that does not report one.
    static std::string rows_of_ids(int from, int to, int total = 0) {
        nlohmann::json rows = nlohmann::json::array();
        for (int i = from; i <= to; ++i) rows.push_back({{"id", std::to_string(i)}, {"taskName", "任务" + std::to_string(i)}});
        return nlohmann::json{{"code", "200"}, {"total", total}, {"rows", rows}}.dump();
    }

    testing::CloudEditingService service;
    testing::TempDir app;
};

TEST_F(CloudClientTest, TaskListPaging) {
    struct Case {
        const char* name;
        std::vector<std::string> pages;
        // The size the caller asks for. The client keeps it between 10 and 200: 5 is sent as 10,
        // 500 as 200, and 100 goes through unchanged.
        int page_size;
        size_t tasks;
        // How many pages are fetched before the listing ends. In the last case ids 1 to 10 and
        // then 5 to 14 give 14 distinct tasks; the second page was full and brought new ids, so a
        // third, empty page is asked for.
        size_t requests;
        const char* asked_size;
    } cases[] = {
        // total 0 and a full page: the next page is asked; it repeats the ids and ends the listing.
        {"full page without total", {rows_of_ids(1, 10), rows_of_ids(1, 10)}, 5, 10, 2, "pageSize=10"},
        {"short page", {rows_of_ids(1, 3)}, 100, 3, 1, "pageSize=100"},
        {"total reached", {rows_of_ids(1, 200, 200), rows_of_ids(201, 400, 200)}, 500, 200, 1, "pageSize=200"},
        {"next page adds some", {rows_of_ids(1, 10), rows_of_ids(5, 14)}, 10, 14, 3, "pageSize=10"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        script_pages(c.pages);
        // The service keeps its request log across the cases, so each case counts from where the
        // log stood before its call.
        const size_t before = service.api_requests().size();
        // The blanks around the user ID must be trimmed before it goes into the query.
        auto tasks = client().list_tasks(" user-1 ", c.page_size);
        EXPECT_EQ(tasks.size(), c.tasks);
        auto requests = service.api_requests();
        EXPECT_EQ(requests.size() - before, c.requests);
        EXPECT_NE(requests.back().find(c.asked_size), std::string::npos) << requests.back();
        EXPECT_NE(requests.back().find("templete=0"), std::string::npos);
        EXPECT_NE(requests.back().find("userId=user-1"), std::string::npos);
    }
}

TEST_F(CloudClientTest, ServiceAnswers) {
    // An answer without a code counts as success. The row with a blank id and the row that is not
    // an object are dropped, so two of four remain. Numbers may arrive as text, a negative count
    // becomes 0, and a missing name is made from the id.
    script_pages({R"({"rows":[{"id":7,"publishNum":"3","completeNum":-2},{"id":" "},"junk",{"id":"8","taskName":" 剪辑 "}]})"});
    auto tasks = client().list_tasks("u");
    ASSERT_EQ(tasks.size(), 2u);
    EXPECT_EQ(tasks[0].task_id, "7");
    EXPECT_EQ(tasks[0].task_name, "云端任务7");
    EXPECT_EQ(tasks[0].publish_num, 3);
    EXPECT_EQ(tasks[0].complete_num, 0);
    EXPECT_EQ(tasks[1].task_name, "剪辑");

    struct Case {
        std::string body;
        // The service's own text is preferred: msg first, then message when msg is empty, then a
        // general sentence. A success code does not help when the rows are not an array.
        const char* message;
    } cases[] = {
        {R"({"code":500,"msg":"账号不存在"})", "账号不存在"},
        {R"({"code":"500","msg":"","message":"服务维护"})", "服务维护"},
        {R"({"code":401})", "云端剪辑服务返回失败。"},
        {R"({"code":200,"rows":{"id":1}})", "云端任务列表格式异常。"},
        {R"([1,2])", "云端剪辑服务返回的数据格式异常。"},
        {"<html>", "云端剪辑服务返回的数据格式异常。"},
    };
    for (const auto& c : cases) {
        script_pages({c.body});
        EXPECT_EQ(error_of([&] { client().list_tasks("u"); }), c.message) << c.body;
    }
    EXPECT_EQ(error_of([&] { client().list_tasks("  "); }), "缺少云端剪辑服务的用户 ID。");
    EXPECT_EQ(error_of([&] { client().list_videos(""); }), "云端任务 ID 不能为空。");
    // A plain http address is refused in the constructor, before any request is made.
    EXPECT_EQ(error_of([] { CloudVideoClient(std::string("http://127.0.0.1/prod-api/apis")); }), "云端剪辑服务地址无效。");
    // A service that is not there.
    CloudVideoClient nowhere(std::string("https://127.0.0.1:1/prod-api/apis"));
    EXPECT_EQ(error_of([&] { nowhere.list_tasks("u"); }), "无法连接云端剪辑服务，请检查网络后重试。");
}

TEST_F(CloudClientTest, CachePathsAndSnapshot) {
    const std::string mov = "https://cdn.example/v/clip.MOV?sig=1";
    fs::path p = CloudVideoClient::cache_path(app.path(), "42", 0, mov);
    EXPECT_EQ(p.parent_path(), app.path() / "云端素材缓存" / "42");
    // The name is the index plus one in four digits, then the first 16 hex digits of the hash of
    // the whole address, query included. The extension is taken without the query and put in lower
    // case.
    EXPECT_EQ(p.filename().string(), "0001-" + sha256_hex(mov).substr(0, 16) + ".mov");
    EXPECT_EQ(CloudVideoClient::cache_path(app.path(), "", 11, "https://c/x").filename().extension(), ".mp4");
    // An empty task ID still needs a folder of its own, so "unknown" takes its place.
    EXPECT_EQ(CloudVideoClient::cache_path(app.path(), "", 11, "https://c/x.flv").parent_path().filename(), "unknown");
    EXPECT_EQ(CloudVideoClient::cache_path(app.path(), "1", 11, "https://c/x.flv").filename().string().substr(0, 5), "0012-");
    // The task ID becomes a folder name, so values that would step out of the cache or split into
    // several folders are refused, not rewritten.
    for (const char* bad : {"..", ".", "a/b", "a\\b", "a:b"})
        EXPECT_THROW(CloudVideoClient::cache_path(app.path(), bad, 0, mov), CloudInputError) << bad;

    // The repeated address and the plain http one drop out, which leaves a.mp4 and c.webm.
    service.set_videos("t1", {service.video_url("a.mp4"), "http://plain.example/b.mp4", service.video_url("a.mp4"),
                              service.video_url("c.webm")});
    auto items = client().snapshot(app.path(), {{"t1", "", 3}});
    ASSERT_EQ(items.size(), 2u);  // three asked, two usable videos
    // Numbering runs over the videos that are kept: c.webm is fourth in the list but gets 0002.
    // The task has no name, so the label is made from its ID.
    EXPECT_EQ(items[1].display_name, "云端任务t1-0002.webm");
    EXPECT_EQ(items[1].cache_path, CloudVideoClient::cache_path(app.path(), "t1", 1, items[1].remote_url).string());
    EXPECT_FALSE(fs::exists(app.path() / "云端素材缓存"));  // nothing downloaded
}

TEST_F(CloudClientTest, DownloadsIntoTheCacheOnlyWhenNeeded) {
    const std::string content(300000, 'v');
    service.add_video("a.mp4", content);
    service.set_videos("t1", {service.video_url("a.mp4")});
    // A count of 0 does not mean none: the task's single video is still returned. The tests below
    // rely on this too.
    auto item = client().snapshot(app.path(), {{"t1", "任务", 0}}).at(0);

    fs::path target = client().ensure_cached(app.path(), item);
    EXPECT_EQ(fs::file_size(target), content.size());
    // The hit counter tells a real download from a file served out of the cache, which the file's
    // size alone could not show.
    EXPECT_EQ(service.video_hits("a.mp4"), 1);
    client().ensure_cached(app.path(), item, [] { return true; });  // complete: returned even when stopping
    EXPECT_EQ(service.video_hits("a.mp4"), 1);

    testing::write_bytes(target, "");  // an empty cache file counts as missing
    client().ensure_cached(app.path(), item);
    EXPECT_EQ(fs::file_size(target), content.size());
    EXPECT_EQ(service.video_hits("a.mp4"), 2);

    // A stored path outside the cache is never written to: the path is computed again inside it.
    CloudMaterialItem moved = item;
    moved.cache_path = (app.path() / "elsewhere.mp4").string();
    // The finished file has to go first; otherwise the cached copy could be returned and no write
    // would be tested.
    fs::remove(target);
    EXPECT_EQ(client().ensure_cached(app.path(), moved), target);
    EXPECT_FALSE(fs::exists(app.path() / "elsewhere.mp4"));
}

// The snapshot holds the old address, which answers with a refusal. The client then has to list
// the task again and fetch the new address, while keeping the cache path derived from the old one,
// so that paths already stored in snapshots stay valid.
TEST_F(CloudClientTest, ExpiredLinkIsRetriedWithTheFreshUrlUnderTheSnapshotName) {
    service.add_video("old.mp4", "old", VideoMode::Forbidden);
    service.add_video("new.mp4", std::string(5000, 'n'));
    service.set_videos("t1", {service.video_url("old.mp4")});
    auto item = client().snapshot(app.path(), {{"t1", "任务", 0}}).at(0);
    // This must come after the snapshot, so that the item carries the old address and just the
    // second listing shows the new one.
    service.set_videos("t1", {service.video_url("new.mp4")});
    fs::path target = client().ensure_cached(app.path(), item);
    EXPECT_EQ(target.string(), item.cache_path);
    EXPECT_EQ(fs::file_size(target), 5000u);
}

TEST_F(CloudClientTest, FailedDownloadsLeaveNothingBehind) {
    struct Case {
        VideoMode mode;
        const char* contains;
    } cases[] = {{VideoMode::Truncated, "云端素材下载失败："},
                 {VideoMode::Empty, "云端素材下载失败：下载结果为空文件。"},
                 {VideoMode::Forbidden, "云端素材下载失败：HTTP 403"}};
    for (const auto& c : cases) {
        service.add_video("x.mp4", std::string(2000, 'x'), c.mode);
        // The listing keeps giving the same address, so asking for a fresh link cannot rescue the
        // refused download.
        service.set_videos("t2", {service.video_url("x.mp4")});
        auto item = client().snapshot(app.path(), {{"t2", "", 0}}).at(0);
        std::string message = error_of([&] { client().ensure_cached(app.path(), item); });
        // Searching backwards from position 0 makes this a prefix test, so the detail after the
        // prefix of the truncated case is left open.
        EXPECT_EQ(message.rfind(c.contains, 0), 0u) << message;
        EXPECT_FALSE(fs::exists(item.cache_path));
        EXPECT_FALSE(fs::exists(item.cache_path + ".part"));
    }
    CloudMaterialItem no_url;
    no_url.task_id = "t3";
    EXPECT_EQ(error_of([&] { client().ensure_cached(app.path(), no_url); }), "云端素材快照缺少下载地址。");
}

TEST_F(CloudClientTest, StopDuringASlowDownload) {
    service.add_video("slow.mp4", std::string(4 << 20, 's'), VideoMode::Slow);
    service.set_videos("t1", {service.video_url("slow.mp4")});
    auto item = client().snapshot(app.path(), {{"t1", "", 0}}).at(0);
    // Written by the stopper thread and read by the download's callback, hence atomic.
    std::atomic<bool> stop{false};
    std::thread stopper([&] {
        // Stop once the download has visibly started.
        while (!fs::exists(item.cache_path + ".part")) std::this_thread::sleep_for(10ms);
        stop = true;
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_THROW(client().ensure_cached(app.path(), item, [&] { return stop.load(); }), CloudDownloadStopped);
    stopper.join();
    // The stop callback has to be asked while data is still arriving; a client that asked only
    // between downloads would take the whole slow transfer.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
    EXPECT_FALSE(fs::exists(item.cache_path));
    EXPECT_FALSE(fs::exists(item.cache_path + ".part"));
    // With nothing in the cache, a stop that is already set throws, whereas a complete file is
    // returned even when stopping.
    EXPECT_THROW(client().ensure_cached(app.path(), item, [] { return true; }), CloudDownloadStopped);
}

// Two account processes reach the same row material at once: one downloads, the other waits for its finished
// file; neither ever returns a half-written one.
TEST_F(CloudClientTest, TwoProcessesFetchingOneItem) {
    std::string content;
    // A repeating alphabet, 1 MiB long, lets the final comparison notice missing or shifted bytes,
    // which a single repeated letter would partly hide.
    for (int i = 0; i < (1 << 20); ++i) content += static_cast<char>('a' + i % 26);
    service.add_video("shared.mp4", content, VideoMode::Slow);
    service.set_videos("t1", {service.video_url("shared.mp4")});
    auto item = client().snapshot(app.path(), {{"t1", "", 0}}).at(0);
    const std::string program = std::string(QV_BINARY_DIR) + "/tests/imitation_cloud_fetch";

    struct Child {
        int pid;
        int out;
    };
    std::vector<Child> children;
    for (int i = 0; i < 2; ++i) {
        // Close-on-exec keeps the second child from inheriting the first pipe's ends. The parent
        // also closes its own write end after each spawn, or the read loop below would never see
        // the end of the output.
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        SpawnOptions options;
        // The endpoints set by the fixture exist in this process alone, so the certificate file is
        // handed over along with the item.
        options.args = {app.path().string(), item.to_json().dump(), service.ca_file()};
        options.inherit_fds = {{fds[1], 1}};
        children.push_back({spawn_process(program, options), fds[0]});
        ::close(fds[1]);
    }
    for (auto& child : children) {
        std::string out;
        char buffer[1024];
        // The output is read to its end before waiting, so a child cannot hang on a full pipe.
        for (ssize_t n; (n = ::read(child.out, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
        ::close(child.out);
        EXPECT_EQ(wait_child(child.pid, 60s), 0);
        EXPECT_EQ(out, item.cache_path + "\n");
    }
    EXPECT_EQ(testing::read_bytes(item.cache_path), content);
    // One hit for two successful children shows that the second used the first one's file.
    EXPECT_EQ(service.video_hits("shared.mp4"), 1);
}

}  // namespace
}  // namespace qv
