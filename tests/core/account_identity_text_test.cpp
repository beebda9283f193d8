// Nickname, platform id and followers from the creator centre's visible text.
#include <gtest/gtest.h>

#include "core/accounts/account_service.h"

namespace qv {
namespace {

using Candidates = std::optional<std::vector<std::string>>;

TEST(ExtractIdentity, Table) {
    std::string forty_one, forty;
    for (int i = 0; i < 41; ++i) forty_one += "店";
    for (int i = 0; i < 40; ++i) forty += "店";
    struct Case {
        std::string body;
        Candidates candidates;
        AccountIdentity want;
    };
    const std::vector<Case> cases = {
        // A shop line with a bar and the full-width colon; the follower number spaced from its unit.
        {"首页\n小店铺 | 快手号：abc_1234\n粉丝 1.2 万", std::nullopt, {"小店铺", "abc_1234", "1.2万"}},
        {"小店铺｜快手号: ab-9", std::nullopt, {"小店铺", "ab-9", ""}},
        // An ideographic space as the separator (a line without a colon after the label gives no nickname);
        // "fans" in any letter case; "w" as the unit.
        {"名字\u3000快手号\u3000zz_01\nFans: 3w", std::nullopt, {"", "zz_01", "3w"}},
        {"fan 12", std::nullopt, {"", "", "12"}},
        // No separator after the label: no id; the label inside a word is no nickname either.
        {"快手号abc", std::nullopt, {"", "", ""}},
        // Candidates come first; blocked words, login texts, one character and over 40 characters are passed over.
        {"快手号：id01",
         Candidates{{"首页\n发布视频\n去登录\n新的创作者\n数据中心入口\n甲\n" + forty_one + "\n" + forty}},
         {forty, "id01", ""}},
        {"快手号：id01", Candidates{{"快手\n快手号 id01\n  真 名  字 |"}}, {"真 名 字", "id01", ""}},
        {"通知 | 互动管理 | 快手号：id02", Candidates{std::vector<std::string>{}}, {"", "id02", ""}},
    };
    for (const auto& c : cases) {
        auto got = AccountService::extract_identity(c.body, c.candidates);
        EXPECT_EQ(got.nickname, c.want.nickname) << c.body;
        EXPECT_EQ(got.kuaishou_id, c.want.kuaishou_id) << c.body;
        EXPECT_EQ(got.followers, c.want.followers) << c.body;
    }
}

}  // namespace
}  // namespace qv
