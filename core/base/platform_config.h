#pragma once
// What belongs to the platform and the product: creator-centre pages, DevTools ports, the task
// workbook's columns and drop-down lists, the product name and version.
#include <array>
#include <string>
#include <string_view>

namespace qv {

inline constexpr std::string_view APP_NAME = "Quorvane";
inline constexpr std::string_view APP_VERSION = "V1.0.13";
inline constexpr int APP_VERSION_CODE = 1000013;

inline constexpr int KUAISHOU_DEBUG_PORT_START = 9555;
inline constexpr int KUAISHOU_DEBUG_PORT_END = 9999;  // inclusive

// Page paths on the creator centre; the origins come from the endpoint settings (core/endpoints.h).
inline constexpr std::string_view HOME_PATH = "/";
inline constexpr std::string_view CREATOR_HOME_PATH = "/profile";
inline constexpr std::string_view CREATOR_PUBLISH_PATH = "/article/publish/video";
inline constexpr std::string_view CREATOR_MANAGE_PATH = "/article/manage/video";

// Full addresses: the configured origin followed by the fixed path.
std::string HOME_URL();
std::string CREATOR_HOME_URL();
std::string CREATOR_PUBLISH_URL();
std::string CREATOR_MANAGE_URL();

inline constexpr std::string_view ACCOUNT_NAME_HEADER = "快手昵称";
inline constexpr std::string_view MOUNT_TYPE_HEADER = "作者服务(非必填)";
inline constexpr std::string_view MOUNT_VALUE_HEADER = "小程序/商品/任务(非必填)";
inline constexpr std::string_view PUBLISH_TIME_HEADER = "发布时间";

inline constexpr std::array<std::string_view, 13> TASK_HEADERS = {
    ACCOUNT_NAME_HEADER,
    "视频/图片路径(必填)",
    "视频/图片描述(非必填)",
    "视频/图片话题(非必填)",
    "封面路径(非必填)",
    "PK封面路径(非必填)",
    "音乐",
    MOUNT_TYPE_HEADER,
    MOUNT_VALUE_HEADER,
    "关联热点(非必填)",
    "作者声明(非必填)",
    "添加地点(非必填)",
    PUBLISH_TIME_HEADER,
};

inline constexpr std::array<std::string_view, 5> MOUNT_TYPES = {
    "不挂载", "关联小程序", "关联商品", "关联推广任务", "关联变现任务",
};

inline constexpr std::array<std::string_view, 5> AUTHOR_DECLARATIONS = {
    "无需添加作者声明", "内容由AI生成", "内容为个人观点或见解", "内容含营销推广信息", "虚构演绎，仅供娱乐",
};

}  // namespace qv
