// Engine overhead per post: posts published in-process (the run's own scheduler, browser and automation) on the
// creator-centre imitation with every page delay at zero and no interval. Prints the wall time per post, the
// part spent in the automation's fixed pauses, the part spent in DevTools lookups, and the round trip of one
// bare DevTools command for scale.
#include <benchmark/benchmark.h>

#include "core/devtools/page.h"
#include "publishing/devtools_publish_session.h"
#include "publishing/publish_page_automation.h"
#include "publishing/publish_scheduler.h"
#include "tests/publishing/imitation_account.h"

namespace {
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

struct NullStore : qv::SchedulerStore {
    qv::TaskProgressRecord task_progress(const std::string&, int total) override { return {0, total, {}}; }
    void set_task_progress(const std::string&, const std::set<int>&, int) override {}
    void upsert_account(const json&) override {}
};

void BM_PublishPost(benchmark::State& state) {
    const int posts = static_cast<int>(state.range(0));
    qv::testing_e2e::ImitationAccount account("post_bench");
    auto b = account.centre.behaviour();
    b.upload_ms = 0;
    b.location_delay_ms = 0;
    b.work_delay_ms = 0;
    account.centre.set_behaviour(b);
    double wall = 0, pauses = 0, lookups = 0, rtt_ms = 0;
    int done = 0;
    for (auto _ : state) {
        NullStore store;
        qv::PublishScheduler scheduler(account.dir, store, [](const std::string&) {});
        scheduler.browser = std::make_shared<qv::ProfilePublishBrowser>();
        scheduler.automation = std::make_shared<qv::DevToolsPageAutomation>();
        qv::AccountRunInput in;
        in.account = {{"name", "甲"}, {"group", "未分组"}, {"profile_dir", account.profile.string()}, {"port", account.port}};
        in.task_path = account.workbook;
        in.dry_run = false;
        std::vector<json> rows;
        for (int i = 0; i < posts; ++i) {
            // Distinct titles: two works of one minute with one title cannot be told apart on the work list.
            rows.push_back(account.row(i, account.media("v" + std::to_string(i) + ".mp4")));
            rows.back()["视频/图片描述(非必填)"] = "第" + std::to_string(i) + "条";
        }
        in.task_rows = rows;
        in.task_settings = {{"interval", "0"}};
        in.daily_limit = posts;
        auto before = qv::automation_timings();
        auto start = std::chrono::steady_clock::now();
        auto result = scheduler._run_account(in);
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        auto after = qv::automation_timings();
        pauses += std::chrono::duration<double>(after.fixed_pauses - before.fixed_pauses).count();
        lookups += std::chrono::duration<double>(after.lookups - before.lookups).count();
        done += result.success;
        // One bare command for scale, on a fresh session of the same browser set-up.
        qv::ProfileLaunch launch{"甲", account.profile, account.port, true, qv::chrome_path(), {}, {}};
        qv::Page page = qv::open_profile_browser(launch, [](const std::string&) {});
        auto t = std::chrono::steady_clock::now();
        for (int i = 0; i < 50; ++i) page.run_js("return 1");
        rtt_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count() / 50;
        page.quit();
    }
    double per_post = done ? wall / done : 0;
    state.counters["posts"] = done;
    state.counters["wall_s_per_post"] = per_post;
    state.counters["fixed_pauses_s_per_post"] = done ? pauses / done : 0;
    state.counters["lookups_s_per_post"] = done ? lookups / done : 0;
    state.counters["engine_rest_s_per_post"] = done ? (wall - pauses - lookups) / done : 0;
    state.counters["devtools_rtt_ms"] = rtt_ms;
    state.counters["wall_over_lookups"] = lookups > 0 ? wall / lookups : 0;
}
BENCHMARK(BM_PublishPost)->Arg(3)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
