// How the engine reads the operator's cells and settings: one table per reading, the awkward inputs first.
#include <gtest/gtest.h>

#include "publishing/publish_page_automation.h"
#include "publishing/publish_scheduler.h"

namespace qv {
namespace {
using json = nlohmann::ordered_json;

// An integer and its text form name the same row. Blanks around the digits are dropped, the
// ideographic space U+3000 included, and one leading minus is kept, while "+3" and "--3" give
// nothing. Digits beyond the int range also give nothing rather than a wrapped number.
TEST(RowParsing, RetryRowIndicesNameARowOrNothing) {
    struct Case {
        json entry;
        std::optional<int> id;
    } cases[] = {
        {3, 3},         {"3", 3},      {" 7 ", 7},   {"\u30005", 5}, {"-2", -2},
        {"--3", {}},    {"3.5", {}},   {"x", {}},    {"", {}},       {"99999999999", {}},
        {"-99999999999", {}}, {"+3", {}}, {nullptr, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(retry_row_index(c.entry), c.id) << c.entry.dump();
}

// The # before 夜景 is not part of the topic, and CR LF leaves no empty topic between its
// neighbours.
TEST(RowParsing, TopicsSplitAtEveryUnicodeBlank) {
    struct Case {
        std::string cell;
        std::vector<std::string> topics;
    } cases[] = {
        {"旅行\u00a0美食", {"旅行", "美食"}},          // no-break space
        {"旅行\u2003美食\u3000#夜景", {"旅行", "美食", "夜景"}},
        {"a\r\nb", {"a", "b"}},
        {"\u00a0", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(topics_to_type(c.cell), c.topics) << c.cell;
}

// CR LF counts as one break, so no empty line follows 晴天, and a lone CR breaks as well.
TEST(RowParsing, MusicSearchLinesCarryNoLineBreak) {
    struct Case {
        std::string text;
        std::vector<std::string> lines;
    } cases[] = {
        {"晴天\r\n稻香", {"晴天", "稻香"}},
        {"晴天\n稻香\r七里香", {"晴天", "稻香", "七里香"}},
        {"晴天", {"晴天"}},
    };
    for (const auto& c : cases) EXPECT_EQ(music_search_lines(c.text), c.lines) << c.text;
}

}  // namespace
}  // namespace qv
