// The cloud tab's material against the cloud editing imitation: the listing, the download loop with its limit,
// passes, "重复下载" and stop, names from the service kept inside the task's folder, and a stalled service that
// never holds the window.
#include <QCheckBox>
#include <QTimer>

#include "legacy/cloud_names.h"
#include "legacy/main_window.h"
#include "tests/imitations/cloud_editing_service.h"
#include "tests/legacy/legacy_window_fixture.h"

namespace fs = std::filesystem;
using qv::legacy::Main;
using qv::testing::VideoMode;

namespace {

// Runs the cloud tab against a local imitation of the editing service, from the task listing to
// the files on disk. SetUp points the program at that service; a window test then registers tasks
// or replaces the API answer, lists the tasks, ticks rows and starts the download. Listing and
// downloading go on after the click returns, so the helpers wait for the button, the caption and
// the thread count to settle. Results are read from the table cells, from the task folders and
// from the service's own request and hit counters.
class LegacyCloud : public qv::testing::LegacyWindowFixture {
protected:
    // The base set-up runs first, because the lines below already write into the fixture's
    // directory.
    void SetUp() override {
        LegacyWindowFixture::SetUp();
        qv::Endpoints e;
        std::string origin = service.base_url();
        // Cuts by length without comparing the text, so base_url() has to end in this suffix:
        // host:1/prod-api/apis loses its last 14 characters and becomes host:1.
        e.cloud_editing = origin.substr(0, origin.size() - std::string("/prod-api/apis").size());
        e.ca_file = service.ca_file();
        qv::set_endpoints(e);
        // The blank line and the spaces are deliberate: the listing test expects the request to
        // carry userId=u-7 with nothing around it.
        write(dir / "ini" / "cloud_user_id.txt", "\n  u-7 \n");
        options.download_pass_wait = std::chrono::milliseconds(100);
        options.service_retry_wait = std::chrono::milliseconds(50);
        // The failed-video test counts on this number: two attempts give two hits.
        options.service_attempts = 2;
    }
    // Registers videos named id-1.mp4, id-2.mp4 and so on, each with its own content. A publish
    // count above the video count makes a task that is still incomplete.
    void add_task(const std::string& id, const std::string& name, int publish, int videos) {
        service.add_task({{"id", id}, {"taskName", name}, {"publishNum", publish}, {"completeNum", videos}});
        std::vector<std::string> urls;
        for (int i = 1; i <= videos; ++i) {
            const std::string file = id + "-" + std::to_string(i) + ".mp4";
            service.add_video(file, "bytes of " + file);
            urls.push_back(service.video_url(file));
        }
        // Keeps the URLs in index order, which the limit test needs to know which three files come
        // first.
        service.set_videos(id, urls);
    }
    // The click disables the button at once, so seeing it enabled again means that the listing has
    // ended. Returns false on a timeout.
    bool list(Main& w) {
        w.pushButton_27->click();
        return wait_for([&] { return w.pushButton_27->isEnabled(); });
    }
    // Needs a row already filled by list(), since the tick box is created with the row.
    void tick(Main& w, int row) { qobject_cast<QCheckBox*>(w.tableWidget_7->cellWidget(row, 4))->setChecked(true); }
    // The thread ending and the caption returning are separate events, and waiting for just one
    // could let a test read the window too early.
    bool download_ends(Main& w, int ms = 10000) {
        return wait_for([&] { return w.run_threads().running() == 0 && w.pushButton_45->text() == "下载云端视频"; }, ms);
    }
    // Compares the whole query, so another task's id cannot match; each comparison adds 1 or 0.
    int requests_for(const std::string& id) {
        int n = 0;
        for (const auto& q : service.api_requests()) n += q == "queryVideoDetails?id=" + id;
        return n;
    }
    // A cell without an item reads as empty text, so a wrong row shows up as a failed comparison
    // and not as a crash.
    static QString text(Main& w, int row, int column) {
        auto* item = w.tableWidget_7->item(row, column);
        return item ? item->text() : QString();
    }

    // Outlives the windows, which are local to the tests and are destroyed before the fixture's
    // members.
    qv::testing::CloudEditingService service;
    qv::legacy::MainOptions options;
};

}  // namespace

// Tests the two naming functions alone, without window or service.
TEST(LegacyCloudNames, NamesFromTheServiceCannotLeadOut) {
    using qv::legacy::cloud_task_folder_name;
    using qv::legacy::cloud_video_file_name;
    // Forbidden characters are replaced one for one, so the five after z become five underscores.
    // Dots are replaced only when they are the whole name, which is why ..a passes unchanged.
    const std::pair<std::string, std::string> folders[] = {
        {"a/b:c", "a_b_c"}, {"x\\y*z?\"|<>", "x_y_z_____"}, {"..", "__"}, {".", "_"}, {"", "_"}, {"新\t任务", "新_任务"}, {"..a", "..a"}};
    for (const auto& [in, out] : folders) EXPECT_EQ(cloud_task_folder_name(in), out) << in;
    // The query or fragment is cut off before the last path segment is taken: a/b?c=/../../x gives
    // b. Percent codes are not decoded, so %2F never turns into a slash.
    const std::pair<std::string, std::string> files[] = {
        {"https://h/v/clip.mp4", "clip.mp4"},       {"https://h/v/a/b?c=/../../x", "b"},
        {"https://h/v/../x", "x"},                  {"https://h/v/a\\..\\b.mp4", "a_.._b.mp4"},
        {"https://h/v/x%2F..%2Fy.mp4#/../z", "x%2F..%2Fy.mp4"}};
    for (const auto& [in, out] : files) EXPECT_EQ(cloud_video_file_name(in), out) << in;
    // None of these has a usable last segment, so the function makes up a name that starts with
    // video-.
    for (const char* url : {"https://h/v/..", "https://h/v/", "https://h", "https://h/v/.?x"}) {
        const std::string name = cloud_video_file_name(url);
        EXPECT_EQ(name.rfind("video-", 0), 0u) << url;
        EXPECT_EQ(name.find('/'), std::string::npos) << url;
    }
}

TEST_F(LegacyCloud, ListingStopsAtAPageWithNoNewTask) {
    // The service answers the same page whatever page is asked for.
    service.set_api([](const std::string&, const httplib::Params&) {
        // The third row has no taskName, which makes filling it fail halfway.
        return R"({"rows": [{"id": 1, "taskName": "a/b:c", "publishNum": 5, "completeNum": 4},
                            {"id": 2, "taskName": "二", "publishNum": 2, "completeNum": 2},
                            {"id": 3, "publishNum": 1}]})";
    });
    Main w(nullptr, options);
    ASSERT_TRUE(list(w));
    const auto requests = service.api_requests();
    // The first page brings three new tasks and the second repeats them, so no third page is asked
    // for.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].find("userId=u-7"), std::string::npos);
    EXPECT_NE(requests[1].find("pageNum=2"), std::string::npos);
    ASSERT_EQ(w.tableWidget_7->rowCount(), 3);
    EXPECT_EQ(text(w, 0, 0), "a_b_c");
    EXPECT_EQ(text(w, 0, 1), "5");
    EXPECT_EQ(text(w, 0, 2), "4");
    EXPECT_EQ(text(w, 1, 0), "二");
    EXPECT_NE(w.tableWidget_7->cellWidget(1, 4), nullptr);
    // A task without a name stays as far as it got, and the failure is in log.txt.
    EXPECT_EQ(w.tableWidget_7->item(2, 0), nullptr);
    EXPECT_NE(read("log.txt").find("error line:"), std::string::npos);

    // Without a user id nothing is asked and the pane says why.
    fs::remove(dir / "ini" / "cloud_user_id.txt");
    w.pushButton_27->click();
    // Still two requests: the refusal happens inside the click, so there is nothing to wait for.
    EXPECT_EQ(service.api_requests().size(), 2u);
    EXPECT_TRUE(w.textBrowser->toPlainText().contains("没有云端用户 ID"));
    EXPECT_EQ(w.tableWidget_7->rowCount(), 3);
}

TEST_F(LegacyCloud, DownloadsUpToTheLimitUnderSafeNamesInsideTheTaskFolder) {
    add_task("t1", "a/b:c", 5, 5);
    add_task("t2", "..", 2, 0);
    service.add_video("d/e", "nested");
    service.add_video("g.mp4", "plain");
    // Taken as a path, the query would lead towards the configuration file. With it cut off, the
    // last segment e is the file name.
    service.set_videos("t2", {service.video_url("d/e") + "?sig=/../../ini/config.json", service.video_url("g.mp4")});
    Main w(nullptr, options);
    ASSERT_TRUE(list(w));
    ASSERT_EQ(w.tableWidget_7->rowCount(), 2);
    tick(w, 0);
    tick(w, 1);
    // The limit applies per task: the first stops at 3 of its 5 videos, the second gets both of
    // its 2.
    w.lineEdit_37->setText("3");
    const std::string config_before = read(dir / "ini" / "config.json");
    w.pushButton_45->click();
    ASSERT_TRUE(download_ends(w));
    EXPECT_FALSE(w.video_flag.load());
    // The first three videos of the first task, then the row is full.
    const fs::path first = dir / "云端视频" / "a_b_c";
    for (int i = 1; i <= 3; ++i) EXPECT_EQ(read(first / ("t1-" + std::to_string(i) + ".mp4")), "bytes of t1-" + std::to_string(i) + ".mp4");
    EXPECT_FALSE(fs::exists(first / "t1-4.mp4"));
    // Zero hits show that the limit is applied before the request and not by dropping a fetched
    // file.
    EXPECT_EQ(service.video_hits("t1-4.mp4"), 0);
    EXPECT_EQ(text(w, 0, 3), "3");
    // The task named ".." got a folder of its own, and its hostile names stayed inside it.
    const fs::path second = dir / "云端视频" / "__";
    EXPECT_EQ(read(second / "e"), "nested");
    EXPECT_EQ(text(w, 1, 3), "2");
    EXPECT_EQ(read(dir / "ini" / "config.json"), config_before);
    std::vector<std::string> names;
    // Collects files and folders at all depths, so a stray or partial file would show up as an
    // extra name. Directory order is unspecified, hence the sort.
    for (const auto& entry : fs::recursive_directory_iterator(dir / "云端视频")) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"__", "a_b_c", "e", "g.mp4", "t1-1.mp4", "t1-2.mp4", "t1-3.mp4"}));
}

TEST_F(LegacyCloud, IncompleteTaskKeepsPassesGoingUntilTheButtonStopsThem) {
    add_task("full", "全", 2, 2);
    add_task("part", "半", 5, 1);
    Main w(nullptr, options);
    ASSERT_TRUE(list(w));
    tick(w, 0);
    tick(w, 1);
    // Above both tasks' video counts, so the limit cannot be what ends the download.
    w.lineEdit_37->setText("10");
    w.radioButton_53->click();  // "重复下载" on
    ASSERT_TRUE(w.radioButton_53->isChecked());
    w.pushButton_45->click();
    // Several requests for the incomplete task prove that passes repeat, which gives the single
    // request for the complete one its meaning.
    ASSERT_TRUE(wait_for([&] { return requests_for("part") >= 4; }));
    EXPECT_EQ(w.pushButton_45->text(), "下载中...");
    // A second click stops the download.
    w.pushButton_45->click();
    ASSERT_TRUE(download_ends(w));
    EXPECT_FALSE(w.video_flag.load());
    // The complete task was asked for once; every video was fetched once.
    EXPECT_EQ(requests_for("full"), 1);
    EXPECT_EQ(service.video_hits("full-1.mp4"), 1);
    EXPECT_EQ(service.video_hits("part-1.mp4"), 1);
    EXPECT_EQ(text(w, 0, 3), "2");
    EXPECT_EQ(text(w, 1, 3), "1");

    // With "重复下载" off the complete task is asked for in every pass, and still fetched once.
    w.radioButton_52->click();
    ASSERT_FALSE(w.radioButton_53->isChecked());
    // The service's counters run on across downloads, so the second part measures from here.
    const int before = requests_for("full");
    w.pushButton_45->click();
    ASSERT_TRUE(wait_for([&] { return requests_for("full") >= before + 3; }));
    w.pushButton_45->click();
    ASSERT_TRUE(download_ends(w));
    // Two in total, one for each download started, however many passes the second one made.
    EXPECT_EQ(service.video_hits("full-1.mp4"), 2);
}

TEST_F(LegacyCloud, FailedVideoLeavesNoPartialFileAndEndsTheDownload) {
    add_task("t", "任务", 2, 2);
    // The second video breaks off early, while the first stays intact to show that finished files
    // are kept.
    service.set_video_mode("t-2.mp4", VideoMode::Truncated);
    Main w(nullptr, options);
    ASSERT_TRUE(list(w));
    tick(w, 0);
    w.lineEdit_37->setText("5");
    w.pushButton_45->click();
    ASSERT_TRUE(download_ends(w));
    const fs::path folder = dir / "云端视频" / "任务";
    EXPECT_TRUE(fs::exists(folder / "t-1.mp4"));
    EXPECT_FALSE(fs::exists(folder / "t-2.mp4"));
    EXPECT_FALSE(fs::exists(folder / "t-2.mp4.part"));
    EXPECT_EQ(service.video_hits("t-2.mp4"), 2);  // the bounded attempts
    EXPECT_TRUE(w.textBrowser->toPlainText().contains("error line:"));
}

TEST_F(LegacyCloud, StalledServiceNeverHoldsTheWindow) {
    // Shared with the handler, which may still be running in a service thread when this test's
    // locals go away.
    auto release = std::make_shared<std::atomic<bool>>(false);
    service.set_api([release](const std::string&, const httplib::Params&) {
        while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return std::string(R"({"rows": []})");
    });
    {
        // The inner scope destroys the window while the service is still held, so closing cannot
        // depend on an answer.
        Main w(nullptr, options);
        w.pushButton_27->click();
        EXPECT_FALSE(w.pushButton_27->isEnabled());
        // The window keeps serving its events while the service says nothing.
        bool ticked = false;
        // Fires only if events are processed during the stalled call.
        QTimer::singleShot(50, [&] { ticked = true; });
        EXPECT_TRUE(wait_for([&] { return ticked; }, 2000));
        EXPECT_FALSE(w.pushButton_27->isEnabled());
        // Closing the window ends the call instead of waiting for the service.
        answers.push_back(QMessageBox::Yes);
        w.close();
    }
    *release = true;
}

// QApplication takes the Qt options out of argv before GoogleTest reads the rest.
int main(int argc, char** argv) {
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
