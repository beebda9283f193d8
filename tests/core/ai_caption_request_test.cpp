// Settling of the generation parameters, the request address, the token budget and the exact prompt text.
#include "core/ai/ai_caption_request.h"

#include <gtest/gtest.h>

#include "core/base/ai_caption_text.h"
#include "core/base/unicode_text.h"

namespace qv {
namespace {

// Checks the steps that turn generation parameters into a request, without any service. Settling
// trims and limits the raw parameters into a plan; the prompt is built from that plan plus the
// size, first number and names of one batch; the body then wraps the prompt with the model and
// token budget. Prompt and body are compared as whole strings, so a change of wording, line order
// or member order in the code has to be made here as well.
TEST(AiCaptionRequest, ParametersAreClampedAndNamesDecideTheCount) {
    struct Case {
        int count, length, topic_count;
        std::vector<std::string> names;
        int want_count, want_length, want_topics;
    };
    const std::vector<std::string> twelve = {"1.mp4", "2.mp4", "3.mp4", "4.mp4",  "5.mp4",  "6.mp4",
                                             "7.mp4", "8.mp4", "9.mp4", "10.mp4", "11.mp4", "12.mp4"};
    // Limits at both ends: count 1 to 500, length 20 to 500, topics 1 to 10. Twelve names override
    // a count of 3, while a list of blank names counts as empty and leaves the 3 in force.
    const Case cases[] = {
        {0, 10, 0, {}, 1, 20, 1},        {600, 800, 12, {}, 500, 500, 10},   {25, 100, 3, {}, 25, 100, 3},
        {3, 100, 3, twelve, 12, 100, 3}, {3, 100, 3, {"  ", ""}, 3, 100, 3},
    };
    for (const Case& c : cases) {
        AiCopywritingParams params;
        params.count = c.count;
        params.length = c.length;
        params.topic_count = c.topic_count;
        params.video_names = c.names;
        const AiCaptionPlan plan = settle_ai_caption_params(params);
        EXPECT_EQ(plan.count, c.want_count) << c.count;
        EXPECT_EQ(plan.length, c.want_length) << c.length;
        EXPECT_EQ(plan.topic_count, c.want_topics) << c.topic_count;
    }

    // All 600 names are equal, so a result of 500 shows the cap and also that duplicates are kept.
    std::vector<std::string> many(600, "x.mp4");
    AiCopywritingParams params;
    params.video_names = many;
    EXPECT_EQ(settle_ai_caption_params(params).video_names.size(), 500u);
}

TEST(AiCaptionRequest, VideoNamesAreTrimmedToBaseNames) {
    // Both slash styles end a directory part, blank entries are dropped and the letter case of the
    // name stays.
    EXPECT_EQ(settle_video_names({" /data/片/a.mp4 ", "", "C:\\素材\\B.MP4", "\t"}),
              (std::vector<std::string>{"a.mp4", "B.MP4"}));
}

TEST(AiCaptionRequest, WordsSplitAtEveryListedSeparator) {
    EXPECT_EQ(ai_text::split_words(" 好物,推荐，实惠、 划算\t新品\u3000限时 ,, "),
              (std::vector<std::string>{"好物", "推荐", "实惠", "划算", "新品", "限时"}));
}

TEST(AiCaptionRequest, ChatCompletionsAddress) {
    // Blanks and all trailing slashes go before the path is added. An address that already ends in
    // the path is not extended twice, and no version segment is inserted when there is none.
    EXPECT_EQ(chat_completions_url(" https://api.example.test/v1// "), "https://api.example.test/v1/chat/completions");
    EXPECT_EQ(chat_completions_url("https://h.test/api/v3/chat/completions/"),
              "https://h.test/api/v3/chat/completions");
    EXPECT_EQ(chat_completions_url("https://h.test"), "https://h.test/chat/completions");
    try {
        // Nothing is left of this address after trimming, so it is refused like an empty one.
        chat_completions_url(" / ");
        FAIL() << "an empty address must be refused";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "AI 接口地址不能为空。");
    }
}

TEST(AiCaptionRequest, TokenBudget) {
    // The expected values fit count * (length + 80) held between 1200 and 8192: 10 * 180 is 1800
    // and 10 * 580 is 5800, while 1 * 130 is raised to the lower limit and 20 * 580 is cut to the
    // upper one.
    EXPECT_EQ(ai_max_tokens(10, 100), 1800);
    EXPECT_EQ(ai_max_tokens(1, 50), 1200);
    EXPECT_EQ(ai_max_tokens(10, 500), 5800);
    EXPECT_EQ(ai_max_tokens(20, 500), 8192);
}

TEST(AiCaptionRequest, PromptWithoutNamesUsesDefaults) {
    AiCopywritingParams params;
    params.length = 60;
    params.topic_count = 2;
    // Size 10 and first number 11 describe the batch and are passed apart from the plan. With no
    // names the sample JSON has no video member.
    const std::string prompt = build_ai_caption_prompt(settle_ai_caption_params(params), 10, 11, {});
    EXPECT_EQ(prompt,
              "你是短视频运营文案助手。请为以下内容生成 10 条彼此不同的中文短视频文案。\n"
              "主题/产品：今日分享\n"
              "目标人群：普通用户\n"
              "语气：自然真诚\n"
              "每条文案不超过 60 个汉字；每条提供 2 个话题。\n"
              "必须包含：无\n"
              "禁止使用：无\n"
              "补充要求：无\n"
              "本批编号从 11 开始。\n"
              "不要解释，不要使用 Markdown，只返回严格 JSON：\n"
              "{\"items\":[{\"caption\":\"文案\",\"topics\":[\"话题1\",\"话题2\"]}]}");
}

TEST(AiCaptionRequest, PromptWithNamesListsThemAndAsksForTheVideoKey) {
    AiCopywritingParams params;
    params.theme = "  春季新品 ";
    params.audience = "宝妈";
    params.tone = "种草推荐";
    // The outer blanks go, but the text is not split: the comma between the words reaches the
    // prompt unchanged.
    params.required_words = " 包邮，正品 ";
    params.forbidden_words = "最便宜";
    params.custom_prompt = "多用短句";
    params.length = 30;
    params.topic_count = 3;
    const AiCaptionPlan plan = settle_ai_caption_params(params);
    // Names are written as JSON strings, so the quote in the second one must appear escaped. The
    // sample shows two topics although three are asked for; it is fixed text.
    const std::string prompt = build_ai_caption_prompt(plan, 2, 1, {"春装.mp4", "b\"2.mp4"});
    EXPECT_EQ(prompt,
              "你是短视频运营文案助手。请为以下内容生成 2 条彼此不同的中文短视频文案。\n"
              "主题/产品：春季新品\n"
              "目标人群：宝妈\n"
              "语气：种草推荐\n"
              "每条文案不超过 30 个汉字；每条提供 3 个话题。\n"
              "必须包含：包邮，正品\n"
              "禁止使用：最便宜\n"
              "补充要求：多用短句\n"
              "本批编号从 1 开始。\n"
              "请严格按下面的视频文件名逐条生成，每个文件名只出现一次，返回的 video 必须与原文件名完全一致：\n"
              "[\"春装.mp4\", \"b\\\"2.mp4\"]\n"
              "不要解释，不要使用 Markdown，只返回严格 JSON：\n"
              "{\"items\":[{\"video\":\"原始视频文件名\",\"caption\":\"文案\",\"topics\":[\"话题1\",\"话题2\"]}]}");
}

TEST(AiCaptionRequest, BodyMembersInOrder) {
    // The system message is pasted in unescaped, so this comparison holds only while that constant
    // has no character that JSON escapes.
    const auto body = build_chat_request_body("qwen-flash", "P", 1, 50);
    EXPECT_EQ(body.dump(), "{\"model\":\"qwen-flash\",\"messages\":[{\"role\":\"system\",\"content\":\"" +
                               std::string(AI_SYSTEM_MESSAGE) +
                               "\"},{\"role\":\"user\",\"content\":\"P\"}],\"temperature\":0.8,\"max_tokens\":1200}");
}

TEST(AiCaptionText, CharactersAreCodePointsAndBadBytesSurvive) {
    // The blossom takes four bytes in UTF-8 but counts as one character.
    EXPECT_EQ(ai_text::length("春天🌸a"), 4u);
    EXPECT_EQ(ai_text::prefix("春天🌸a", 3), "春天🌸");
    // 0xff is not valid UTF-8 and the last two bytes are the start of a three-byte character. Each
    // of these bytes counts as one, which makes 4 with the "a", and the prefix returns them
    // unaltered.
    const std::string broken = "a\xff\xe6\x98";
    EXPECT_EQ(ai_text::length(broken), 4u);
    EXPECT_EQ(ai_text::prefix(broken, 4), broken);
}

}  // namespace
}  // namespace qv
