/*
 * Keeps shared constants and answers whether a file name looks like a video or an image. Both
 * checks reduce the name to its lower-cased extension and look it up in a small table, so the file
 * itself is not opened and its content plays no part.
 */
#pragma once
// Constants of the core services: media extensions, login-page markers, hidden task-row keys.
#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <string_view>

namespace qv {

// Entries must be lower case and start with the dot, because the lookup compares them exactly with
// what lower_extension returns.
inline constexpr std::array<std::string_view, 6> VIDEO_EXTENSIONS = {".avi", ".m4v", ".mkv", ".mov", ".webm", ".mp4"};
inline constexpr std::array<std::string_view, 5> IMAGE_EXTENSIONS = {".gif", ".jpg", ".png", ".jpeg", ".webp"};
inline constexpr std::array<std::string_view, 4> LOGIN_PAGE_MARKERS = {"扫码登录", "验证码登录", "密码登录", "登录快手"};
inline constexpr std::string_view TASK_ROW_INDEX_KEY = "__task_row_index";
inline constexpr std::string_view TASK_EXCEL_ROW_KEY = "__task_excel_row";
inline constexpr int PROXY_VALIDATION_REVISION = 1;
inline constexpr std::string_view LEGACY_ACCOUNT_ID_KEY = "douyin_id";
inline constexpr std::string_view MANAGED_PROXY_USERNAME = "qvmanaged";

// Lower-cased extension of a file name, dot included ("" when there is none).
inline std::string lower_extension(std::string_view file_name) {
    auto slash = file_name.find_last_of("/\\");
    auto base = slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
    auto dot = base.rfind('.');
    // A leading dot alone makes no extension: ".mp4" gives "", while "dir.x/a.tar.GZ" gives ".gz".
    if (dot == std::string_view::npos || dot == 0) return {};
    std::string ext(base.substr(dot));
    // The unsigned char parameter matters: std::tolower is undefined for the negative values a
    // plain char can hold in UTF-8 names.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext;
}

inline bool is_video_file(std::string_view file_name) {
    auto ext = lower_extension(file_name);
    return std::find(VIDEO_EXTENSIONS.begin(), VIDEO_EXTENSIONS.end(), ext) != VIDEO_EXTENSIONS.end();
}

inline bool is_image_file(std::string_view file_name) {
    auto ext = lower_extension(file_name);
    return std::find(IMAGE_EXTENSIONS.begin(), IMAGE_EXTENSIONS.end(), ext) != IMAGE_EXTENSIONS.end();
}

}  // namespace qv
