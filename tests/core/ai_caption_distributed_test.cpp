// One generation spread over several models against the local imitation: the deal of rows, the width of the
// pool as the service sees it, the hand-over of a failed model's rows, and the failures that end the call.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>

#include "core/ai/ai_caption.h"
#include "tests/imitations/ai_chat/ai_chat_imitation.h"

namespace qv {
namespace {

using json = nlohmann::ordered_json;
using testing::AiChatImitation;
using testing::AiChatReply;
using testing::AiChatRequest;

// Runs the distributed generator on configurations that share one imitation service, so a request
// is traced to its model by the model name and key it carries. A test may first install a script
// that decides the replies, then makes the call, and afterwards compares the returned rows with
// the requests the service recorded. The script has to be in place before the call, because the
// models' requests may overlap once it starts. Successful calls are checked through row order and
// source; failed ones through the exact message that failure() catches.
class AiCaptionDistributed : public ::testing::Test {
protected:
    // Model configurations as the settings give them, keys revealed.
    std::vector<AiModelConfig> models(int n) const {
        // Provider, display name and address are the same for all, so rows, requests and error
        // messages differ by "m1", "m2" and so on alone.
        std::vector<AiModelConfig> configs;
        for (int i = 1; i <= n; ++i) {
            const std::string number = std::to_string(i);
            configs.push_back(
                {"qwen", "阿里云百炼·通义千问", imitation.base_url(), "m" + number, true, "sk-" + number});
        }
        return configs;
    }
    // Leaves count unset: the number of names decides the number of rows.
    static AiCopywritingParams named(int n) {
        AiCopywritingParams params;
        for (int i = 0; i < n; ++i) params.video_names.push_back("v" + std::to_string(i) + ".mp4");
        return params;
    }
    // Model `model` answers with an HTTP 500 whose message names it; the others behave.
    void failing(std::set<std::string> models, std::chrono::milliseconds slow_others = {}) {
        // Captured by value, because the script runs after this method has returned. A failing
        // model replies at once and m1 is not slowed, so a delay in slow_others makes m1 the first
        // to succeed.
        imitation.set_script([models, slow_others](const AiChatRequest& request) {
            if (models.count(request.model)) {
                return AiChatReply{500, json({{"error", {{"message", request.model + " 故障"}}}}).dump()};
            }
            AiChatReply reply = AiChatImitation::well_behaved(request);
            if (request.model != "m1") reply.delay = slow_others;
            return reply;
        });
    }
    // Returns the exception text, or a fixed phrase when nothing was thrown, so an unexpected
    // success shows up as a failed comparison.
    std::string failure(const std::vector<AiModelConfig>& configs, const AiCopywritingParams& params) {
        try {
            generate_ai_copywriting_distributed(configs, params);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "(no failure)";
    }

    AiChatImitation imitation;
};

TEST_F(AiCaptionDistributed, RowsAreDealtInTurnAndReturnedInRowOrder) {
    std::mutex lock;
    std::vector<std::pair<int, int>> progress;
    AiCopywritingParams params = named(10);
    params.progress_callback = [&](int done, int wanted) {
        // Reports may come from models working at the same time, so the vector is filled under a
        // lock.
        std::lock_guard guard(lock);
        progress.emplace_back(done, wanted);
    };
    const auto items = generate_ai_copywriting_distributed(models(3), params);

    ASSERT_EQ(items.size(), 10u);
    for (int p = 0; p < 10; ++p) {
        // Row p goes to model p % 3 + 1 and is that model's row p / 3 + 1, since each model
        // numbers its own rows from 1. Row 7 is therefore the third caption of m2.
        const std::string model = "m" + std::to_string(p % 3 + 1);
        EXPECT_EQ(items[p].video, "v" + std::to_string(p) + ".mp4");
        EXPECT_EQ(items[p].caption, model + " 第" + std::to_string(p / 3 + 1) + "条文案");
        EXPECT_EQ(items[p].source, "AI-阿里云百炼·通义千问/" + model);
    }
    std::map<std::string, std::vector<std::string>> asked;
    for (const AiChatRequest& request : imitation.requests()) {
        // Assignment keeps one request per model, which suffices here: the largest share is four
        // names, well within one batch of ten.
        asked[request.model] = request.video_names;
        EXPECT_EQ(request.authorization, "Bearer sk-" + request.model.substr(1));
    }
    EXPECT_EQ(asked["m1"], (std::vector<std::string>{"v0.mp4", "v3.mp4", "v6.mp4", "v9.mp4"}));
    EXPECT_EQ(asked["m2"], (std::vector<std::string>{"v1.mp4", "v4.mp4", "v7.mp4"}));
    EXPECT_EQ(asked["m3"], (std::vector<std::string>{"v2.mp4", "v5.mp4", "v8.mp4"}));
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), std::make_pair(10, 10));
    // The order of the reports in between is left open; only the last must be complete.
    for (const auto& [done, wanted] : progress) EXPECT_TRUE(done <= 10 && wanted == 10);
}

TEST_F(AiCaptionDistributed, FiveModelsNeverRunMoreThanFourCallsAtOnce) {
    // The delay makes calls overlap, so the highest number in flight can reach the width of the
    // pool. The exact value 4 below fails both for a wider pool and for calls made one after
    // another.
    imitation.set_delay(std::chrono::milliseconds(500));
    AiCopywritingParams params;
    params.count = 100;  // 20 rows each, two calls per model
    const auto items = generate_ai_copywriting_distributed(models(5), params);
    ASSERT_EQ(items.size(), 100u);
    EXPECT_EQ(imitation.requests().size(), 10u);
    EXPECT_EQ(imitation.max_in_flight(), 4);
    // 99 % 5 is 4, so the last row belongs to the fifth model.
    EXPECT_EQ(items[99].source, "AI-阿里云百炼·通义千问/m5");
}

TEST_F(AiCaptionDistributed, AFailedModelsRowsAreMadeByTheFirstModelThatWorked) {
    // The 300 ms hold back m3, so m1 finishes first and is the one that takes over.
    failing({"m2"}, std::chrono::milliseconds(300));
    const auto items = generate_ai_copywriting_distributed(models(3), named(10));
    ASSERT_EQ(items.size(), 10u);
    for (int p = 0; p < 10; ++p) {
        EXPECT_EQ(items[p].video, "v" + std::to_string(p) + ".mp4");
        EXPECT_EQ(items[p].source,
                  p % 3 == 1 ? "AI-阿里云百炼·通义千问/m1" : "AI-阿里云百炼·通义千问/m" + std::to_string(p % 3 + 1));
    }
    const auto requests = imitation.requests();
    // Three first calls and one hand-over, which carries just the rows of m2: 1, 4 and 7.
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests.back().model, "m1");
    EXPECT_EQ(requests.back().video_names, (std::vector<std::string>{"v1.mp4", "v4.mp4", "v7.mp4"}));
}

TEST_F(AiCaptionDistributed, FailuresThatEndTheCall) {
    const std::string m2_error = "阿里云百炼·通义千问 调用失败（HTTP 500）：m2 故障";

    failing({"m1", "m2"});
    const std::string both = failure(models(2), named(4));
    // The two models run side by side, so either error may be listed first.
    EXPECT_TRUE(both == "所选 AI 模型均生成失败：" + m2_error + "；阿里云百炼·通义千问 调用失败（HTTP 500）：m1 故障" ||
                both == "所选 AI 模型均生成失败：阿里云百炼·通义千问 调用失败（HTTP 500）：m1 故障；" + m2_error)
        << both;

    // m1 works once, then fails the hand-over of m2's rows.
    int m1_calls = 0;
    imitation.set_script([&](const AiChatRequest& request) {
        // The counter is touched for m1 alone, whose two calls follow one another: the hand-over
        // starts after its first call has succeeded.
        if (request.model == "m1" && m1_calls++ == 0) return AiChatImitation::well_behaved(request);
        return AiChatReply{503, json({{"error", {{"message", request.model + " 故障"}}}}).dump()};
    });
    EXPECT_EQ(failure(models(2), named(4)),
              "模型生成失败且自动转交仍失败：阿里云百炼·通义千问 调用失败（HTTP 503）：m2 故障；"
              "转交结果：阿里云百炼·通义千问 调用失败（HTTP 503）：m1 故障");

    std::vector<AiModelConfig> unsaved = models(3);
    // Three ways for a configuration to be unusable: a blank key, an empty model name and no key
    // at all.
    unsaved[0].api_key = " ";
    unsaved[1].model = "";
    unsaved[2].api_key.reset();
    EXPECT_EQ(failure(unsaved, named(2)), "请至少勾选一个已经保存 API Key 的 AI 模型。");

    // A config without a key is skipped, not failed: the one left makes every row.
    unsaved[2].api_key = "sk-3";
    // Replaces the script that still answers 503, so that m3 can succeed.
    imitation.set_script(AiChatImitation::well_behaved);
    const auto items = generate_ai_copywriting_distributed(unsaved, named(2));
    EXPECT_EQ(items[1].source, "AI-阿里云百炼·通义千问/m3");
}

}  // namespace
}  // namespace qv
