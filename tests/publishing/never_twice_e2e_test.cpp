// A row is posted at most once whatever comes between the submit click and its record: the operator's stop,
// the console's close, a killed worker, a power loss. Real worker processes (this program, started the way
// the console starts itself) drive real headless Chromium against the creator-centre imitation; a second run
// from the files on disk must find the post, or report it unconfirmed, and never post it again.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "publishing/publish_records.h"
#include "tests/publishing/imitation_account.h"

namespace qv {
namespace {
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using imitation::CreatorBehaviour;

class NeverTwice : public ::testing::Test {
protected:
    void SetUp() override {
        account_ = std::make_unique<testing_e2e::ImitationAccount>(
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        json r = account_->row(0, account_->media("v.mp4"));
        r["视频/图片描述(非必填)"] = "只发一次的作品";
        job_ = account_->job({r});
    }
    void TearDown() override { account_.reset(); }

    void behave(int work_delay_ms, bool lose) {
        CreatorBehaviour b;
        b.upload_ms = 300;
        b.work_delay_ms = work_delay_ms;
        b.lose_submission = lose;
        account_->centre.set_behaviour(b);
    }
    // Events until the worker closes its channel; `act` runs once, as soon as the imitation holds a post.
    std::vector<json> run_until_posted(ProcessTaskController& c, const std::function<void()>& act,
                                       std::chrono::seconds limit = 240s) {
        std::vector<json> out;
        bool acted = false;
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!c.events_ended() && std::chrono::steady_clock::now() < deadline) {
            for (auto& e : c.take_events()) out.push_back(std::move(e));
            if (!acted && act && !account_->centre.posts().empty()) {
                acted = true;
                act();
                if (!c.alive()) break;
            }
            std::this_thread::sleep_for(20ms);
        }
        for (auto& e : c.take_events()) out.push_back(std::move(e));
        EXPECT_TRUE(!act || acted) << "the row was never submitted";
        return out;
    }
    // A later run of the same job, from what is on the disk.
    std::vector<json> run_again() {
        auto c = account_->start(job_);
        auto events = run_until_posted(*c, nullptr);
        c->close(true);
        return events;
    }
    std::vector<PublishRecord> records() {
        return PublishRecordStore(account_->dir / "assets" / "publish_records.db").list_records();
    }
    static std::string dump(const std::vector<json>& events) {
        std::string out;
        for (const auto& e : events) out += e.dump() + "\n";
        return out;
    }
    bool browser_gone_soon() {
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!account_->browser_pids().empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(100ms);
        return account_->browser_pids().empty();
    }
    void kill_browser() {
        for (int pid : account_->browser_pids()) ::kill(pid, SIGKILL);
    }
    // A worker killed right after the click (and with it, for a power loss, its browser); the next run
    // from the files on disk decides the row without posting it again.
    void killed_after_the_click(bool lose, bool power_loss) {
        behave(0, lose);
        auto c = account_->start(job_);
        run_until_posted(*c, [&] {
            ::kill(c->pid(), SIGKILL);
            if (power_loss) kill_browser();
        });
        c->close(true);
        ASSERT_EQ(c->exit_code(), -SIGKILL);
        EXPECT_TRUE(records().empty()) << "the worker died before it could record anything";

        auto events = run_again();
        ASSERT_FALSE(events.empty());
        ASSERT_EQ(events.back()["type"], "finished") << dump(events);
        EXPECT_EQ(account_->centre.posts().size(), 1u) << "posted again after a kill\n" << dump(events);
        auto recs = records();
        ASSERT_EQ(recs.size(), 1u) << dump(events);
        if (lose) {
            EXPECT_EQ(recs[0].status, "失败");
            EXPECT_EQ(recs[0].failure_stage, "发布结果核验");
            EXPECT_EQ(events.back()["result"][0]["failed"], 1);
        } else {
            EXPECT_EQ(recs[0].status, "成功");
            EXPECT_EQ(events.back()["result"][0]["success"], 1);
        }
    }

    std::unique_ptr<testing_e2e::ImitationAccount> account_;
    json job_;
};

TEST_F(NeverTwice, StopRightAfterTheClickStillConfirmsThePost) {
    behave(4000, false);  // the work shows 4 s after the submit: the stop lands in the middle of the look
    auto c = account_->start(job_);
    auto events = run_until_posted(*c, [&] { c->stop(); });
    c->close(true);
    ASSERT_FALSE(events.empty());
    ASSERT_EQ(events.back()["type"], "finished") << dump(events);
    EXPECT_EQ(events.back()["result"][0]["success"], 1) << dump(events);
    EXPECT_EQ(account_->centre.posts().size(), 1u);
    auto recs = records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].status, "成功");
    EXPECT_TRUE(browser_gone_soon());
}

TEST_F(NeverTwice, CloseDuringTheCheckIsResolvedOnTheWorkListByTheNextRun) {
    behave(25000, false);  // the work shows only after the console has closed
    auto c = account_->start(job_);
    run_until_posted(*c, [&] {
        // The console's close: stop, then end the worker within the Part's bounds.
        c->stop();
        c->close(true);
    });
    EXPECT_NE(c->exit_code().value_or(0), 0) << "the close had to end the worker in the middle of its look";
    auto events = run_again();
    ASSERT_FALSE(events.empty());
    ASSERT_EQ(events.back()["type"], "finished") << dump(events);
    EXPECT_EQ(events.back()["result"][0]["success"], 1) << dump(events);
    EXPECT_EQ(account_->centre.posts().size(), 1u) << "posted again after a close";
    auto recs = records();
    ASSERT_FALSE(recs.empty());
    EXPECT_EQ(recs[0].status, "成功");
}

TEST_F(NeverTwice, WorkerKilledAfterTheClickWithTheSubmissionKept) { killed_after_the_click(false, false); }

TEST_F(NeverTwice, WorkerKilledAfterTheClickWithTheSubmissionLost) { killed_after_the_click(true, false); }

TEST_F(NeverTwice, PowerLossAfterTheClickWithTheSubmissionKept) { killed_after_the_click(false, true); }

TEST_F(NeverTwice, PowerLossAfterTheClickWithTheSubmissionLost) { killed_after_the_click(true, true); }

}  // namespace
}  // namespace qv

int main(int argc, char** argv) {
    int code = 0;
    if (qv::maybe_run_worker(argc, argv, &code)) return code;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
