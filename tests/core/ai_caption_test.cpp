// Single-model AI caption generation against the local chat-completion imitation: batching and numbering,
// what each request carries, every reply-handling message, the normalisation of items and the name matching.
#include "core/ai/ai_caption.h"

#include <gtest/gtest.h>

#include "tests/imitations/ai_chat/ai_chat_imitation.h"

namespace qv {
namespace {

using json = nlohmann::ordered_json;
using testing::AiChatImitation;
using testing::AiChatReply;

// Drives the single-model generator through its public call while a fresh imitation service per
// test plays the provider. A test queues a reply or installs a script first, calls the generator
// with target(), and then looks at the returned items, the caught message or the recorded
// requests. Without a queued reply or script the service answers well, and its record grows over
// all calls within one test, so later checks index past the earlier requests. The preview test at
// the end uses no fixture, as it needs no service.
class AiCaption : public ::testing::Test {
protected:
    // The provider id "deepseek" turns up as "DeepSeek API" in item sources and error messages.
    AiChatTarget target(const std::string& model = "deepseek-v4-flash") const {
        return {"deepseek", api_key, imitation.base_url(), model};
    }
    // Catches std::exception, so refused arguments and service failures are both returned as text.
    // A call that succeeds gives the fixed phrase instead.
    std::string failure(const AiCopywritingParams& params) const {
        try {
            generate_ai_copywriting(target(), params);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "(no failure)";
    }
    static AiCopywritingParams with_count(int count) {
        AiCopywritingParams params;
        params.count = count;
        return params;
    }

    // Request bodies and error messages are searched for this text, so it must not occur in them
    // by chance.
    std::string api_key = "sk-local-7f3a9c";
    AiChatImitation imitation;
};

TEST_F(AiCaption, BatchesOfTenAreNumberedAndEachRequestCarriesKeyModelAndBudget) {
    AiCopywritingParams params = with_count(25);
    std::vector<std::pair<int, int>> progress;
    params.progress_callback = [&](int done, int wanted) { progress.emplace_back(done, wanted); };

    const auto items = generate_ai_copywriting(target(), params);

    ASSERT_EQ(items.size(), 25u);
    EXPECT_EQ(items[0], (CopywritingItem{"deepseek-v4-flash 第1条文案", "#好物推荐 #日常分享", "", "",
                                         "AI-DeepSeek API/deepseek-v4-flash"}));
    EXPECT_EQ(items[20].caption, "deepseek-v4-flash 第21条文案");  // the third batch, numbered from 21
    // One report per batch, with the running total rather than the size of the batch.
    EXPECT_EQ(progress, (std::vector<std::pair<int, int>>{{10, 25}, {20, 25}, {25, 25}}));

    const auto requests = imitation.requests();
    ASSERT_EQ(requests.size(), 3u);
    // 25 rows make batches of 10, 10 and 5. Budgets follow the size of the batch: the last one
    // drops to the lower limit of 1200.
    const int counts[] = {10, 10, 5}, starts[] = {1, 11, 21}, budgets[] = {1800, 1800, 1200};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(requests[i].path, "/v1/chat/completions");
        EXPECT_EQ(requests[i].authorization, "Bearer " + api_key);
        EXPECT_EQ(requests[i].body.find(api_key), std::string::npos);  // the key travels in the header only
        EXPECT_EQ(requests[i].content_type, "application/json");
        EXPECT_EQ(requests[i].batch_count, counts[i]);
        EXPECT_EQ(requests[i].start_number, starts[i]);
        EXPECT_EQ(requests[i].json["max_tokens"], budgets[i]);
        std::vector<std::string> keys;
        for (const auto& [key, value] : requests[i].json.items()) keys.push_back(key);
        // The order of the members is compared as well as their names.
        EXPECT_EQ(keys, (std::vector<std::string>{"model", "messages", "temperature", "max_tokens"}));
    }
}

TEST_F(AiCaption, CountIsClampedAndNamesDecideIt) {
    EXPECT_EQ(generate_ai_copywriting(target(), with_count(0)).size(), 1u);
    EXPECT_EQ(generate_ai_copywriting(target(), with_count(600)).size(), 500u);
    // One request for the single row and fifty for the 500 rows, so the next call's requests start
    // at index 51.
    EXPECT_EQ(imitation.requests().size(), 51u);

    // The count of 3 gives way to the twelve names, which are split ten and two. Paths are cut to
    // base names before they are sent.
    AiCopywritingParams params = with_count(3);
    for (int i = 1; i <= 12; ++i) params.video_names.push_back("/素材/片段" + std::to_string(i) + ".mp4");
    const auto items = generate_ai_copywriting(target(), params);
    ASSERT_EQ(items.size(), 12u);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(items[i].video, "片段" + std::to_string(i + 1) + ".mp4");
    const auto requests = imitation.requests();
    EXPECT_EQ(requests[51].video_names.size(), 10u);
    EXPECT_EQ(requests[52].video_names, (std::vector<std::string>{"片段11.mp4", "片段12.mp4"}));
}

TEST_F(AiCaption, ParametersAreCheckedBeforeAnyCall) {
    struct Case {
        AiChatTarget target;
        const char* message;
    };
    // Each case spoils one field: an unsupported provider, a blank key, a blank model name.
    const Case cases[] = {
        {{"openai", "k", imitation.base_url(), "m"}, "请选择受支持的 AI 平台。"},
        {{"qwen", "  ", imitation.base_url(), "m"}, "尚未配置 API Key，请先到系统设置保存 AI 接口。"},
        {{"qwen", "k", imitation.base_url(), " "}, "尚未选择 AI 模型，请先到系统设置完成配置。"},
    };
    for (const Case& c : cases) {
        // The inner handler checks the text and throws again, so that EXPECT_THROW can check the
        // type. An exception of another type skips the text check but still fails the outer one.
        EXPECT_THROW(
            {
                try {
                    generate_ai_copywriting(c.target, with_count(1));
                } catch (const std::invalid_argument& e) {
                    EXPECT_STREQ(e.what(), c.message);
                    throw;
                }
            },
            std::invalid_argument);
    }
    EXPECT_TRUE(imitation.requests().empty());

    // Provider and key are trimmed, the provider is matched without regard to case, and the slash
    // at the end of the address does no harm.
    const auto items = generate_ai_copywriting({" DeepSeek ", " k ", imitation.base_url() + "/", "m"}, with_count(1));
    EXPECT_EQ(items[0].source, "AI-DeepSeek API/m");
    EXPECT_EQ(imitation.requests().at(0).authorization, "Bearer k");
}

TEST_F(AiCaption, EveryReplyFailureHasItsMessage) {
    auto body = [](int status, const std::string& text, const char* type = "application/json") {
        return AiChatReply{status, text, type, {}};
    };
    auto content = [](const std::string& text) { return AiChatImitation::content_reply(text); };
    // One item short of the ten asked for, which is still a single batch.
    json nine = json::array();
    for (int i = 0; i < 9; ++i) nine.push_back({{"caption", "文案" + std::to_string(i)}});
    struct Case {
        AiChatReply reply;
        int count;
        std::string message;
    };
    // The cases follow a reply inwards. A body that is no JSON gives the same message for status
    // 200 and 502. An error status shows error.message, or general advice when only another member
    // such as "detail" is present; an error inside a 200 reply shows its bare message. After that
    // the content itself is at fault: no choices, text without JSON, braces that do not parse, a
    // bare number, and too few items.
    const Case cases[] = {
        {body(200, "<html>ok</html>", "text/html"), 1, "DeepSeek API 返回了无法识别的响应（HTTP 200）。"},
        {body(502, "<html>Bad Gateway</html>", "text/html"), 1, "DeepSeek API 返回了无法识别的响应（HTTP 502）。"},
        {body(401, R"({"error":{"message":"Authentication Fails"}})"), 1,
         "DeepSeek API 调用失败（HTTP 401）：Authentication Fails"},
        {body(429, R"({"detail":"busy"})"), 1,
         "DeepSeek API 调用失败（HTTP 429）：请检查 API Key、模型名称、余额和接口地址。"},
        {body(200, R"({"error":{"message":"余额不足"}})"), 1, "余额不足"},
        {body(200, R"({"choices":[]})"), 1, "AI 接口没有返回文案内容。"},
        {content("抱歉，我不能完成这个请求。"), 1, "AI 返回内容不是有效 JSON，请更换模型或重试。"},
        {content("结果如下：{items: [缺引号]} 祝好"), 1, "AI 返回的文案格式无法识别，请重试。"},
        {content("5"), 1, "AI 返回数据格式错误。"},
        {content(json({{"items", nine}}).dump()), 10, "AI 本次只返回 9 条有效文案，预期 10 条，请重试。"},
        {content(R"({"data":[]})"), 1, "AI 本次只返回 0 条有效文案，预期 1 条，请重试。"},
        // A service that quotes the key it was sent: the message never shows the key.
        {body(401, R"({"error":{"message":"Incorrect API key provided: sk-local-7f3a9c"}})"), 1,
         "DeepSeek API 调用失败（HTTP 401）：Incorrect API key provided: ***"},
    };
    for (const Case& c : cases) {
        // Each call uses up its one queued reply. A second attempt would meet the well-behaved
        // default and end in "(no failure)", so these cases also show that a failed reply is not
        // retried.
        imitation.push_reply(c.reply);
        EXPECT_EQ(failure(with_count(c.count)), c.message) << c.reply.body;
    }
}

TEST_F(AiCaption, AFailedBatchFailsTheWholeCall) {
    imitation.set_script([](const testing::AiChatRequest& request) {
        // Start number 11 is the second batch of 25 rows.
        return request.start_number == 11 ? AiChatReply{500, R"({"error":{"message":"overloaded"}})"}
                                          : AiChatImitation::well_behaved(request);
    });
    EXPECT_EQ(failure(with_count(25)), "DeepSeek API 调用失败（HTTP 500）：overloaded");
    // The third batch is not sent after the failure, and the ten captions of the first are not
    // returned.
    EXPECT_EQ(imitation.requests().size(), 2u);
}

TEST_F(AiCaption, TransportFailuresNameTheProvider) {
    AiChatTarget closed = target();
    {
        // Leaving the block shuts this service down, so closed keeps an address where nothing
        // listens any more.
        AiChatImitation gone;
        closed.api_base = gone.base_url();
    }
    try {
        generate_ai_copywriting(closed, with_count(1));
        FAIL();
    } catch (const AiCopywritingError& e) {
        // The rest of the message depends on the transport, so only its start is compared.
        EXPECT_TRUE(std::string(e.what()).starts_with("无法连接 DeepSeek API：")) << e.what();
        EXPECT_EQ(std::string(e.what()).find(api_key), std::string::npos);
    }
}

TEST_F(AiCaption, AStallBeyondTheTimeOutIsATransportFailure) {
    // The reply would come after 40 s, beyond the 15 s the call waits.
    imitation.push_reply({200, "{}", "application/json", std::chrono::seconds(40)});
    AiCopywritingParams params = with_count(1);
    params.timeout = 1;  // every call waits at least 15 s
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(failure(params).starts_with("无法连接 DeepSeek API："));
    const auto waited = std::chrono::steady_clock::now() - started;
    // The lower bound shows that the timeout of 1 was raised, the upper one that the call gave up
    // before the reply was due. Both leave room for a slow machine.
    EXPECT_GE(waited, std::chrono::seconds(14));
    EXPECT_LT(waited, std::chrono::seconds(35));
}

TEST_F(AiCaption, RepliesInEveryAcceptedForm) {
    const json object = {{"items", json::array({{{"caption", "一"}, {"topics", {"甲"}}}})}};
    // One more item than asked for: the surplus is dropped, not refused.
    json eleven = json::array();
    for (int i = 0; i < 11; ++i) eleven.push_back({{"caption", "第" + std::to_string(i + 1) + "条"}});
    struct Case {
        AiChatReply reply;
        int count;
        std::string first_caption;
    };
    // The JSON is found in a code fence with an upper-case label, in a fence on a single line,
    // between sentences, and as a bare array without "items". In the last case the content is a
    // list of parts, one an object with a text member and one a plain string; neither is valid
    // JSON alone, so they must be joined before parsing.
    const Case cases[] = {
        {AiChatImitation::content_reply("```JSON\n" + object.dump(2) + "\n```"), 1, "一"},
        {AiChatImitation::content_reply("```json " + object.dump() + "```"), 1, "一"},
        {AiChatImitation::content_reply("好的，结果如下：\n" + object.dump() + "\n希望对你有帮助！"), 1, "一"},
        {AiChatImitation::content_reply(object["items"].dump()), 1, "一"},
        {AiChatImitation::content_reply(json({{"items", eleven}}).dump()), 10, "第1条"},
        {{200, json({{"choices",
                      {{{"message",
                         {{"content", {{{"type", "text"}, {"text", " {\"items\":"}}, "[{\"caption\":\"一\"}]}"}}}}}}}})
                   .dump()},
         1,
         "一"},
    };
    for (const Case& c : cases) {
        imitation.push_reply(c.reply);
        const auto items = generate_ai_copywriting(target(), with_count(c.count));
        ASSERT_EQ(items.size(), static_cast<std::size_t>(c.count)) << c.reply.body;
        EXPECT_EQ(items[0].caption, c.first_caption);
        // The tenth row being the tenth item shows that the surplus is taken from the end.
        if (c.count == 10) {
            EXPECT_EQ(items[9].caption, "第10条");
        }
    }
}

TEST_F(AiCaption, ItemsAreNormalised) {
    // account and video default to empty, so a case names them only when its element supplies
    // them.
    struct Case {
        const char* what;
        json element;
        int length, topic_count;
        const char* required;
        const char* forbidden;
        std::string caption, topic, account = "", video = "";
    };
    // Chinese member names stand in for the English ones, and an empty "caption" falls back to
    // "文案". For the video, "文件名" wins over "指定视频". Topics may be a list or one text that is split
    // into words; each loses its blanks and extra # signs and gets a single # in front.
    const Case cases[] = {
        {"topics as one text",
         {{"caption", "春天到了"}, {"topics", "#穿搭， 春季 上新"}},
         100,
         2,
         "",
         "",
         "春天到了",
         "#穿搭 #春季"},
        {"Chinese keys",
         {{"文案", " 好看 "}, {"话题", {"##显瘦", " 百搭 "}}, {"视频", "a.mp4"}, {"指定账号", "小美"}},
         100,
         3,
         "",
         "",
         "好看",
         "#显瘦 #百搭",
         "小美",
         "a.mp4"},
        {"topic key and blanks inside",
         {{"caption", "x"}, {"topic", {"春 季", "", "#"}}},
         100,
         3,
         "",
         "",
         "x",
         "#春季"},
        {"forbidden words removed",
         {{"caption", "全网最低价的好物"}, {"topics", {"最低价", "好物最低价"}}},
         100,
         3,
         "",
         "最低价",
         "全网的好物",
         "#好物"},
        {"required words appended",
         {{"caption", "好物分享。 "}, {"topics", json::array()}},
         100,
         3,
         "包邮、正品 好物",
         "",
         "好物分享。包邮 正品",
         ""},
        {"cut at the length",
         {{"caption", "一二三四五六七八九十，一二三四五六七八九十，一二三"}},
         20,
         1,
         "",
         "",
         "一二三四五六七八九十，一二三四五六七八。",
         ""},
        {"required word appended then cut again",
         {{"caption", "一二三四五六七八九十一二三四五六七八"}},
         20,
         1,
         "包邮",
         "",
         "一二三四五六七八九十一二三四五六七八。",
         ""},
        {"caption empty falls back",
         {{"caption", ""}, {"文案", "备用"}, {"video", " b.mp4 "}},
         100,
         1,
         "",
         "",
         "备用",
         "",
         "",
         "b.mp4"},
        {"video from 文件名",
         {{"caption", "c"}, {"文件名", "x.mp4"}, {"指定视频", "y.mp4"}},
         100,
         1,
         "",
         "",
         "c",
         "",
         "",
         "x.mp4"},
    };
    for (const Case& c : cases) {
        AiCopywritingParams params = with_count(1);
        // The limit counts characters and includes the closing stop. The 25 characters of the cut
        // case become 19 and a stop, which is 20.
        params.length = c.length;
        // Extra topics are dropped from the end: of three words in the first case two remain.
        params.topic_count = c.topic_count;
        // Only words the caption lacks are appended, so 好物 is not repeated. The limit applies
        // again afterwards: 18 characters, a stop and 包邮 make 21, so the cut removes the added
        // word and leaves the 18 with one stop.
        params.required_words = c.required;
        // Forbidden words are cut out of captions and topics alike. The topic 最低价 becomes empty
        // and is dropped, while 好物最低价 shrinks to 好物.
        params.forbidden_words = c.forbidden;
        imitation.push_reply(AiChatImitation::content_reply(json({{"items", {c.element}}}).dump()));
        const auto items = generate_ai_copywriting(target(), params);
        ASSERT_EQ(items.size(), 1u) << c.what;
        EXPECT_EQ(items[0].caption, c.caption) << c.what;
        EXPECT_EQ(items[0].topic, c.topic) << c.what;
        EXPECT_EQ(items[0].account, c.account) << c.what;
        EXPECT_EQ(items[0].video, c.video) << c.what;
    }

    // Elements that are no objects, or end up with neither caption nor topic, give no item.
    imitation.push_reply(AiChatImitation::content_reply(
        R"({"items":["text",3,{"caption":"  ","topics":["#"]},{"caption":"禁止"},{"caption":"留下"}]})"));
    AiCopywritingParams params = with_count(1);
    // Removing this word empties the fourth caption, so only the fifth element remains. One valid
    // item meets the count of 1, which shows that unusable elements are dropped before items are
    // counted.
    params.forbidden_words = "禁止";
    const auto items = generate_ai_copywriting(target(), params);
    EXPECT_EQ(items.at(0).caption, "留下");
}

TEST_F(AiCaption, NamesReturnedByTheModelAreMatchedOnceEach) {
    struct Case {
        const char* what;
        std::vector<std::string> returned;
        std::vector<std::string> expected;
    };
    // Matching ignores case and directories, and the result has the spelling that was asked for.
    // Names that match are settled over the whole reply before leftovers are handed out: in the
    // last case the second item claims a.mp4, so the unnamed first one gets b.mp4. A repeated name
    // counts once, and its second item takes the unused name.
    const Case cases[] = {
        {"case-folded match, unknown name takes the unused one", {"B.MP4", "other.mp4"}, {"b.mp4", "a.mp4"}},
        {"a path in the reply matches its base name", {"D:\\剪辑\\a.mp4", "/x/b.mp4"}, {"a.mp4", "b.mp4"}},
        {"one name returned twice: the second goes to the next unused name", {"a.mp4", "A.mp4"}, {"a.mp4", "b.mp4"}},
        {"an unknown name first does not take a later item's name", {"", "a.mp4"}, {"b.mp4", "a.mp4"}},
    };
    for (const Case& c : cases) {
        json items = json::array();
        for (std::size_t i = 0; i < c.returned.size(); ++i) {
            // The caption carries the position in the reply, which lets the check below tell a
            // reordered result from a renamed one.
            items.push_back({{"video", c.returned[i]}, {"caption", "第" + std::to_string(i) + "条"}});
        }
        imitation.push_reply(AiChatImitation::content_reply(json({{"items", items}}).dump()));
        AiCopywritingParams params;
        params.video_names = {"a.mp4", "b.mp4"};
        const auto result = generate_ai_copywriting(target(), params);
        ASSERT_EQ(result.size(), 2u);
        EXPECT_EQ(result[0].video, c.expected[0]) << c.what;
        EXPECT_EQ(result[1].video, c.expected[1]) << c.what;
        EXPECT_EQ(result[0].caption, "第0条") << c.what;  // the reply's order stays
    }
}

TEST(AiCaptionPreview, MadeFromFixedPhrasesWithoutAnyService) {
    AiCopywritingParams params;
    params.count = 6;
    params.topic_count = 9;
    params.required_words = "包邮";
    params.custom_prompt = "语气轻松。";
    const auto items = generate_local_ai_preview(params);
    ASSERT_EQ(items.size(), 6u);
    // The required word and the custom prompt are added as sentences of their own after the fixed
    // phrase.
    EXPECT_EQ(items[0].caption,
              "今天带你看看今日分享，特别适合正在寻找实用内容的朋友，重点已经浓缩好了。包邮。语气轻松。");
    // The same text as row 0: the phrases come round again within six rows, so preview captions
    // are not unique.
    EXPECT_EQ(items[5].caption,
              "今天带你看看今日分享，特别适合正在寻找实用内容的朋友，重点已经浓缩好了。包邮。语气轻松。");
    // Nine topics are asked for, but the preview has five to give: the default theme and tone,
    // then fixed ones.
    EXPECT_EQ(items[1].topic, "#今日分享 #自然真诚 #短视频 #经验分享 #实用内容");
    EXPECT_EQ(items[1].source, "AI本地测试预览");

    // Count and topic count of 0 are raised to 1. The required word and the custom prompt are
    // still set from above, but the cut leaves no room for them.
    params.count = 0;
    params.length = 10;
    params.topic_count = 0;
    params.forbidden_words = "今天";
    const auto cut = generate_local_ai_preview(params);
    ASSERT_EQ(cut.size(), 1u);
    // Without 今天 the ninth character is the comma. A limit of 10 leaves nine characters before the
    // stop, and the comma at the cut gives way to that stop.
    EXPECT_EQ(cut[0].caption, "带你看看今日分享。");
    EXPECT_EQ(cut[0].topic, "#今日分享");
}

}  // namespace
}  // namespace qv
