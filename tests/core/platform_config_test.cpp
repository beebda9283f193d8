/*
 * Pins the column order of the task table, how file names are sorted into video and image, and how
 * the creator addresses and JSON form of the endpoint settings behave.
 */
#include <gtest/gtest.h>

#include "core/base/endpoints.h"
#include "core/base/platform_config.h"
#include "core/base/service_constants.h"

namespace qv {

TEST(PlatformConfig, TaskHeadersKeepTheirNamedColumns) {
    // Stops the test on a wrong size, since the indexed reads below are not bounds-checked.
    ASSERT_EQ(TASK_HEADERS.size(), 13u);
    EXPECT_EQ(TASK_HEADERS.front(), ACCOUNT_NAME_HEADER);
    EXPECT_EQ(TASK_HEADERS.back(), PUBLISH_TIME_HEADER);
    EXPECT_EQ(TASK_HEADERS[7], MOUNT_TYPE_HEADER);
    EXPECT_EQ(TASK_HEADERS[8], MOUNT_VALUE_HEADER);
}

TEST(PlatformConfig, MediaKindsFollowTheLowerCasedExtension) {
    struct Case {
        const char* name;
        bool video;
        bool image;
    } cases[] = {
        {"CLIP.MP4", true, false}, {"clip.mpg", false, false}, {"/a/b.c/photo.JPEG", false, true},
        {"noext", false, false},   {".mp4", false, false},     {"C:\\x\\y.webm", true, false},
    };
    // Only the last extension counts: the dot in the folder "b.c" is ignored, and a bare ".mp4"
    // has none.
    for (const auto& c : cases) {
        EXPECT_EQ(is_video_file(c.name), c.video) << c.name;
        EXPECT_EQ(is_image_file(c.name), c.image) << c.name;
    }
}

TEST(PlatformConfig, CreatorAddressesFollowTheConfiguredOrigin) {
    Endpoints e;
    e.creator_centre = "http://127.0.0.1:8123/";
    set_endpoints(e);
    // The configured origin ends in "/", yet the joined address must not contain "//article".
    EXPECT_EQ(CREATOR_PUBLISH_URL(), "http://127.0.0.1:8123/article/publish/video");
    EXPECT_EQ(CREATOR_HOME_URL(), "http://127.0.0.1:8123/profile");
    auto back = Endpoints::from_json(e.to_json());
    EXPECT_EQ(back.creator_centre, e.creator_centre);
    // A value of the wrong type is an error, not a reason to keep the default.
    EXPECT_THROW(Endpoints::from_json(nlohmann::ordered_json{{"gateway", 5}}), std::runtime_error);
    EXPECT_THROW(Endpoints::from_json(nlohmann::ordered_json{{"chrome_proxy_bypass_extra", {1}}}), std::runtime_error);
}

}  // namespace qv
