#pragma once
// One logged-in account on the creator-centre imitation, for end-to-end tests and benchmarks: a fresh app
// folder, the imitation, a profile whose browser holds the imitation's session cookie, and job documents for
// a worker of that account.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/browser/chrome_lookup.h"
#include "core/base/endpoints.h"
#include "core/browser/profile_browser.h"
#include "platform/process.h"
#include "publishing/process_task_controller.h"
#include "publishing/worker_entry.h"
#include "tests/imitations/creator_centre/creator_centre.h"
#include "tests/support/free_tcp_port.h"

namespace qv::testing_e2e {

class ImitationAccount {
public:
    explicit ImitationAccount(const std::string& tag) {
        namespace fs = std::filesystem;
        using namespace std::chrono_literals;
        dir = fs::temp_directory_path() / ("qv_e2e_" + std::to_string(getpid()) + "_" + tag);
        fs::remove_all(dir);
        fs::create_directories(dir / "任务表格目录");
        fs::create_directories(dir / "素材");
        setenv("HOME", dir.c_str(), 1);
        workbook = dir / "任务表格目录" / "任务.xlsx";
        std::ofstream(workbook) << "rows are handed to the worker";
        centre.start(0);
        imitation::CreatorBehaviour b;
        b.upload_ms = 300;
        centre.set_behaviour(b);
        Endpoints e = endpoints();
        e.creator_centre = centre.origin();
        set_endpoints(e);
        profile = dir / "账号文件夹" / "甲";
        // Tests run side by side, the account tests among them probing the account port range in order.
        port = testing::free_tcp_port();
        log_in();
    }
    ~ImitationAccount() {
        close_profile_chrome(profile);
        centre.stop();
        std::filesystem::remove_all(dir);
    }

    // The account scanned its login code once: the profile keeps the imitation's session cookie.
    void log_in() { scan_login(centre, "甲", profile, port); }

    // Any profile on the imitation: a headless browser on it opens the login page's scan, then closes.
    static void scan_login(imitation::CreatorCentre& centre, const std::string& name,
                           const std::filesystem::path& profile, int port) {
        using namespace std::chrono_literals;
        ProfileLaunch launch;
        launch.name = name;
        launch.profile_dir = profile;
        launch.port = port;
        launch.headless = true;
        launch.chrome = chrome_path();
        Page page = open_profile_browser(launch, [](const std::string&) {});
        page.get(centre.origin() + "/__login/scan", 0, 20s);
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (page.url().find("/profile") == std::string::npos && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(100ms);
        page.quit();
        close_profile_chrome(profile);
    }

    std::filesystem::path media(const std::string& name) {
        auto p = dir / "素材" / name;
        std::ofstream(p) << "media " << name;
        return p;
    }

    nlohmann::ordered_json row(int id, const std::filesystem::path& path) const {
        nlohmann::ordered_json r = nlohmann::ordered_json::object();
        for (auto h : TASK_HEADERS) r[std::string(h)] = "";
        r["快手昵称"] = "甲";
        r["视频/图片路径(必填)"] = path.string();
        r["发布时间"] = "立即发布";
        r["__task_row_index"] = id;
        r["__task_excel_row"] = id + 2;
        return r;
    }

    nlohmann::ordered_json job(std::vector<nlohmann::ordered_json> rows,
                               nlohmann::ordered_json settings = {{"interval", "0"}}) const {
        WorkerJobArguments a;
        a.app_dir = dir.string();
        a.account_data = {{"name", "甲"},  {"group", "未分组"},          {"profile_dir", profile.string()},
                          {"port", port}, {"status", "登录正常"}, {"proxy_id", ""}};
        a.proxy_data = nullptr;
        a.task_path = workbook.string();
        a.dry_run = false;
        a.headless = true;
        a.task_rows = std::move(rows);
        a.task_settings = std::move(settings);
        return make_worker_job(a);
    }

    std::unique_ptr<ProcessTaskController> start(const nlohmann::ordered_json& j) const {
        return ProcessTaskController::start(j, profile.string(), [](const std::string& p) { close_profile_chrome(p); });
    }

    // Processes of this account's browser (the browser and its helpers).
    std::vector<int> browser_pids() const {
        std::vector<int> out;
        for (const auto& p : list_processes())
            for (const auto& arg : p.cmdline)
                if (arg == "--user-data-dir=" + profile.string()) out.push_back(p.pid);
        return out;
    }

    std::filesystem::path dir, workbook, profile;
    int port = 0;
    imitation::CreatorCentre centre;
};

}  // namespace qv::testing_e2e
