#pragma once
// The install folder (the folder of the running executable) and the runtime folders beside it.
#include <filesystem>

namespace qv {

// Folder of the running executable, unless set_app_dir() chose another (tests, worker processes).
std::filesystem::path app_dir();
void set_app_dir(const std::filesystem::path& dir);

std::filesystem::path assets_dir();         // <app>/assets
std::filesystem::path accounts_root();      // <app>/账号文件夹
std::filesystem::path task_workbook_dir();  // <app>/任务表格目录
std::filesystem::path cloud_cache_dir();    // <app>/云端素材缓存

}  // namespace qv
