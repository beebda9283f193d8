// The imitation's HTTP control interface, as a worker-process test drives it (no browser needed).
#include <httplib.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/imitations/creator_centre/creator_centre.h"

namespace qv {
namespace {

using Json = nlohmann::ordered_json;

TEST(CreatorCentreControl, BehaviourSessionsWorksAndPosts) {
    imitation::CreatorCentre centre;
    // The server has to be running before its port is read for the client.
    centre.start();
    httplib::Client http("127.0.0.1", centre.port());

    auto r = http.Post("/__control/behaviour", R"({"upload_ms": -1, "heading_text": "作品列表"})", "application/json");
    // The result is empty when no connection was made, so it is asserted before being
    // dereferenced.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(centre.behaviour().upload_ms, -1);
    EXPECT_EQ(Json::parse(http.Get("/__control/behaviour")->body)["heading_text"], "作品列表");
    // An unknown switch, a value of the wrong type and a body that is not JSON are all refused
    // with 400.
    for (auto bad : {R"({"no_such_switch": 1})", R"({"upload_ms": "slow"})", "not json"}) {
        auto refused = http.Post("/__control/behaviour", bad, "application/json");
        EXPECT_EQ(refused->status, 400) << bad;
    }
    EXPECT_EQ(centre.behaviour().heading_text, "作品列表");  // a refused change leaves everything as it was

    // Without the cookie every page is the login page; with it the page itself.
    EXPECT_NE(http.Get("/article/publish/video")->body.find("扫码登录"), std::string::npos);
    // The cookie's name and value come from the imitation, so the test does not depend on either.
    auto session = Json::parse(http.Get("/__control/session")->body);
    httplib::Headers cookie{{"Cookie", session["name"].get<std::string>() + "=" + session["value"].get<std::string>()}};
    EXPECT_NE(http.Get("/article/publish/video", cookie)->body.find("_upload-icon_"), std::string::npos);
    http.Post("/__control/logout", "", "application/json");
    // Logging out ends the session on the server: the very cookie that worked a moment ago now
    // leads to the login page.
    EXPECT_NE(http.Get("/article/publish/video", cookie)->body.find("扫码登录"), std::string::npos);
    http.Post("/__control/behaviour", R"({"login_variant": "redirect"})", "application/json");
    auto redirected = http.Get("/article/manage/video", cookie);
    // The client does not follow redirects by default, so the 302 itself and its target can be
    // checked.
    EXPECT_EQ(redirected->status, 302);
    EXPECT_EQ(redirected->get_header_value("Location"), "/login?redirect=/article/manage/video");
    http.Post("/__control/behaviour", R"({"cookie_required": false})", "application/json");
    // Sent without the cookie on purpose, now that none is required.
    EXPECT_EQ(http.Get("/article/manage/video")->status, 200);

    // The pinned work has the earlier time, so sorting by time alone would put it second.
    EXPECT_EQ(http.Post("/__control/works", R"([{"title": "甲", "published_at": 1714624200, "pinned": true},
                                                {"title": "乙", "status": "已发布", "published_at": 1714710600}])",
                        "application/json")->status, 200);
    auto works = Json::parse(http.Get("/rest/works")->body);
    ASSERT_EQ(works.size(), 2u);
    EXPECT_EQ(works[0]["title"], "甲");  // pinned first, then newest first
    EXPECT_EQ(works[1]["status"], "已发布");
    // A title must be text. The count of three further down also shows that this refused list did
    // not replace the two works.
    EXPECT_EQ(http.Post("/__control/works", R"([{"title": 1}])", "application/json")->status, 400);

    // One publish call has two effects: a record under the control posts and a new entry in the
    // works list.
    auto posted = http.Post("/rest/publish", R"({"mode": "video", "video": "a.mp4", "description": "标题"})",
                            "application/json");
    EXPECT_EQ(posted->status, 200);
    auto posts = Json::parse(http.Get("/__control/posts")->body);
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0]["video"], "a.mp4");
    EXPECT_EQ(posts[0]["lost"], false);
    EXPECT_EQ(Json::parse(http.Get("/rest/works")->body).size(), 3u);  // no delay: on the list at once

    auto requests = Json::parse(http.Get("/__control/requests")->body);
    ASSERT_FALSE(requests.empty());
    // Control calls are left out of the log, so the last entry is the works request made before
    // this one. A worker test thus sees just the traffic of the code it drives.
    EXPECT_EQ(requests.back()["path"], "/rest/works");
    for (auto& q : requests) EXPECT_NE(q["path"].get<std::string>().rfind("/__control/", 0), 0u);

    // Reset clears posts and requests and also returns the behaviour to its defaults, which the
    // heading changed at the start makes visible.
    http.Post("/__control/reset", "", "application/json");
    EXPECT_TRUE(centre.posts().empty());
    EXPECT_TRUE(centre.requests().empty());
    EXPECT_EQ(centre.behaviour().heading_text, "视频管理");
}

}  // namespace
}  // namespace qv
