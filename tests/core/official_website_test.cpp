/*
 * Table-driven checks that arbitrary JSON values become either a normalised http or https address
 * or an empty string, and that a name and an address are then picked from a current payload, a
 * cached one and the configured headquarters site. The two tests build on each other: an address
 * refused by the first function's rules is what makes the choice fall through to the next source.
 * The headquarters address comes from process-wide endpoints, so the second test sets them before
 * resolving and puts the defaults back at its end.
 */
#include "core/net/official_website.h"

#include <gtest/gtest.h>

#include "core/base/endpoints.h"

namespace qv {
namespace {

using json = nlohmann::ordered_json;

// Scheme and host are lower-cased, while path and query keep their case. Ports are compared as
// numbers: 00080 comes out as 80, 0 is dropped, 65536 is refused, and 443 stays even for https.
TEST(OfficialWebsite, SafeWebUrl) {
    struct Case {
        // JSON rather than text, because null and the number 42 must also give an empty string
        // instead of throwing.
        json input;
        const char* expected;
    } cases[] = {
        {" HTTPS://WWW.Example.COM./Path/?a=1#frag ", "https://www.example.com/Path/?a=1"},
        {"https://example.com/docs///", "https://example.com/docs"},
        {"https://example.com/?next=/", "https://example.com/?next="},  // a trailing "/" goes even from the query
        {"https://example.com:443/", "https://example.com:443"},
        {"http://example.com:0/x", "http://example.com/x"},
        {"http://example.com:00080", "http://example.com:80"},
        {"https://example.com:65536", ""},
        {"https://example.com:x", ""},
        {"https://example.com:-1", ""},
        {"https://example.com:", "https://example.com"},
        {"http://[::1]:8080/x", "http://[::1]:8080/x"},
        {"http://[2001:DB8::1]/", "http://[2001:db8::1]"},
        {"http://[::1/x", ""},
        {"http://::1]/x", ""},
        {"http://[not-v6]/", ""},
        {"http://[::1]x/", ""},
        {"https://user:pw@example.com", ""},
        {"https://@example.com", ""},
        {"https://a.com@b.com", ""},
        {"https://good.example\\evil.example/", ""},
        {"https://exa mple.com", ""},
        {"https://example.com/a\tb", ""},
        {"ftp://example.com", ""},
        {"file:///etc/passwd", ""},
        {"mailto:a@example.com", ""},
        {"javascript:alert(1)", ""},
        {"//example.com/x", ""},
        {"https:///path", ""},
        {"https://.../", ""},
        {"http://localhost:3000", "http://localhost:3000"},
        {"http://127.0.0.1/", "http://127.0.0.1"},
        {"https://例子.中国/页", "https://例子.中国/页"},
        {"example.com", ""},
        {"", ""},
        {"   ", ""},
        {nullptr, ""},
        {42, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(safe_web_url(c.input), c.expected) << c.input.dump();
}

TEST(OfficialWebsite, ResolveOemContext) {
    Endpoints e;
    e.headquarters_website = "https://hq.example";
    set_endpoints(e);
    const json safe_cache = {{"oemName", "缓存名"}, {"oemUrl", "https://cached.example/"}};
    struct Case {
        const char* what;
        json payload, cached;
        // Name and address fall back separately, so one result can mix a current name with a
        // cached address.
        json expected;
    } cases[] = {
        {"current safe",
         {{"oemName", " 当前 "}, {"oemUrl", "https://now.example"}},
         safe_cache,
         {{"oemName", "当前"}, {"oemUrl", "https://now.example"}}},
        {"current unsafe, cached safe",
         {{"oemName", "当前"}, {"oemUrl", "ftp://x"}},
         safe_cache,
         {{"oemName", "当前"}, {"oemUrl", "https://cached.example"}}},
        {"no current name: the cached one",
         {{"oemUrl", "javascript:x"}},
         safe_cache,
         {{"oemName", "缓存名"}, {"oemUrl", "https://cached.example"}}},
        {"neither", nullptr, nullptr, {{"oemName", ""}, {"oemUrl", "https://hq.example"}}},
        {"cached unsafe",
         json::array(),
         {{"oemUrl", "http://u:p@x.example"}},
         {{"oemName", ""}, {"oemUrl", "https://hq.example"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(resolve_oem_context(c.payload, c.cached), c.expected) << c.what;
    // Extraction alone has no headquarters fallback, although that address is still configured
    // here.
    EXPECT_EQ(extract_oem_context(nullptr), (json{{"oemName", ""}, {"oemUrl", ""}}));
    set_endpoints(Endpoints{});
}

}  // namespace
}  // namespace qv
