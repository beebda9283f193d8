// The legacy edition: one window over the working folder's "ini", "快手账号目录", "任务表格目录" and "云端视频".
#include <QApplication>

#include <filesystem>

#include "core/base/app_paths.h"
#include "legacy/main_window.h"

int main(int argc, char** argv) {
    // Every file of this program, "assets/endpoints.json" included, is resolved against the working folder.
    qv::set_app_dir(std::filesystem::current_path());
    QApplication app(argc, argv);
    int code = 0;
    {
        qv::legacy::Main window;
        window.show();
        code = app.exec();
        // The run threads may still be finishing a step after the close; the process ends only after them.
        window.join_run_threads();
    }
    return code;
}
