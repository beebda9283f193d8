// Text pasted by operators or rendered by pages carries blanks other than ASCII ones (no-break, thin, narrow
// no-break, ideographic) and Unicode line separators; every place that trims or splits text treats them alike.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/base/endpoints.h"
#include "core/base/json_values.h"
#include "core/browser/creator_page_checks.h"
#include "core/net/official_website.h"
#include "core/proxy/proxy_text.h"
#include "core/store/json_store.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// The plain space runs through the same checks as the others. The rest take two or three bytes
// each in UTF-8, so trimming byte by byte with ASCII rules would miss them.
const char* const BLANKS[] = {" ", "\u00A0", "\u2009", "\u202F", "\u3000"};

TEST(UnicodeBlanks, WorkListDateKeepsItsTimeWhateverBlankSeparatesThem) {
    for (const char* blank : BLANKS) {
        const std::string marker = std::string("2024-05-02") + blank + "12:30";
        EXPECT_EQ(creator_marker_datetime(marker), (WorkDateTime{2024, 5, 2, 12, 30, 0})) << marker;
        // The blank after the title must vanish, and the one between date and time must come out
        // as a plain space. The marker is thus the same text however the page was rendered.
        const std::string page = std::string("共 1 个作品\n标题") + blank + "\n2024-05-02" + blank + "12:30\n";
        EXPECT_EQ(creator_latest_work_marker(page), "2024-05-02 12:30|标题") << page;
    }
}

TEST(UnicodeBlanks, LineAndParagraphSeparatorsEndPageLines) {
    // With "\r\n" the carriage return must not stay on the title either, or the marker would
    // differ from the "\n" case.
    for (const char* separator : {"\n", "\r\n", "\u2028", "\u2029", "\u0085"}) {
        const std::string page = std::string("共 1 个作品") + separator + "标题" + separator + "2024-05-02 12:30";
        EXPECT_EQ(creator_latest_work_marker(page), "2024-05-02 12:30|标题") << page;
    }
}

TEST(UnicodeBlanks, PastedProxyLinesAndAddressesAreTrimmed) {
    for (const char* blank : BLANKS) {
        // The leading blank touches the host and the trailing one the password, so these two
        // fields show whether the line was trimmed.
        const std::string line = std::string(blank) + "1.2.3.4|8080|user|pass" + blank;
        const ParsedProxy parsed = parse_proxy_text(line);
        EXPECT_EQ(parsed.host, "1.2.3.4") << line;
        EXPECT_EQ(parsed.port, 8080) << line;
        EXPECT_EQ(parsed.password, "pass") << line;

        EXPECT_EQ(safe_web_url(std::string(blank) + "https://a.com" + blank), "https://a.com") << blank;
        // A blank inside the address is not removed: joining the halves would give another host,
        // so the whole address is refused with an empty string.
        EXPECT_EQ(safe_web_url(std::string("https://a") + blank + "b.com"), "") << blank;
        EXPECT_EQ(trimmed(std::string(blank) + "设置值" + blank), "设置值") << blank;
    }
}

TEST(UnicodeBlanks, GroupNamesAreTrimmedBeforeTheyAreCompared) {
    set_endpoints(Endpoints{});
    // The process id keeps test programs running at the same time out of each other's folder.
    const fs::path dir = fs::temp_directory_path() / ("qv_blanks_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::ofstream(dir / "config.json") << "{}";
    {
        // The inner scope ends the store before its folder is removed.
        JsonStore store(dir / "config.json");
        store.add_group("运营组\u3000");
        // The same name behind another blank is the same group.
        EXPECT_THROW(store.add_group("\u00A0运营组"), std::exception);
        // The name is kept without its blank, the refused duplicate adds nothing, and "未分组" is
        // listed first although the test never added it.
        EXPECT_EQ(store.groups(), (std::vector<std::string>{"未分组", "运营组"}));
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace qv
